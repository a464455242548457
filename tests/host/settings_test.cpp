/*
 * Checks how the settings record is loaded from JSON, validated and written back. The record is
 * one shared object reached through Settings(): LoadSettings fills it from a path, SaveSettings
 * writes it out, and EncodeSettings and DecodeSettings turn it into text and back. Tests mostly
 * write a file into a temporary directory, load it, then compare the record, the returned status
 * and the captured log lines. Because the record outlives a single load, it has to be put back to
 * its defaults between tests and between the cases of a loop.
 */
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "host/settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ottersend::host {
namespace {

using namespace std::chrono_literals;

// Gives each test a fresh directory and log, and resets the shared record on both sides, so
// neither an earlier test nor a later one sees values left in it.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { Settings() = settingsT{}; }
  void TearDown() override { Settings() = settingsT{}; }
  testing::TempDir dir;
  testing::LogCapture log;
};

// A failed load still has two effects: the parent directory exists afterwards, and TransfersFile
// points beside the settings file. Comparing the encoded forms covers the other encoded fields at
// once, so a stray change to one of them fails the test too.
TEST_F(SettingsTest, MissingFileKeepsDefaultsAndRecomputesTransfersFile) {
  std::string path = dir / "sub/dir/settings.json";
  auto st = LoadSettings(path, log.logger());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "failed to read settings file: open " + path + ": no such file or directory");
  EXPECT_TRUE(FileExists(dir / "sub/dir")) << "the directory is created first";
  settingsT expected;
  expected.TransfersFile = dir / "sub/dir/transfers.json";
  EXPECT_EQ(EncodeSettings(Settings()), EncodeSettings(expected));
  // A host ID is generated on a successful load, not on this failed one.
  EXPECT_TRUE(Settings().HostID.empty());
}

TEST_F(SettingsTest, LoadRules) {
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const settingsT&)> check;
  };
  // Each file replaces the record instead of being merged into the defaults. Absent strings and
  // lists therefore end up empty, while absent numbers arrive as zero and then go through the
  // range check.
  std::vector<Case> cases = {
      {"only PollingPeriod: others zero, HostID generated, sizes and timeouts defaulted",
       R"({"PollingPeriod": 5000000000})",
       [](const settingsT& s) {
         // The file counts in nanoseconds: 5000000000 is 5 s, the largest period accepted.
         EXPECT_EQ(s.PollingPeriod, 5s);
         EXPECT_EQ(s.ICEConnectionTimeout, 30s) << "a zero timeout would end every connection attempt";
         EXPECT_EQ(s.GatheringTimeout, 10s);
         // A default record does have servers and a signaling URL, so the empty values here show
         // that absent keys do not inherit them.
         EXPECT_TRUE(s.ICEServersList.empty());
         EXPECT_TRUE(s.SignalingServerURL.empty());
         EXPECT_EQ(s.BufferSize, 32768) << "a non-positive size would stall the sender";
         // The pattern is a version 4 UUID: the third group starts with the version digit 4, the
         // fourth with 8, 9, a or b for the variant.
         EXPECT_TRUE(std::regex_match(s.HostID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
             << "a random host ID in test mode too: it is the host's secret at the service; " << s.HostID;
       }},
      {"keys in any letter case; stored HostID kept; stored TransfersFile ignored",
       R"({"hostid": "kept-id", "TRANSFERSFILE": "/elsewhere/t.json", "bufferSIZE": 2048, "isproduction": true,
           "pollingperiod": 100000000, "unknown": {"x": 1}})",
       [](const settingsT& s) {
         EXPECT_EQ(s.HostID, "kept-id");
         EXPECT_EQ(s.BufferSize, 2048);
         EXPECT_TRUE(s.IsProduction);
         EXPECT_EQ(s.PollingPeriod, 100ms);
         // "/transfers.json" is 15 characters long, so this compares the end of the path without
         // knowing the temporary directory.
         EXPECT_EQ(s.TransfersFile.substr(s.TransfersFile.size() - 15), "/transfers.json");
         EXPECT_EQ(s.TransfersFile.find("elsewhere"), std::string::npos);
       }},
      {"empty HostID replaced by a random one",
       R"({"HostID": "", "IsProduction": true, "PollingPeriod": -3})",
       [](const settingsT& s) {
         EXPECT_TRUE(std::regex_match(s.HostID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
             << s.HostID;
         // -3 lies below the range and gives way to the 2 s default; the load itself still
         // succeeds.
         EXPECT_EQ(s.PollingPeriod, 2s);
       }},
      {"ICE entries: password credential taken as is, OAuth object, username",
       R"({"ICEServersList": [{"urls": ["turn:t.example:3478"], "username": "u", "credential": "p"},
                             {"URLs": [], "credentialType": "oauth", "credential": {"MACKey": "m", "AccessToken": "a"}},
                             {}]})",
       [](const settingsT& s) {
         ASSERT_EQ(s.ICEServersList.size(), 3u);
         EXPECT_EQ(s.ICEServersList[0].Credential, "p");
         EXPECT_EQ(s.ICEServersList[0].Username, "u");
         EXPECT_EQ(s.ICEServersList[1].CredentialType, ICECredentialType::OAuth);
         // With type oauth the credential stays a JSON object whose members are read by key,
         // whereas the password above is a plain JSON string.
         EXPECT_EQ(s.ICEServersList[1].Credential["AccessToken"], "a");
         EXPECT_TRUE(s.ICEServersList[2].URLs.empty());
         // An entry with no keys is accepted, and its credential is JSON null rather than an empty
         // string.
         EXPECT_TRUE(s.ICEServersList[2].Credential.is_null());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings() = settingsT{};
    std::string path = dir.Write("settings.json", c.file);
    auto st = LoadSettings(path, log.logger());
    ASSERT_TRUE(st.ok()) << st.error().text();
    c.check(Settings());
  }
  // Three of the files above carry no BufferSize.
  EXPECT_EQ(log.Count({"WARN", "setting out of range", "key=BufferSize", "value=0", "default=32768"}), 3u);
  // The log is shared by the four cases, so the counts are totals. Just the third file holds -3;
  // the 5 s and 100 ms of the first two are in range.
  EXPECT_EQ(log.Count({"WARN", "setting out of range", "key=PollingPeriod", "value=-3"}), 1u);
}

