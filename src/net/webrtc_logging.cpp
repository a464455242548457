/*
 * Turns libwebrtc's log messages into lines on standard output. EnableWebRTCLog registers one sink
 * with the stack; both of its OnLogMessage overloads end in Emit, which trims the message, picks
 * the level word and announces a source file on its first message. The set of announced files is
 * shared between the logging threads, so a mutex guards it.
 */
#include "net/webrtc_logging.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "rtc_base/logging.h"

namespace ottersend::rtc {
namespace {

// One write per line, so lines from the stack's threads never interleave.
void WriteLine(const std::string& line) {
  ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

class StdoutSink : public ::rtc::LogSink {
 public:
  // This overload gets neither severity nor file, so its lines count as Info and announce no
  // logger.
  void OnLogMessage(const std::string& message) override { Emit(::rtc::LS_INFO, message, ""); }
  void OnLogMessage(const ::rtc::LogLineRef& line) override {
    Emit(line.severity(), std::string(line.message()), std::string(line.filename()));
  }

 private:
  void Emit(::rtc::LoggingSeverity severity, std::string message, const std::string& file) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    const char* level = nullptr;
    switch (severity) {
      case ::rtc::LS_VERBOSE: level = "Debug"; break;
      case ::rtc::LS_INFO: level = "Info"; break;
      case ::rtc::LS_WARNING: level = "Warn"; break;
      case ::rtc::LS_ERROR: level = "Error"; break;
      default: return;
    }
    // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name; "a/b.cc" gives "b.cc".
    std::string scope = file.substr(file.find_last_of('/') + 1);
    if (!scope.empty()) {
      // Held through the write, so another thread's line from the same file cannot precede the
      // announcement.
      std::lock_guard lk(mu_);
      if (scopes_.insert(scope).second) WriteLine("Creating logger for " + scope + " \n");
    }
    WriteLine(std::string("webrtc ") + level + ": " + message + "\n");
  }

  std::mutex mu_;  // guards scopes_
  std::set<std::string> scopes_;
};

}  // namespace

void SilenceWebRTCLog() { ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE); }

void EnableWebRTCLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    static StdoutSink sink;  // lives as long as the process: the stack keeps a pointer
    ::rtc::LogMessage::AddLogToStream(&sink, ::rtc::LS_VERBOSE);
  });
}

}  // namespace ottersend::rtc
