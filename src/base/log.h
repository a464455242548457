// Structured logger: a fixed message plus key=value attributes, written as one
// line per entry through spdlog's console sink. Cheap to copy; a child logger
// (With) carries extra attributes on every line, e.g. a share's transferID.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace spdlog {
class logger;
namespace sinks { class sink; }
}  // namespace spdlog

namespace ottersend {

// One key=value attribute. The value is rendered to text when made.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.text()) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>>
  Attr(std::string k, T v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, const std::vector<std::string>& list);
};

using Attrs = std::vector<Attr>;

enum class Level { Debug, Info, Warn, Error };

class Logger {
 public:
  // Writes to standard output through spdlog's console sink.
  Logger();
  // Writes to the given sink (tests use an ostream sink).
  explicit Logger(std::shared_ptr<spdlog::sinks::sink> sink);

  // A child that adds attrs to every line.
  Logger With(Attrs attrs) const;

  void Debug(std::string_view msg, Attrs attrs = {}, std::source_location loc = std::source_location::current()) const {
    Write(Level::Debug, msg, attrs, loc);
  }
  void Info(std::string_view msg, Attrs attrs = {}, std::source_location loc = std::source_location::current()) const {
    Write(Level::Info, msg, attrs, loc);
  }
  void Warn(std::string_view msg, Attrs attrs = {}, std::source_location loc = std::source_location::current()) const {
    Write(Level::Warn, msg, attrs, loc);
  }
  void Error(std::string_view msg, Attrs attrs = {}, std::source_location loc = std::source_location::current()) const {
    Write(Level::Error, msg, attrs, loc);
  }
  void Write(Level level, std::string_view msg, const Attrs& attrs, std::source_location loc) const;

 private:
  std::shared_ptr<spdlog::logger> out_;
  Attrs base_;
};

}  // namespace ottersend