// Tries values on both sides of each bound. For BufferSize the upper bound follows from base64,
// which turns 3 bytes into 4 characters: 196560 bytes become 262080 characters, leaving 64 of
// 262144 for the rest of the message.
TEST_F(SettingsTest, ValuesOutOfRangeTakeTheDefaultWithAWarning) {
  const int64_t kMax = INT64_MAX;
  struct Case {
    const char* key;
    int64_t value;
    // True means the value survives without a warning; false means the default replaces it with
    // exactly one warning.
    bool kept;
  };
  // Durations in nanoseconds; every bound is included.
  std::vector<Case> cases = {
      {"BufferSize", 1023, false},
      {"BufferSize", 1024, true},
      {"BufferSize", 196560, true},  // 256 KiB as base64 in its message
      {"BufferSize", 196561, false},
      {"BufferSize", 262144, false},
      {"BufferSize", 1048576, false},
      {"BufferSize", int64_t{1} << 62, false},
      {"BufferSize", -1, false},
      {"PollingPeriod", 99999999, false},
      {"PollingPeriod", 100000000, true},
      // Beyond 5 s the service would call the sender offline between polls.
      {"PollingPeriod", 5000000000, true},
      {"PollingPeriod", 5000000001, false},
      {"PollingPeriod", 10000000000, false},
      {"PollingPeriod", kMax, false},
      {"ICEConnectionTimeout", 0, false},
      {"ICEConnectionTimeout", -30000000000, false},
      {"ICEConnectionTimeout", 999999999, false},
      {"ICEConnectionTimeout", 1000000000, true},
      {"ICEConnectionTimeout", 600000000000, true},
      {"ICEConnectionTimeout", 600000000001, false},
      {"ICEConnectionTimeout", kMax, false},
      {"GatheringTimeout", 0, false},
      {"GatheringTimeout", -1, false},
      {"GatheringTimeout", 99999999, false},
      {"GatheringTimeout", 100000000, true},
      {"GatheringTimeout", 120000000000, true},
      {"GatheringTimeout", 120000000001, false},
  };
  // The expected fallback is read from a fresh record, so changing a default needs no change here.
  const settingsT defaults;
  // Maps a JSON key to its field as a plain integer, so durations compare directly with the
  // nanoseconds written in the file.
  const std::map<std::string, std::function<int64_t(const settingsT&)>> field = {
      {"BufferSize", [](const settingsT& s) { return s.BufferSize; }},
      {"PollingPeriod", [](const settingsT& s) { return int64_t{s.PollingPeriod.count()}; }},
      {"ICEConnectionTimeout", [](const settingsT& s) { return int64_t{s.ICEConnectionTimeout.count()}; }},
      {"GatheringTimeout", [](const settingsT& s) { return int64_t{s.GatheringTimeout.count()}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.value));
    // A new capture per case, because the count below covers warnings for any key and must be
    // exactly 0 or 1.
    testing::LogCapture caseLog;
    // The other three keep valid values, so only the one under test may warn.
    Json file = {{"BufferSize", 4096}, {"PollingPeriod", 1000000000}, {"ICEConnectionTimeout", 20000000000},
                 {"GatheringTimeout", 5000000000}};
    file[c.key] = c.value;
    Settings() = settingsT{};
    auto st = LoadSettings(dir.Write("settings.json", file.dump()), caseLog.logger());
    ASSERT_TRUE(st.ok()) << st.error().text();
    // For BufferSize 1023 this is 32768, and the warning must carry both value=1023 and
    // default=32768.
    const int64_t fallback = field.at(c.key)(defaults);
    EXPECT_EQ(field.at(c.key)(Settings()), c.kept ? c.value : fallback);
    EXPECT_EQ(caseLog.Count({"WARN"}), c.kept ? 0u : 1u) << caseLog.Text();
    if (!c.kept) {
      EXPECT_EQ(caseLog.Count({"WARN", "setting out of range, using the default", std::string("key=") + c.key,
                               "value=" + std::to_string(c.value), "default=" + std::to_string(fallback)}),
                1u)
          << caseLog.Text();
    }
  }
}

