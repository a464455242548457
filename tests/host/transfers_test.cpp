#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "net/http_client.h"
#include "host/settings.h"
#include "host/signaling.h"
#include "host/transfer_manager.h"
#include "support/log_capture.h"
#include "support/stub_server.h"
#include "support/temp_dir.h"

namespace ottersend::host {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings() = settingsT{};
    Settings().TransfersFile = dir / "transfers.json";
    a = dir.Write("a.txt", "alpha");
    b = dir.Write("b.txt", "bravo");
  }
  void TearDown() override { Settings() = settingsT{}; }

  std::unique_ptr<TransferManager> NewManager() {
    return std::make_unique<TransferManager>(root, log.logger(), signaling, nullptr);
  }

  std::string Element(const std::string& id, const std::string& path, bool enabled, int64_t downloads = 0) {
    return R"({"id":")" + id + R"(","hostID":"h","filePath":")" + path + R"(","fileName":")" + BaseName(path) +
           R"(","fileSize":5,"isEnabled":)" + (enabled ? "true" : "false") +
           R"(,"isTest":true,"fileChecksum":"c","timeOutUTC":"2030-01-02T03:04:05.5Z","url":"u/)" + id +
           R"(","downloads":)" + std::to_string(downloads) + "}";
  }

  testing::TempDir dir;
  testing::LogCapture log;
  net::CurlHttpClient http;
  SignalingClient signaling{http, log.logger()};
  ScopePtr root = Scope::Root();
  std::string a, b;
};

TEST_F(RegistryTest, RestoreKeepsDisabledDropsMissingAndSavesTheRest) {
  std::string gone = dir / "gone.txt";
  std::string empty = dir.Write("empty.txt", "");
  dir.Write("transfers.json", "[" + Element("1", a, true, 4) + "," + Element("2", b, false) + "," +
                                  Element("3", gone, true) + "," + Element("4", empty, true) + "]");
  auto m = NewManager();
  ASSERT_TRUE(m->LoadTransfers().ok());
  ASSERT_EQ(m->Count(), 2u);
  auto one = *m->GetTransfer("1");
  EXPECT_EQ(one->DownloadStatus, "Available");
  EXPECT_EQ(one->Downloads, 4);
  EXPECT_EQ(one->TimeOutUTC.Format(), "2030-01-02T03:04:05.5Z");
  auto two = *m->GetTransfer("2");
  EXPECT_EQ(two->DownloadStatus, "");
  EXPECT_FALSE(two->IsEnabled);
  EXPECT_EQ(two->Server().Serving(), nullptr) << "a disabled share is not armed";
  EXPECT_EQ(log.Count({"WARN", "skipping unavailable file", "path=" + gone, "no such file or directory"}), 1u);
  EXPECT_EQ(log.Count({"WARN", "skipping unavailable file", "path=" + empty, "file is empty"}), 1u);
  EXPECT_EQ(log.Count({"INFO", "restored persisted transfer", "id=1", "file=a.txt"}), 1u);
  EXPECT_EQ(log.Count({"transferID"}), 0u) << "restore logs through the manager's logger";

  ASSERT_TRUE(m->SaveTransfers().ok());
  auto saved = DecodeTransfers(testing::TempDir::Read(Settings().TransfersFile));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->size(), 2u);
  std::string text = testing::TempDir::Read(Settings().TransfersFile);
  EXPECT_EQ(text.find("gone.txt"), std::string::npos);
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"1\",\n    \"hostID\": \"h\",\n    \"filePath\": ")) << text;
  EXPECT_NE(text.find("\"timeOutUTC\": \"2030-01-02T03:04:05.5Z\",\n    \"url\": \"u/1\",\n    \"downloads\": 4\n  }"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), ']');
}

TEST_F(RegistryTest, FileRulesKeysAnyCaseDuplicatesAndEmpty) {
  // Keys in other letter case, unknown keys, a later duplicate ID wins.
  dir.Write("transfers.json", R"([{"ID":"x","FILEPATH":")" + a + R"(","isenabled":false,"extra":[1]},
                                  {"id":"x","filePath":")" + b + R"(","isEnabled":false}])");
  auto m = NewManager();
  ASSERT_TRUE(m->LoadTransfers().ok());
  ASSERT_EQ(m->Count(), 1u);
  EXPECT_EQ((*m->GetTransfer("x"))->FilePath, b);

  Settings().TransfersFile = dir / "fresh.json";
  auto empty = NewManager();
  ASSERT_TRUE(empty->LoadTransfers().ok()) << "no file: nothing to restore";
  ASSERT_TRUE(empty->SaveTransfers().ok());
  EXPECT_EQ(testing::TempDir::Read(dir / "fresh.json"), "[]");
  ASSERT_TRUE(empty->LoadTransfers().ok());
  EXPECT_EQ(empty->Count(), 0u);
}

TEST_F(RegistryTest, UnreadableFileIsSetAsideBeforeAnySave) {
  for (const std::string bad : {"{not json", R"({"id":"1"})", R"([{"id":1}])", R"([{"timeOutUTC":"soon"}])"}) {
    SCOPED_TRACE(bad);
    std::filesystem::remove_all(dir / "aside");
    std::filesystem::create_directory(dir / "aside");
    Settings().TransfersFile = dir.Write("aside/transfers.json", bad);
    auto m = NewManager();
    EXPECT_FALSE(m->LoadTransfers().ok());
    EXPECT_EQ(m->Count(), 0u);
    ASSERT_TRUE(m->SaveTransfers().ok());
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "aside")) names.push_back(e.path().filename());
    ASSERT_EQ(names.size(), 2u);
    std::string asideName = names[0] == "transfers.json" ? names[1] : names[0];
    EXPECT_TRUE(asideName.starts_with("transfers.json.bad-")) << asideName;
    EXPECT_EQ(testing::TempDir::Read(dir / ("aside/" + asideName)), bad) << "nothing is lost";
    EXPECT_EQ(log.Count({"WARN", "set aside unreadable transfers file", "path=" + dir / ("aside/" + asideName)}), 1u);
  }
}

