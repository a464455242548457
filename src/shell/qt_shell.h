// The Shell the App talks to, on Qt: events to the page through the bridge,
// native dialogs, the default browser. Every method may be called from any
// thread; GUI work hops to the GUI thread and waits there, until Close().
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/shell.h"
#include "shell/bridge.h"
#include "shell/main_window.h"

namespace ottersend::shell {

class QtShell : public app::Shell {
 public:
  QtShell();

  // On the GUI thread, once the bridge and the window exist; both stay until
  // Close().
  void Attach(Bridge* bridge, MainWindow* window);
  // On the GUI thread once its event loop has ended, before the App's
  // shutdown and before the bridge and the window go: events are dropped
  // from now on, and a call that needs the GUI thread fails at once instead
  // of waiting for a loop that no longer runs (a call already waiting is
  // released).
  void Close();

  void EmitEvent(const std::string& name, const std::optional<Json>& data) override;
  Status InfoDialog(const std::string& title, const std::string& message) override;
  Result<std::string> QuestionDialog(const std::string& title, const std::string& message,
                                     const std::vector<std::string>& buttons,
                                     const std::string& defaultButton) override;
  Result<std::string> OpenFileDialog(const app::OpenFileOptions& options) override;
  Status OpenURL(const std::string& url) override;
  std::string Platform() override;
  std::string Language() override;
  void SetFileDropHandler(app::FileDropHandler handler) override;
  // Through the desktop's notification service (freedesktop, on the session
  // bus); without one nothing is shown.
  void Notify(const std::string& title, const std::string& body) override;

 private:
  // What the hops to the GUI thread share with the shell; a queued hop holds
  // it, so a hop that runs after the shell has gone finds it closed.
  struct State {
    std::mutex mu;  // guards everything below
    std::condition_variable changed;  // a hop finished, or the shell closed
    Bridge* bridge = nullptr;
    MainWindow* window = nullptr;
    bool closed = false;
  };

  // Runs fn on the GUI thread and waits for it; an error once closed.
  template <typename T, typename Fn>
  Result<T> OnGuiThread(Fn fn);

  const std::shared_ptr<State> state_;
};

}  // namespace ottersend::shell
