// The shell of the headless front end: no window; dialogs become lines on
// standard error and questions are answered "No".
#pragma once

#include <mutex>

#include "app/shell.h"

namespace ottersend::cli {

class CliShell : public app::Shell {
 public:
  void EmitEvent(const std::string& name, const std::optional<Json>& data) override {}
  Status InfoDialog(const std::string& title, const std::string& message) override;
  Result<std::string> QuestionDialog(const std::string& title, const std::string& message,
                                     const std::vector<std::string>& buttons,
                                     const std::string& defaultButton) override;
  Result<std::string> OpenFileDialog(const app::OpenFileOptions& options) override;
  Status OpenURL(const std::string& url) override;
  std::string Platform() override;
  void SetFileDropHandler(app::FileDropHandler handler) override {}
  // A line on standard error, as a dialog's.
  void Notify(const std::string& title, const std::string& body) override { (void)InfoDialog(title, body); }

 private:
  std::mutex errMu_;  // keeps lines on standard error whole
};

}  // namespace ottersend::cli