// One wrong type anywhere, even deep in a server entry, rejects the whole file. An OAuth
// credential must be an object, and one with a MACKey but no AccessToken is refused as well.
TEST_F(SettingsTest, BadFilesFailWholeLoadAndKeepRecord) {
  std::vector<std::string> bad = {
      "not json",
      R"({"ICEServersList": [{"urls": "stun:one.example"}]})",
      R"({"ICEServersList": ["stun:x"]})",
      R"({"ICEServersList": [{"urls": [1]}]})",
      R"({"ICEServersList": [{"username": 5}]})",
      R"({"ICEServersList": [{"credentialType": "token"}]})",
      R"({"ICEServersList": [{"credentialType": "oauth", "credential": "secret"}]})",
      R"({"ICEServersList": [{"credentialType": "oauth", "credential": {"MACKey": "m"}}]})",
      R"({"HostID": 12})",
  };
  for (const auto& content : bad) {
    SCOPED_TRACE(content);
    Settings() = settingsT{};
    // A marker no file contains: if it survives, the failed decode has not overwritten the record.
    Settings().HostVersion = "before";
    auto st = LoadSettings(dir.Write("settings.json", content), log.logger());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().text().starts_with("failed to unmarshal settings: ")) << st.error().text();
    EXPECT_EQ(Settings().HostVersion, "before");
    EXPECT_TRUE(Settings().HostID.empty());
    // TransfersFile is the exception to the kept record: it is derived from the path, not from the
    // file's content, so it is set even when decoding fails.
    EXPECT_EQ(Settings().TransfersFile, dir / "transfers.json");
  }
}

TEST_F(SettingsTest, UnusableFileIsSetAsideBeforeTheSave) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::string content;  // empty: a directory stands in the file's place
    const char* error;    // how the load fails
  };
  // 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit field, so the load fails.
  // INT64_MAX in the range test does fit and merely falls back to the default.
  std::vector<Case> cases = {
      {"not-json", R"({"HostID": "h",)", "failed to unmarshal settings: "},
      {"wrong-type", R"({"HostID": 12})", "failed to unmarshal settings: "},
      {"beyond-64-bits", R"({"PollingPeriod": 18446744073709551615})", "failed to unmarshal settings: "},
      {"a-directory", "", "failed to read settings file: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir / c.name;
    const std::string path = sub + "/settings.json";
    // The directory is given a child so that the check after the save can show its contents moved
    // along with it.
    if (c.content.empty())
      fs::create_directories(path + "/inside");
    else
      dir.Write(std::string(c.name) + "/settings.json", c.content);
    testing::LogCapture caseLog;
    Settings() = settingsT{};
    auto st = LoadSettings(path, caseLog.logger());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sub)) names.push_back(e.path().filename());
    // One entry means the file was renamed, not copied: the original name is free again.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("settings.json.bad-")) << names[0];
    const std::string aside = sub + "/" + names[0];
    // The warning names both the new path and the cause, which lets a user find the old file and
    // see why it was refused.
    EXPECT_EQ(caseLog.Count({"WARN", "set aside unreadable settings file", "path=" + aside, c.error}), 1u)
        << caseLog.Text();

    // Saving has to work straight after the failed load; a directory still standing at this path
    // would block it.
    ASSERT_TRUE(SaveSettings(path).ok());
    EXPECT_TRUE(DecodeSettings(testing::TempDir::Read(path)).ok());
    if (c.content.empty())
      EXPECT_TRUE(fs::is_directory(aside + "/inside"));
    else
      EXPECT_EQ(testing::TempDir::Read(aside), c.content) << "nothing is lost";
  }

  // A missing file is the first start: nothing to set aside.
  testing::LogCapture caseLog;
  EXPECT_FALSE(LoadSettings(dir / "fresh/settings.json", caseLog.logger()).ok());
  EXPECT_EQ(caseLog.Count({"WARN"}), 0u);
  // The directory is created even on a first start, and it stays empty: no placeholder and no
  // set-aside file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "fresh"), {}), 0);
}

