// What the application needs of a desktop shell. The Qt window implements it;
// the CLI implements it without a window; tests use a recording fake.
// Every method may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace ottersend::app {

struct OpenFileOptions {
  std::string Title;
  bool ShowHiddenFiles = false;
  bool CanCreateDirectories = false;
  bool ResolvesAliases = true;
  bool TreatPackagesAsDirectories = true;
};

using FileDropHandler = std::function<void(int x, int y, const std::vector<std::string>& paths)>;

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends a named event to the page, with no argument or one.
  virtual void EmitEvent(const std::string& name, const std::optional<Json>& data) = 0;
  virtual Status InfoDialog(const std::string& title, const std::string& message) = 0;
  // Returns the text of the chosen button.
  virtual Result<std::string> QuestionDialog(const std::string& title, const std::string& message,
                                             const std::vector<std::string>& buttons,
                                             const std::string& defaultButton) = 0;
  // The chosen path, or empty when cancelled.
  virtual Result<std::string> OpenFileDialog(const OpenFileOptions& options) = 0;
  virtual Status OpenURL(const std::string& url) = 0;
  // "linux", "windows", "darwin" or another name.
  virtual std::string Platform() = 0;
  virtual void SetFileDropHandler(FileDropHandler handler) = 0;
  // The user's language, as a tag such as "de-DE": what the app's own
  // dialogs and notifications speak, as the page does.
  virtual std::string Language() { return "en"; }
  // A desktop notification; returns at once. Shells without any show none.
  virtual void Notify(const std::string& title, const std::string& body) {
    (void)title;
    (void)body;
  }
};

}  // namespace ottersend::app