TEST_F(RegistryTest, HasFilePathComparesCleanAbsolutePaths) {
  dir.Write("transfers.json", "[" + Element("1", a, false) + "]");
  auto m = NewManager();
  ASSERT_TRUE(m->LoadTransfers().ok());
  EXPECT_TRUE(m->HasFilePath(a));
  EXPECT_TRUE(m->HasFilePath(dir.path() + "/./a.txt"));
  EXPECT_TRUE(m->HasFilePath(dir.path() + "//sub/../a.txt"));
  EXPECT_FALSE(m->HasFilePath(dir.path() + "/A.txt")) << "letter case counts";
  EXPECT_FALSE(m->HasFilePath(b));
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_TRUE(m->HasFilePath("a.txt"));
  std::filesystem::current_path(cwd);
}

TEST_F(RegistryTest, DownloadCountingSavesAndShutdownKeepsRegistry) {
  dir.Write("transfers.json", "[" + Element("1", a, true) + "]");
  auto m = NewManager();
  ASSERT_TRUE(m->LoadTransfers().ok());
  auto t = *m->GetTransfer("1");
  t->IncrementDownloads();
  EXPECT_NE(testing::TempDir::Read(Settings().TransfersFile).find("\"downloads\": 1"), std::string::npos);
  EXPECT_FALSE(t->IsTransferring());
  m->Shutdown();
  EXPECT_TRUE(m->Ctx->Done());
  // Without a WebRTC engine nothing was armed; an armed share's context ends
  // with the manager's.
  EXPECT_TRUE(!t->Server().Serving() || t->Server().Serving()->Done()) << "transfer contexts end with the manager context";
  EXPECT_EQ(m->Count(), 1u);
  ASSERT_TRUE(m->SaveTransfers().ok());
  EXPECT_NE(testing::TempDir::Read(Settings().TransfersFile).find("\"id\": \"1\""), std::string::npos);

  Json j = t->ToJson();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "HostID", "FilePath", "FileName", "FileSize", "IsEnabled", "IsTest",
                                            "FileChecksum", "TimeOutUTC", "URL", "DownloadStatus", "Downloads"}));
  EXPECT_EQ(j["TimeOutUTC"], "2030-01-02T03:04:05.5Z");
}

TEST_F(RegistryTest, ShareWhoseSaveFailsIsUndoneAtTheServiceToo) {
  testing::StubServer service([](const httplib::Request&) { return testing::StubServer::Reply{}; });
  Settings().SignalingServerURL = service.url();
  Settings().TransfersFile = a + "/transfers.json";  // its folder is a file
  auto m = NewManager();
  auto t = m->NewTransfer(b);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().text().starts_with("failed to save transfers: ")) << t.error().text();
  EXPECT_EQ(m->Count(), 0u);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("\"command\":10"), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[1].body.find("\"command\":25"), std::string::npos) << requests[1].body;
  // A retry once the file can be written starts afresh.
  Settings().TransfersFile = dir / "transfers.json";
  ASSERT_TRUE(m->NewTransfer(b).ok());
  EXPECT_EQ(m->Count(), 1u);
}

TEST_F(RegistryTest, ConcurrentSavesLeaveTheNewestCountsOnDisk) {
  dir.Write("transfers.json", "[" + Element("1", a, false) + "]");
  auto m = NewManager();
  ASSERT_TRUE(m->LoadTransfers().ok());
  auto t = *m->GetTransfer("1");
  // Every increment saves. Whatever order the saves run in, the one that
  // writes last must hold every count made before it.
  constexpr int kThreads = 4, kEach = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) t->IncrementDownloads();
    });
  for (auto& th : threads) th.join();
  auto saved = DecodeTransfers(testing::TempDir::Read(Settings().TransfersFile));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].Downloads, kThreads * kEach);
  EXPECT_EQ(log.Count({"failed to save transfers"}), 0u);
}

TEST(ValidateFile, RefusesMissingEmptyAndNonRegularFiles) {
  testing::TempDir dir;
  auto ok = validateFile(dir.Write("f.bin", "xyz"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Name, "f.bin");
  EXPECT_EQ(ok->Size, 3);
  EXPECT_EQ(validateFile(dir.Write("e", "")).error().text(), "file is empty");
  EXPECT_EQ(validateFile(dir / "nope").error().text(),
            "file not accessible: stat " + dir / "nope" + ": no such file or directory");
  EXPECT_TRUE(validateFile(dir.path()).error().text().starts_with("file not accessible: "));

  // A name that is not UTF-8 could not be stored unchanged in the transfers file.
  std::string latin1 = dir.Write("caf\xe9.txt", "xyz");
  std::string ff = dir.Write("a\xff.bin", "xyz");
  for (const auto& p : {latin1, ff}) {
    ASSERT_TRUE(std::filesystem::exists(p));
    auto r = validateFile(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "file not accessible: " + p + " is not valid UTF-8");
  }
  auto utf8 = validateFile(dir.Write("caf\xc3\xa9 \xf0\x9f\xa6\xa6.txt", "xyz"));
  ASSERT_TRUE(utf8.ok()) << utf8.error().text();
  EXPECT_EQ(utf8->Name, "caf\xc3\xa9 \xf0\x9f\xa6\xa6.txt");
}

}  // namespace
}  // namespace ottersend::host
