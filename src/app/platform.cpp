/*
 * Answers questions about the system through environment variables, /proc and child processes. The
 * functions share no state, and failures come back as an error or an empty optional.
 */
#include "app/platform.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"

extern char** environ;

namespace ottersend::app {

Result<std::string> getUserConfigDir() {
#if defined(_WIN32)
  const char* appData = std::getenv("AppData");
  if (!appData || !*appData) return Error("%AppData% is not defined");
  return JoinPath(appData, "ottersend");
#elif defined(__APPLE__)
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error("$HOME is not defined");
  return JoinPath(JoinPath(home, "Library/Application Support"), "ottersend");
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    // A relative path is an error, not a reason to fall back to HOME; an unset or empty variable
    // does fall back.
    if (xdg[0] != '/') return Error("path in $XDG_CONFIG_HOME is relative");
    return JoinPath(xdg, "ottersend");
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return JoinPath(JoinPath(home, ".config"), "ottersend");
#endif
}

std::optional<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminator and returns the length, so the buffer is cut to it.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Status RunAndWait(const std::string& program, const std::vector<std::string>& args) {
  // The pointers refer to the caller's strings, which outlive the spawn; the list has to end with
  // a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number itself instead of setting errno, hence strerror(rc) below.
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error("exec: \"" + program + "\": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal arriving during the wait is no failure; giving up on it would leave the child
    // unreaped.
    if (errno != EINTR) return Error("wait: " + std::string(std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFEXITED(status)) return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  // Without WUNTRACED, waitpid reports a child only once it has ended, so what remains here is
  // death by signal.
  return Error("signal: " + std::string(strsignal(WTERMSIG(status))));
}

std::string PlatformName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

}  // namespace ottersend::app
