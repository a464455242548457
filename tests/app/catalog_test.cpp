/*
 * Checks how a language tag picks a catalog language, that each language offers a non-empty text
 * with the same placeholders as English, and how Say fills those placeholders. The completeness
 * test takes the first entry of Catalog::All() as the English reference and compares the rest by
 * index, so the order of that list matters.
 */
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/catalog.h"

namespace ottersend::app {
namespace {

TEST(CatalogTest, TheLanguageIsTheTagsPrimarySubtagElseEnglish) {
  // "FR-ca" is cut at the separator and lowercased to "fr"; "deu" shows that a mere prefix of a
  // known code does not count.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"de", "de"}, {"de-AT", "de"}, {"de_DE.UTF-8", "de"}, {"FR-ca", "fr"}, {"es-419", "es"},
      {"en-GB", "en"}, {"C", "en"}, {"", "en"}, {"pt-BR", "en"}, {"d", "en"}, {"deu", "en"},
  };
  for (const auto& [tag, language] : cases) EXPECT_EQ(Catalog(tag).Language(), language) << tag;
}

// Each language says every text with the placeholders of its English one.
TEST(CatalogTest, EveryLanguageHasEveryTextWithItsPlaceholders) {
  // A multiset ignores word order, which translation changes, but still notices a placeholder used
  // twice in one text and once in another.
  const auto holes = [](std::string_view text) {
    std::multiset<std::string> out;
    std::string s(text);
    static const std::regex hole(R"(\{(\w+)\})");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), hole); it != std::sregex_iterator(); ++it)
      out.insert((*it)[1]);
    return out;
  };
  const auto& all = Catalog::All();
  const Texts& english = *all[0].second;
  for (const auto& [language, texts] : all) {
    EXPECT_EQ(Catalog(language).Language(), language);
    for (size_t i = 0; i < english.size(); ++i) {
      EXPECT_FALSE((*texts)[i].empty()) << language << " text " << i;
      EXPECT_EQ(holes((*texts)[i]), holes(english[i])) << language << ": " << (*texts)[i];
    }
  }
}

TEST(CatalogTest, SayFillsPlaceholdersAndLeavesOthersAsWritten) {
  // Filling is a single pass: a value that itself contains {cause} is not expanded again.
  EXPECT_EQ(Catalog("en").Say(Text::kDownloadFinishedBody, {{"name", "{cause} a.txt"}}), "Someone downloaded {cause} a.txt.");
  EXPECT_EQ(Catalog("de").Say(Text::kDownloadFinishedBody, {{"name", "a.txt"}}), "Jemand hat a.txt heruntergeladen.");
  EXPECT_EQ(Catalog("en").Say(Text::kCreateFailed), "Failed to create the transfer, please report this problem ({cause})");
  EXPECT_EQ(Catalog("fr").Say(Text::kYes), "Oui");
}

}  // namespace
}  // namespace ottersend::app
