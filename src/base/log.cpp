/*
 * Composes each log entry as one line of text and hands it to an spdlog logger, whose formatter
 * puts the time of day in front. Both constructors go through MakeLogger, so level, pattern and
 * flushing are the same for any sink. Copies and children share that spdlog logger through out_
 * and differ only in the attributes in base_, which Write puts before those of the call.
 */
#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace ottersend {
namespace {

// A value is quoted when it would not read back as one token.
std::string Quote(const std::string& v) {
  // Starting from !v.empty() makes an empty value show as "" rather than as nothing after the
  // equals sign.
  bool plain = !v.empty();
  for (unsigned char c : v) {
    // c is unsigned, so bytes of 0x80 and above do not pass for control characters, and UTF-8 text
    // alone does not cause quoting.
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) {
      plain = false;
      break;
    }
  }
  if (plain) return v;
  std::string q = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          q += buf;
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  return q + "\"";
}

// The hour of a 12-hour clock, 01 to 12. spdlog's own %I writes 00 for the
// hour after midnight.
class TwelveHourClock : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm& tm, spdlog::memory_buf_t& dest) override {
    // Hour 0 gives 0 and becomes 12, 12 does the same, and 13 gives 1, written as "01".
    int h = tm.tm_hour % 12;
    if (h == 0) h = 12;
    const char digits[2] = {static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10)};
    dest.append(digits, digits + 2);
  }
  // spdlog copies a pattern formatter by cloning its custom flags, so the flag has to be able to
  // reproduce itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<TwelveHourClock>(); }
};

std::shared_ptr<spdlog::logger> MakeLogger(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto l = std::make_shared<spdlog::logger>("ottersend", std::move(sink));
  // 12-hour clock with AM/PM; Write puts level, caller and text in %v.
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be registered before set_pattern, which compiles the pattern and looks up its
  // flags then.
  formatter->add_flag<TwelveHourClock>('*').set_pattern("%*:%M:%S %p %v");
  l->set_formatter(std::move(formatter));
  // spdlog starts at info level, which would drop Debug entries. Flushing from debug upwards
  // pushes each entry out as it is logged.
  l->set_level(spdlog::level::debug);
  l->flush_on(spdlog::level::debug);
  return l;
}

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

// {"a", "b"} becomes [a b]. The space makes Quote wrap it when written, as key="[a b]", while a
// single plain element stays unquoted.
Attr::Attr(std::string k, const std::vector<std::string>& list) : key(std::move(k)) {
  value = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) value += ' ';
    value += list[i];
  }
  value += ']';
}

Logger::Logger() : out_(MakeLogger(std::make_shared<spdlog::sinks::stdout_sink_mt>())) {}

Logger::Logger(std::shared_ptr<spdlog::sinks::sink> sink) : out_(MakeLogger(std::move(sink))) {}

// The parent is left unchanged. New attributes follow the inherited ones, and a repeated key is
// not merged: both appear on the line.
Logger Logger::With(Attrs attrs) const {
  Logger child = *this;
  child.base_.insert(child.base_.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  return child;
}

namespace {
const char* LevelText(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    // Padded to five characters so that what follows the level lines up with DEBUG and ERROR
    // entries.
    case Level::Info: return "INFO ";
    case Level::Warn: return "WARN ";
    case Level::Error: return "ERROR";
  }
  return "INFO ";
}
}  // namespace

void Logger::Write(Level level, std::string_view msg, const Attrs& attrs, std::source_location loc) const {
  // Only the base name of the source file: the full build path is noise.
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = LevelText(level);
  line += ' ';
  line += file;
  line += ':';
  line += std::to_string(loc.line());
  line += ' ';
  line += msg;
  for (const auto* set : {&base_, &attrs}) {
    for (const auto& a : *set) {
      line += ' ';
      line += a.key;
      line += '=';
      line += Quote(a.value);
    }
  }
  // Passed without format arguments, the line is written as it stands, so braces in a message or
  // value are not taken as placeholders.
  out_->log(ToSpd(level), line);
}

}  // namespace ottersend
