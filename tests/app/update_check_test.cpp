/*
 * Drives App's update check, link opening and sharing against a local stub server and a fake
 * shell, and checks QR code images on their own. A test adjusts the fixture's config, calls Start
 * to build and start an App from it, and sets the server's reply with Answer before
 * CheckForUpdates fetches it. Outcomes are read from the App, the shell's recorded events and
 * opened links, and the captured log. Host settings are global to the process, so the fixture
 * resets them around each test.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/platform.h"
#include "app/qr_code.h"
#include "host/settings.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/stub_server.h"
#include "support/temp_dir.h"

namespace ottersend::app {
namespace {

using testing::StubServer;

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Settings() = host::settingsT{};
    config = AppConfig::Defaults();
    // Tests that want test mode point this at an existing file before they call Start.
    config.developerMarker = dir / "no-marker";  // production mode: the hour counts
    config.configDir = dir.path();
    config.serverURL = server.url();
    config.versionDateString = "2025-04-07T12:00:00Z";
    config.startupTask = false;
    // The clock reads the fixture's field at each call, so a test moves time forward just by
    // assigning to now.
    config.clock = [this] { return now; };
  }
  void TearDown() override {
    // The App goes first, so its shutdown still sees the settings it ran with.
    app.reset();
    host::Settings() = host::settingsT{};
  }
  App& Start() {
    // The new App is constructed before the assignment destroys the old one, so for a moment both
    // exist when Start is called again without a reset.
    app = std::make_unique<App>(shell, log.logger(), config, http, nullptr);
    app->startup(root);
    return *app;
  }
  void Answer(int status, std::string body) {
    // Status and body are captured by copy because the script runs on later requests, after this
    // call has returned.
    server.SetScript([=](const httplib::Request&) { return StubServer::Reply{status, body}; });
  }
  // The values are pasted into the JSON without escaping, so they must hold no quotes or
  // backslashes.
  static std::string Record(const std::string& date, const std::string& url = "https://x.example/dl") {
    return R"({"appVersion":"2.0.0","appReleaseDate":")" + date + R"(","appDownloadURL":")" + url +
           R"(","appTextURL":"https://x.example/notes"})";
  }
  size_t Requests() {
    size_t n = 0;
    // Other paths are left out, so requests made for another purpose cannot disturb the count. The
    // comparison adds 0 or 1.
    for (const auto& r : server.requests()) n += r.path == "/appversion";
    return n;
  }

  testing::TempDir dir;
  testing::FakeShell shell;
  testing::LogCapture log;
  // Until a test calls Answer, the server replies 404 to everything.
  StubServer server{[](const httplib::Request&) { return StubServer::Reply{404, ""}; }};
  net::CurlHttpClient http;
  ScopePtr root = Scope::Root();
  AppConfig config;
  Time now = *Time::Parse("2026-01-01T00:00:00Z");
  // Declared last and so destroyed first, while the shell, log and HTTP client handed to it still
  // exist.
  std::unique_ptr<App> app;
};

TEST_F(UpdateCheckTest, ComparesReleaseDateWithVersionDate) {
  struct Case {
    std::string body;
    bool newer;
  };
  // Measured against the version date 2025-04-07T12:00:00Z: the same instant is not newer, even
  // written as 14:00 at +02:00, while one nanosecond more is. The last row shows that keys match
  // in any case and that unknown ones are ignored.
  std::vector<Case> cases = {
      {Record("2025-04-07T12:00:00Z"), false},
      {Record("2025-04-07T12:00:01Z"), true},
      {Record("2025-04-07T14:00:00+02:00"), false},
      {Record("2025-04-07T12:00:00.000000001Z"), true},
      {R"({"APPRELEASEDATE":"2030-01-01T00:00:00Z","AppDownloadUrl":"https://mixed.example","extra":1})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each row gets fresh settings, an empty event list and a new App, so an update found by the
    // previous row cannot leak into this one.
    host::Settings() = host::settingsT{};
    shell.events.clear();
    config.developerMarker = dir.Write("marker", "");  // test mode: no throttle
    Start();
    Answer(200, c.body);
    ASSERT_TRUE(app->CheckForUpdates().ok());
    EXPECT_EQ(app->IsUpdateAvailable(), c.newer);
    EXPECT_EQ(shell.EventCount("update-available"), c.newer ? 1u : 0u);
  }
  // The App left from the loop is that of the last row. Fields its answer lacked appear as empty
  // strings, and the extra key is gone.
  EXPECT_EQ(app->GetUpdateURL(), "https://mixed.example");
  EXPECT_EQ(shell.events.back().data->dump(),
            R"({"appVersion":"","appReleaseDate":"2030-01-01T00:00:00Z","appDownloadURL":"https://mixed.example","appTextURL":""})");
  EXPECT_EQ(app->GetUpdateRecord(), *shell.events.back().data) << "kept for a page that listens later";
}

TEST_F(UpdateCheckTest, ZeroVersionDateMakesEveryReleaseNewer) {
  // An unreadable version date counts as the zero time, 0001-01-01, so even a release from the
  // year 2 is newer.
  config.versionDateString = "broken";
  Start();
  Answer(200, Record("0002-01-01T00:00:00Z"));
  ASSERT_TRUE(app->CheckForUpdates().ok());
  EXPECT_TRUE(app->IsUpdateAvailable());
}

TEST_F(UpdateCheckTest, ProductionChecksAtMostHourlyEvenAfterAFailure) {
  Start();
  ASSERT_TRUE(host::Settings().IsProduction);
  // Keeps the stub server's working address, which is put back after the failing check.
  auto unreachable = server.url();
  // Changed after Start, since the check reads the address from the settings at the time it runs.
  host::Settings().SignalingServerURL = "http://127.0.0.1:9";
  auto st = app->CheckForUpdates();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().text().starts_with("failed to check for updates: ")) << st.error().text();
  EXPECT_EQ(log.Count({"DEBUG", "Checking for updates", "url=http://127.0.0.1:9/appversion", "GET() err="}), 1u);
  host::Settings().SignalingServerURL = unreachable;
  Answer(200, Record("2030-01-01T00:00:00Z"));
  now = now.Add(std::chrono::minutes(59));
  // A check skipped by the hourly limit reports success, so only the request count tells it from a
  // real one.
  EXPECT_TRUE(app->CheckForUpdates().ok());
  EXPECT_EQ(Requests(), 0u) << "the failed check counts for the hour";
  // Exactly 60 minutes after the failed check the limit is over; the boundary belongs to the next
  // hour.
  now = now.Add(std::chrono::minutes(1));
  EXPECT_TRUE(app->CheckForUpdates().ok());
  EXPECT_EQ(Requests(), 1u);
  EXPECT_TRUE(app->IsUpdateAvailable());
}

TEST_F(UpdateCheckTest, BadAnswersAndAnOlderReleaseKeepWhatWasFound) {
  config.developerMarker = dir.Write("marker", "");
  Start();
  Answer(200, Record("2030-01-01T00:00:00Z", "https://first.example"));
  ASSERT_TRUE(app->CheckForUpdates().ok());
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // All rows run against the same App, so each must leave the first find in place. The 500 row
  // fails on its missing release date, not on the status, because the body is parsed all the same.
  std::vector<Case> cases = {
      {200, Record("2020-01-01T00:00:00Z", "https://older.example"), ""},
      {500, R"({"error":"boom"})", "failed to parse release date: "},
      {200, "<html>error page</html>", "failed to parse version info: "},
      {200, Record("yesterday"), "failed to parse release date: "},
      {200, "[1,2]", "failed to parse version info: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer(c.status, c.body);
    auto st = app->CheckForUpdates();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
      // The log is not cleared between rows, so a count of one also relies on each row having a
      // different error text.
      EXPECT_EQ(log.Count({"ERROR", st.error().text()}), 1u);
    }
    EXPECT_TRUE(app->IsUpdateAvailable());
    EXPECT_EQ(app->GetUpdateURL(), "https://first.example");
  }
}

TEST_F(UpdateCheckTest, OpenUpdateURLOpensOnlyWebLinks) {
  config.developerMarker = dir.Write("marker", "");
  Start();
  app->OpenUpdateURL();
  EXPECT_TRUE(shell.openedURLs.empty()) << "nothing known yet";
  Answer(200, Record("2030-01-01T00:00:00Z", "file:///etc/passwd"));
  ASSERT_TRUE(app->CheckForUpdates().ok());
  app->OpenUpdateURL();
  EXPECT_TRUE(shell.openedURLs.empty());
  // One warning after two calls: the first, made before any update was known, logs no refusal.
  EXPECT_EQ(log.Count({"WARN", "refusing to open update URL"}), 1u);
  // The date equals that of the stored record, yet the new link has to replace it.
  Answer(200, Record("2030-01-01T00:00:00Z", "https://ok.example/dl"));
  ASSERT_TRUE(app->CheckForUpdates().ok());
  app->OpenUpdateURL();
  EXPECT_EQ(shell.openedURLs, std::vector<std::string>{"https://ok.example/dl"});
}

TEST_F(UpdateCheckTest, ShareURLHandsTheURLUnchangedAsOneArgument) {
  std::vector<std::pair<std::string, std::vector<std::string>>> launched;
  config.launcher = [&](const std::string& program, const std::vector<std::string>& args) -> Status {
    launched.emplace_back(program, args);
    return Ok();
  };
  Start();
  // Quotes, semicolons and substitutions would be split or run by a command shell; as one argument
  // they must arrive byte for byte.
  const std::string url = R"(https://x.example/dl/a"b';rm -rf ~;$(id)`x` &y)";
  ASSERT_TRUE(app->ShareURL(url).ok());
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].first, "xdg-open");
  EXPECT_EQ(launched[0].second, std::vector<std::string>{url});
  // The platform is changed without a restart, so ShareURL has to ask the shell at each call.
  shell.platform = "plan9";
  EXPECT_EQ(app->ShareURL(url).error().text(), "Sharing not supported on this platform");
  config.launcher = RunAndWait;
  shell.platform = "linux";
  app.reset();
  Start();
  // A nonzero exit status becomes an error. The next line runs a program that ignores its
  // arguments, so the odd URL cannot make it fail.
  EXPECT_FALSE(RunAndWait("false", {}).ok());
  EXPECT_TRUE(RunAndWait("true", {url}).ok());
}

TEST_F(UpdateCheckTest, ShareURLOpensOnlyWebLinks) {
  std::vector<std::string> launched;
  config.launcher = [&](const std::string& program, const std::vector<std::string>& args) -> Status {
    launched.push_back(args.back());
    return Ok();
  };
  Start();
  struct Case {
    std::string url;
    bool opened;
  };
  // The scheme may be in any case, but nothing is trimmed: a leading space is enough for refusal,
  // as is a scheme with no host after it.
  std::vector<Case> cases = {
      {"https://h.example/dl/a", true},
      {"http://127.0.0.1:8080/dl/a", true},
      {"HTTPS://H.EXAMPLE/dl/a", true},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://h.example/x", false},
      {"--help", false},
      {" https://h.example/dl/a", false},
      {"https://", false},
      {"https:", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    launched.clear();
    Status st = app->ShareURL(c.url);
    EXPECT_EQ(st.ok(), c.opened);
    // For a refused URL the list must stay empty, which shows that the launcher was not called at
    // all.
    EXPECT_EQ(launched, c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    if (!c.opened) {
      EXPECT_EQ(st.error().text(), "not a web link: " + c.url);
    }
  }
  // Nine of the twelve rows are refused, with one warning each.
  EXPECT_EQ(log.Count({"WARN", "refusing to share a URL that is not a web link"}), 9u);
}

TEST(QRCode, EncodesAsPngOfTheRightSize) {
  auto png = QRCodePNG("http://127.0.0.1:8080/dl/3310633b-3cc6-4915-a270-791c99783c83");
  ASSERT_TRUE(png.ok());
  // A PNG starts with an 8-byte signature, then the IHDR chunk with the width at byte 16 and the
  // height at byte 20, so the reads below need at least 24 bytes.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Each byte is made unsigned before widening; a plain char may be signed, and 0x80 or above
  // would then fill the upper bits with ones.
  auto be32 = [](const std::string& b, size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
           uint8_t(b[at + 3]);
  };
  EXPECT_EQ(be32(*png, 16), 100u) << "width";
  EXPECT_EQ(be32(*png, 20), 100u) << "height";
  // So much text needs more modules than fit in 100 pixels at this scale, so the image has to grow
  // instead of shrinking its modules.
  auto big = QRCodePNG(std::string(1200, 'a'));
  ASSERT_TRUE(big.ok());
  EXPECT_GT(be32(*big, 16), 100u);
  EXPECT_EQ(be32(*big, 16) % 4, 0u) << "4 px per module";
  auto url = QRCodeDataURL("x");
  ASSERT_TRUE(url.ok());
  EXPECT_TRUE(url->starts_with("data:image/png;base64,iVBORw0KGgo"));
}

}  // namespace
}  // namespace ottersend::app
