// The Shell the App talks to, on Qt: events to the page through the bridge,
// native dialogs, the default browser. Every method may be called from any
// thread; GUI work hops to the GUI thread and waits there.
#pragma once

#include "app/shell.h"
#include "shell/bridge.h"
#include "shell/main_window.h"

namespace ottersend::shell {

class QtShell : public app::Shell {
 public:
  QtShell(Bridge*& bridge, MainWindow*& window) : bridge_(bridge), window_(window) {}

  void EmitEvent(const std::string& name, const std::optional<Json>& data) override;
  Status InfoDialog(const std::string& title, const std::string& message) override;
  Result<std::string> QuestionDialog(const std::string& title, const std::string& message,
                                     const std::vector<std::string>& buttons,
                                     const std::string& defaultButton) override;
  Result<std::string> OpenFileDialog(const app::OpenFileOptions& options) override;
  Status OpenURL(const std::string& url) override;
  std::string Platform() override;
  void SetFileDropHandler(app::FileDropHandler handler) override;

 private:
  Bridge*& bridge_;      // set once the window exists
  MainWindow*& window_;
};

}  // namespace ottersend::shell
