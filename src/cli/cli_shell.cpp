/*
 * Handles shell requests without waiting for a user's answer: messages are written under errMu_,
 * and the question and file calls return fixed results.
 */
#include "cli/cli_shell.h"

#include <iostream>

#include "app/platform.h"

namespace ottersend::cli {

Status CliShell::InfoDialog(const std::string& title, const std::string& message) {
  std::lock_guard lk(errMu_);
  std::cerr << title << ": " << message << std::endl;
  return Ok();
}

Result<std::string> CliShell::QuestionDialog(const std::string& title, const std::string& message,
                                             const std::vector<std::string>&, const std::string&) {
  // The offered buttons are not consulted, so callers can get "No" even when it is not among them.
  return std::string("No");
}

Result<std::string> CliShell::OpenFileDialog(const app::OpenFileOptions&) {
  return Error("no file dialog without a window");
}

Status CliShell::OpenURL(const std::string& url) { return app::RunAndWait("xdg-open", {url}); }

std::string CliShell::Platform() { return app::PlatformName(); }

}  // namespace ottersend::cli
