// A Logger whose lines are kept in memory, for asserting on log output.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/log.h"

namespace ottersend::testing {

// Collects formatted log output in one string so a test can search it afterwards. A Logger writes
// to the shared sink, spdlog's base class takes mutex_ and calls sink_it_, and the reading side
// goes from Count through Lines to Text, which copies the string under that same mutex.
class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string Text() {
    std::lock_guard lk(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    text_.append(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<MemorySink>()), logger_(sink_) {}

  const Logger& logger() const { return logger_; }
  std::string Text() const { return sink_->Text(); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Lines that contain every one of the given fragments.
  size_t Count(std::initializer_list<std::string> fragments) const {
    size_t n = 0;
    for (const auto& l : Lines()) {
      bool all = true;
      for (const auto& f : fragments) all = all && l.find(f) != std::string::npos;
      // Adds 1 or 0; with no fragments each line counts.
      n += all;
    }
    return n;
  }

 private:
  // Declared before logger_, because members are initialised in declaration order and logger_ is
  // built from sink_.
  std::shared_ptr<MemorySink> sink_;
  Logger logger_;
};

}  // namespace ottersend::testing