TEST_F(SettingsTest, LinkedFileIsReadAndSavedThroughTheLink) {
  namespace fs = std::filesystem;
  std::string target = dir.Write("dotfiles/ottersend.json", R"({"HostID": "linked", "PollingPeriod": 3000000000})");
  std::string path = dir / "config/settings.json";
  fs::create_directories(dir / "config");
  // A relative link target resolves from the link's own directory, so from config/ it reaches the
  // file under dotfiles/.
  fs::create_symlink("../dotfiles/ottersend.json", path);
  ASSERT_TRUE(LoadSettings(path, log.logger()).ok());
  EXPECT_EQ(Settings().HostID, "linked");
  Settings().HostVersion = "saved";
  ASSERT_TRUE(SaveSettings(path).ok());
  // Renaming a new file over this path would replace the link with a regular file and leave the
  // target stale. Reading the target directly below shows the new content arrived there.
  EXPECT_TRUE(fs::is_symlink(path)) << "the link is kept";
  auto saved = DecodeSettings(testing::TempDir::Read(target));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->HostVersion, "saved");
  EXPECT_EQ(saved->PollingPeriod, 3s);
}

// Fixes the text byte for byte where it matters: top-level keys in a set order, server entry keys
// alphabetical, two spaces per level, durations as integer nanoseconds.
TEST_F(SettingsTest, SaveWritesExactLayoutAndReadsBack) {
  Settings().HostID = "h";
  // Appended after the default servers, so the first entry in the expected text is a default one,
  // which has no credential key.
  Settings().ICEServersList.push_back(ICEServer{{"turn:t.example"}, "user", Json("pw"), ICECredentialType::Password});
  // The directory "new" does not exist yet, so the save has to create it.
  std::string path = dir / "new/settings.json";
  ASSERT_TRUE(SaveSettings(path).ok());
  std::string expected = R"({
  "HostID": "h",
  "HostVersion": "",
  "TransfersFile": "./transfers.json",
  "SignalingServerURL": "http://127.0.0.1:8080",
  "PollingPeriod": 2000000000,
  "ICEConnectionTimeout": 30000000000,
  "GatheringTimeout": 10000000000,
  "BufferSize": 32768,
  "IsProduction": false,
  "WebRTCLogging": false,
  "ICEServersList": [
    {
      "credentialType": "password",
      "urls": [)";
  std::string text = testing::TempDir::Read(path);
  EXPECT_TRUE(text.starts_with(expected)) << text;
  EXPECT_NE(text.find(R"(      "urls": [
        "turn:t.example"
      ],
      "username": "user"
    })"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("credential": "pw",
      "credentialType": "password")"),
            std::string::npos);
  EXPECT_EQ(text.back(), '}') << "no final line break";
  const auto defaults = settingsT::DefaultICEServers();
  ASSERT_EQ(defaults[0].URLs.size(), 6u);
  for (const auto& url : defaults[0].URLs) {
    EXPECT_TRUE(url.starts_with("stun:")) << url;
    // Eight spaces are four levels of nesting: record, server list, entry, URL list.
    EXPECT_NE(text.find("        \"" + url + "\""), std::string::npos) << url;
  }

  auto decoded = DecodeSettings(text);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->ICEServersList, Settings().ICEServersList);
  // Encoding the decoded record must give the same text, so a load followed by a save does not
  // alter the file.
  EXPECT_EQ(EncodeSettings(*decoded), text);
}

// Runs without the fixture, so it resets the shared record itself at both ends; IsProduction in
// that record selects the form of the ID.
TEST(GenerateID, BothForms) {
  Settings() = settingsT{};
  // The form is day, hour and minute, second: the 7th at 12:16:21.9 gives 07-1216-21, with the
  // fraction cut off, not rounded up to 22.
  EXPECT_EQ(TestModeID(*Time::Parse("2025-04-07T12:16:21.9Z")), "07-1216-21");
  EXPECT_EQ(generateID().size(), 10u);
  Settings().IsProduction = true;
  std::string a = generateID(), b = generateID();
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << a;
  Settings() = settingsT{};
}

}  // namespace
}  // namespace ottersend::host
