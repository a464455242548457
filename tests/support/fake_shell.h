// A desktop shell without a window: records events and dialogs and answers
// questions and file dialogs with scripted values.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"

namespace ottersend::testing {

// Implements app::Shell in memory, so code that talks to the desktop can run with no GUI thread
// and no user. Calls append their arguments to lists that a test reads afterwards, while the
// question and file dialogs return results the test has set beforehand. Calls may come from
// several threads, so a test holds mu when it reads a list during a run, but must release it
// before calling a method that locks, since std::mutex is not recursive.
class FakeShell : public app::Shell {
 public:
  struct Event {
    std::string name;
    std::optional<Json> data;
  };

  void EmitEvent(const std::string& name, const std::optional<Json>& data) override {
    std::lock_guard lk(mu);
    events.push_back({name, data});
  }
  Status InfoDialog(const std::string& title, const std::string& message) override {
    std::lock_guard lk(mu);
    dialogs.push_back(title + ": " + message);
    return Ok();
  }
  Result<std::string> QuestionDialog(const std::string& title, const std::string& message,
                                     const std::vector<std::string>& buttons, const std::string& def) override {
    std::lock_guard lk(mu);
    questions.push_back(title + ": " + message);
    // The buttons and def are ignored, so a test must set an answer that fits the question asked.
    return answer;
  }
  Result<std::string> OpenFileDialog(const app::OpenFileOptions& options) override {
    std::function<void()> hold;
    {
      std::lock_guard lk(mu);
      fileDialogTitles.push_back(options.Title);
      // Copied under the lock but run after its release, so the hook can call this shell's locking
      // methods without deadlock.
      hold = whileFileDialogOpen;
    }
    if (hold) hold();
    // Locked again only after the hook returns, so a chosenFile set by the hook is the one
    // returned.
    std::lock_guard lk(mu);
    return chosenFile;
  }
  Status OpenURL(const std::string& url) override {
    std::lock_guard lk(mu);
    openedURLs.push_back(url);
    return Ok();
  }
  void Notify(const std::string& title, const std::string& body) override {
    std::lock_guard lk(mu);
    notifications.push_back(title + ": " + body);
  }
  std::string Platform() override { return platform; }
  std::string Language() override { return language; }
  void SetFileDropHandler(app::FileDropHandler handler) override {
    std::lock_guard lk(mu);
    drop = std::move(handler);
  }

  size_t EventCount(const std::string& name) {
    std::lock_guard lk(mu);
    size_t n = 0;
    // The comparison adds 1 or 0, so names a, b, a give 2 for a.
    for (const auto& e : events) n += e.name == name;
    return n;
  }

  std::mutex mu;  // guards every member below
  std::vector<Event> events;
  std::vector<std::string> dialogs, questions, fileDialogTitles, openedURLs, notifications;
  Result<std::string> answer = std::string("No");
  Result<std::string> chosenFile = std::string();
  std::function<void()> whileFileDialogOpen;  // runs while the file dialog is open, unlocked
  std::string platform = "linux";
  std::string language = "en";  // read once, as the app starts
  app::FileDropHandler drop;
};

}  // namespace ottersend::testing
