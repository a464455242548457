// The desktop app's own texts, its dialogs and notifications, in the user's
// language. (The page has catalogs of its own for what it shows.)
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace ottersend::app {

enum class Text : std::size_t {
  kFileSelected,        // the title of what adding a file has to say
  kNoFileSelected,
  kManagerNotReady,
  kCreateFailed,        // {cause}
  kAlreadyShared,
  kSelectFile,          // the file dialog's title
  kKeepRunningTitle,
  kKeepRunningQuestion,
  kYes,
  kNo,
  kDownloadFinished,
  kDownloadFinishedBody,  // {name}
  kDownloadDamaged,
  kDownloadDamagedBody,   // {name}
  kDownloadStopped,
  kDownloadStoppedBody,   // {name}
  kCount,
};

using Texts = std::array<std::string_view, static_cast<std::size_t>(Text::kCount)>;

// One language's texts: German, French or Spanish when the language tag
// ("de", "fr-CA", "es_ES.UTF-8") names one, else English. Immutable, so any
// thread may use it.
class Catalog {
 public:
  explicit Catalog(std::string_view language = "en");

  // "en", "de", "fr" or "es".
  std::string_view Language() const { return language_; }

  // The text with its {placeholders} filled in.
  std::string Say(Text text, std::initializer_list<std::pair<std::string_view, std::string_view>> params = {}) const;

  // Every language's texts, English first: for tests.
  static const std::array<std::pair<std::string_view, const Texts*>, 4>& All();

 private:
  std::string_view language_;
  const Texts* texts_;
};

}  // namespace ottersend::app
