#include <regex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "host/settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ottersend::host {
namespace {

using namespace std::chrono_literals;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { Settings() = settingsT{}; }
  void TearDown() override { Settings() = settingsT{}; }
  testing::TempDir dir;
  testing::LogCapture log;
};

TEST_F(SettingsTest, MissingFileKeepsDefaultsAndRecomputesTransfersFile) {
  std::string path = dir / "sub/dir/settings.json";
  auto st = LoadSettings(path, log.logger());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "failed to read settings file: open " + path + ": no such file or directory");
  EXPECT_TRUE(FileExists(dir / "sub/dir")) << "the directory is created first";
  settingsT expected;
  expected.TransfersFile = dir / "sub/dir/transfers.json";
  EXPECT_EQ(EncodeSettings(Settings()), EncodeSettings(expected));
  EXPECT_TRUE(Settings().HostID.empty());
}

TEST_F(SettingsTest, LoadRules) {
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const settingsT&)> check;
  };
  std::vector<Case> cases = {
      {"only PollingPeriod: others zero, HostID generated, BufferSize defaulted",
       R"({"PollingPeriod": 5000000000})",
       [](const settingsT& s) {
         EXPECT_EQ(s.PollingPeriod, 5s);
         EXPECT_EQ(s.ICEConnectionTimeout, 0s);
         EXPECT_EQ(s.GatheringTimeout, 0s);
         EXPECT_TRUE(s.ICEServersList.empty());
         EXPECT_TRUE(s.SignalingServerURL.empty());
         EXPECT_EQ(s.BufferSize, 32768) << "a non-positive size would stall the sender";
         EXPECT_EQ(s.HostID.size(), 10u) << "test-mode form, as the stored mode (false) says";
       }},
      {"keys in any letter case; stored HostID kept; stored TransfersFile ignored",
       R"({"hostid": "kept-id", "TRANSFERSFILE": "/elsewhere/t.json", "bufferSIZE": 100, "isproduction": true,
           "pollingperiod": 1, "unknown": {"x": 1}})",
       [](const settingsT& s) {
         EXPECT_EQ(s.HostID, "kept-id");
         EXPECT_EQ(s.BufferSize, 100);
         EXPECT_TRUE(s.IsProduction);
         EXPECT_EQ(s.PollingPeriod, 1ns);
         EXPECT_EQ(s.TransfersFile.substr(s.TransfersFile.size() - 15), "/transfers.json");
         EXPECT_EQ(s.TransfersFile.find("elsewhere"), std::string::npos);
       }},
      {"empty HostID replaced in the production form",
       R"({"HostID": "", "IsProduction": true, "PollingPeriod": -3})",
       [](const settingsT& s) {
         EXPECT_TRUE(std::regex_match(s.HostID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
             << s.HostID;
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
         EXPECT_EQ(s.ICEServersList[1].Credential["AccessToken"], "a");
         EXPECT_TRUE(s.ICEServersList[2].URLs.empty());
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
  EXPECT_EQ(log.Count({"WARN", "invalid BufferSize in settings", "value=0", "default=32768"}), 3u);
  EXPECT_EQ(log.Count({"WARN", "invalid PollingPeriod in settings", "value=-3"}), 1u);
}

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
    Settings().HostVersion = "before";
    auto st = LoadSettings(dir.Write("settings.json", content), log.logger());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().text().starts_with("failed to unmarshal settings: ")) << st.error().text();
    EXPECT_EQ(Settings().HostVersion, "before");
    EXPECT_TRUE(Settings().HostID.empty());
    EXPECT_EQ(Settings().TransfersFile, dir / "transfers.json");
  }
}

TEST_F(SettingsTest, SaveWritesExactLayoutAndReadsBack) {
  Settings().HostID = "h";
  Settings().ICEServersList.push_back(ICEServer{{"turn:t.example"}, "user", Json("pw"), ICECredentialType::Password});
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
    EXPECT_NE(text.find("        \"" + url + "\""), std::string::npos) << url;
  }

  auto decoded = DecodeSettings(text);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->ICEServersList, Settings().ICEServersList);
  EXPECT_EQ(EncodeSettings(*decoded), text);
}

TEST(GenerateID, BothForms) {
  Settings() = settingsT{};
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
