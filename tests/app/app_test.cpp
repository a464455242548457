/*
 * Drives App from start-up to shutdown with a fake shell in place of the desktop and a local stub
 * server in place of the signaling service. The AppTest fixture gives each test a temporary
 * directory, a log capture and a configuration; a test adjusts these, calls Start, acts through
 * App or the shell's callbacks, and then checks what was shown, logged, posted or written to disk.
 * Configuration must be set before Start. The settings are process-wide, so the fixture resets
 * them around each test.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/files.h"
#include "build_config.h"
#include "host/settings.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/stub_server.h"
#include "support/temp_dir.h"

namespace ottersend::app {
namespace {

using host::Settings;
using testing::StubServer;

// Waits (up to a generous bound) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  // A steady clock keeps the bound right when the system time changes. The condition is tested
  // before the deadline, so it gets at least one try.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Shared setup for the tests: SetUp prepares config, Start builds and starts the app, and TearDown
// ends it.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Settings() = host::settingsT{};
    config = AppConfig::Defaults();
    // This file is never created, so the app runs in production mode unless a test names another
    // marker.
    config.developerMarker = dir / "no-marker";
    config.configDir = dir.path();
    config.serverURL = server.url();
    config.versionDateString = "2025-04-07T00:00:00Z";
    // Keeps the update check out of the tests; the shutdown test turns it on.
    config.startupTask = false;
  }
  void TearDown() override {
    // The app goes before the settings are reset, so no live app sees them change.
    app.reset();
    host::Settings() = host::settingsT{};
  }

  App& Start() {
    // The new App is built before the assignment destroys an older one, so tests that start
    // several times call app.reset() first.
    app = std::make_unique<App>(shell, log.logger(), config, http, nullptr);
    app->startup(root);
    return *app;
  }
  // Types of the messages posted to /sender, in the order of the recorded requests. A body that
  // does not decode has no value to dereference here, so it must be a valid message.
  std::vector<std::string> SenderTypes() {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path == "/sender") out.push_back(types::DecodeSignalingMessage(r.body)->Type);
    return out;
  }

  // Members are destroyed in reverse order: app, declared last, goes before the shell, log and
  // http client it was given.
  testing::TempDir dir;
  testing::FakeShell shell;
  testing::LogCapture log;
  // Accepts each request with 202 until a test sets its own script.
  StubServer server{[](const httplib::Request&) { return StubServer::Reply{202, ""}; }};
  net::CurlHttpClient http;
  ScopePtr root = Scope::Root();
  AppConfig config;
  std::unique_ptr<App> app;
};

TEST_F(AppTest, FirstStartRunsOnDefaultsAndShutdownWritesBothFiles) {
  Start();
  // The directory starts empty, so the missing settings file is logged as an error while start-up
  // carries on with defaults.
  EXPECT_EQ(log.Count({"ERROR", "failed to load settings", "failed to read settings file"}), 1u);
  EXPECT_EQ(log.Count({"INFO", "Ottersend", "version=0.1.0", "date=2025-04-07T00:00:00Z"}), 1u);
  EXPECT_EQ(log.Count({"INFO", "transfers active", "count=0"}), 1u);
  // The new host ID is random and saved at once, not only at shutdown.
  auto early = host::DecodeSettings(testing::TempDir::Read(dir / "settings.json"));
  ASSERT_TRUE(early.ok());
  EXPECT_TRUE(std::regex_match(early->HostID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << early->HostID;
  EXPECT_FALSE(app->beforeClose(root)) << "answer No lets the window close";
  app->shutdown(root);
  // With nothing shared, the file still holds an empty JSON array.
  EXPECT_EQ(testing::TempDir::Read(dir / "transfers.json"), "[]");
  auto saved = host::DecodeSettings(testing::TempDir::Read(dir / "settings.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->HostID, early->HostID);
  EXPECT_EQ(saved->HostVersion, "2025-04-07T00:00:00Z");
  EXPECT_EQ(log.Count({"transfers saved successfully"}), 1u);
  EXPECT_EQ(log.Count({"Shutdown complete"}), 1u);
  // The single question comes from beforeClose; shutdown itself asks nothing.
  EXPECT_EQ(shell.questions.size(), 1u);
  EXPECT_EQ(shell.questions[0],
            "Keep Ottersend running: Closing Ottersend means you will not be sharing files anymore.\n\n"
            "Do you want to keep sharing files?");
}

// On a German desktop the app asks, answers and tells in German: the close
// question with its buttons, what adding a file has to say, notifications.
TEST_F(AppTest, DialogsAndNotificationsSpeakTheDesktopsLanguage) {
  shell.language = "de-DE";
  const std::string file = dir.Write("a.txt", "hello");
  Start();
  shell.answer = std::string("Ja");
  EXPECT_TRUE(app->beforeClose(root)) << "answer Ja keeps the app running";
  EXPECT_EQ(shell.questions.back(),
            "Ottersend weiter ausführen: Wenn Sie Ottersend schließen, geben Sie keine Dateien mehr frei.\n\n"
            "Möchten Sie weiter Dateien freigeben?");
  shell.answer = std::string("Nein");
  EXPECT_FALSE(app->beforeClose(root));
  app->handleNewTransfer(file);
  app->handleNewTransfer(file);
  // The file was added twice, yet there is one dialog: the first add succeeds silently and only
  // the repeat is reported.
  EXPECT_EQ(shell.dialogs, std::vector<std::string>{"Datei ausgewählt: Diese Datei wird bereits freigegeben"});
  std::string id = app->GetAllTransfers()[0]["ID"];
  // Reports the end of a download straight to the manager, so no receiver or connection is needed.
  app->manager()->OnTransferEnd(id, host::DownloadEnd::kFinished);
  EXPECT_EQ(shell.notifications, std::vector<std::string>{"Download abgeschlossen: Jemand hat a.txt heruntergeladen."});
  app->OpenFileSelector();
  EXPECT_EQ(shell.fileDialogTitles, std::vector<std::string>{"Datei auswählen"});
}

// Stored settings give way to the command line and build values at start, except the host ID,
// which must survive.
TEST_F(AppTest, BuildValuesOverrideTheStoredOnes) {
  dir.Write("settings.json", R"({"HostID":"keep","HostVersion":"old","SignalingServerURL":"http://x",
                                 "WebRTCLogging":true,"IsProduction":false,"PollingPeriod":7})");
  // The fixture's fixed service address has to go, or the Localhost choice would not be seen.
  config.serverURL.reset();
  config.commandLine.Localhost = true;
  config.versionDateString = "not a date";
  Start();
  EXPECT_EQ(Settings().HostID, "keep");
  // The version text is stored as given even though it does not parse; the parsed date stays zero,
  // which is printed below as January 1, 0001.
  EXPECT_EQ(Settings().HostVersion, "not a date");
  EXPECT_EQ(Settings().SignalingServerURL, "http://127.0.0.1:8080");
  EXPECT_FALSE(Settings().WebRTCLogging);
  EXPECT_TRUE(Settings().IsProduction) << "no marker file";
  EXPECT_TRUE(app->versionDate().IsZero());
  EXPECT_EQ(log.Count({"ERROR", "Failed to parse version date", "versionDateString=\"not a date\""}), 1u);
  EXPECT_EQ(app->GetVersionInfo().dump(), R"({"version":"1.0.0","buildDate":"January 1, 0001"})");
}

// Developer mode, which keeps its files in the working directory, needs the marker file and a
// known executable path outside Applications. Production uses the user's configuration directory
// and falls back to the working directory when there is none.
TEST_F(AppTest, ModeAndSettingsDirectory) {
  struct Case {
    const char* name;
    bool marker;
    std::optional<std::string> exe;
    bool configDirFails;
    bool production;
    bool inWorkingDir;
  };
  std::vector<Case> cases = {
      {"developer machine", true, "/usr/bin/ottersend", false, false, true},
      {"installed in Applications", true, "/Applications/Ottersend.app/x", false, true, false},
      {"no executable path", true, std::nullopt, false, true, false},
      {"no marker", false, "/usr/bin/ottersend", false, true, false},
      {"no config dir in production", false, "/usr/bin/ottersend", true, true, true},
  };
  // The working directory belongs to the whole process, so it is saved here and restored after
  // each case.
  auto cwd = std::filesystem::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir work;
    std::filesystem::current_path(work.path());
    host::Settings() = host::settingsT{};
    // Without a fixed directory the app has to ask userConfigDir below.
    config.configDir.reset();
    // Write creates the marker and returns its path. It stays on disk for later cases, so the case
    // without a marker looks for a different name.
    config.developerMarker = c.marker ? dir.Write("marker", "") : dir / "absent";
    config.executablePath = [&] { return c.exe; };
    config.userConfigDir = [&]() -> Result<std::string> {
      if (c.configDirFails) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
      return work / "config/ottersend";
    };
    Start();
    EXPECT_EQ(Settings().IsProduction, c.production);
    // A bare file name is relative and so lands in the case's own working directory.
    EXPECT_EQ(app->settingsFile(), c.inWorkingDir ? "settings.json" : work / "config/ottersend/settings.json");
    EXPECT_EQ(Settings().TransfersFile, c.inWorkingDir ? "transfers.json" : work / "config/ottersend/transfers.json");
    EXPECT_EQ(log.Count({"Failed to get user config dir"}), c.configDirFails ? 1u : 0u);
    // Ended within the pass, while the case and the temporary directory captured by reference in
    // the lambdas still exist.
    app.reset();
    // Leaves the temporary directory before work is destroyed at the end of the pass.
    std::filesystem::current_path(cwd);
    // An empty capture lets the next case count its log lines from zero. The app that was given
    // the old logger is already gone.
    log = {};
  }
}

TEST_F(AppTest, BeforeCloseKeepsWindowOnlyOnYes) {
  Start();
  shell.answer = std::string("Yes");
  EXPECT_TRUE(app->beforeClose(root));
  // A failed question counts as no: the window may close and the error is logged, so a broken
  // dialog cannot keep the app open.
  shell.answer = Error("no display");
  EXPECT_FALSE(app->beforeClose(root));
  EXPECT_EQ(log.Count({"ERROR", "beforeClose() error", "error=\"no display\""}), 1u);
}

// Follows the add flow through a good drop, a duplicate, an empty file, blank input and the file
// dialog. The dialog counts build on each other, so the order of the steps matters.
TEST_F(AppTest, DropSharesFirstTrimmedPathAndAddFlowMessages) {
  std::string file = dir.Write("docs/report.pdf", "content");
  std::string empty = dir.Write("docs/empty.txt", "");
  Start();
  ASSERT_TRUE(shell.drop);
  // The first path is wrapped in blanks to show the trimming. The second is a real file that could
  // be shared, so a count of 1 proves that it was passed over.
  shell.drop(10, 20, {"  " + file + "\t", dir.Write("other.txt", "x"), "third"});
  ASSERT_EQ(shell.EventCount("file-selected"), 1u);
  EXPECT_EQ(shell.events.back().data, Json(file));
  EXPECT_EQ(log.Count({"INFO", "File dropped", "x=10", "y=20"}), 1u);
  Json t = app->GetNewTransfer();
  ASSERT_TRUE(t.is_object());
  EXPECT_EQ(t["FilePath"], file);
  EXPECT_EQ(t["URL"], server.url() + "/dl/" + t["ID"].get<std::string>());
  EXPECT_EQ(app->manager()->Count(), 1u) << "only the first dropped path is shared";
  // One successful add posts a single control message.
  EXPECT_EQ(SenderTypes(), std::vector<std::string>{"control"});

  shell.drop(0, 0, {file});
  EXPECT_EQ(shell.dialogs.back(), "File Selected: This file is aready being shared");
  // After a refused add there is no new transfer to hand out, although the earlier one is still
  // shared.
  EXPECT_TRUE(app->GetNewTransfer().is_null());

  shell.drop(0, 0, {empty});
  EXPECT_EQ(shell.dialogs.back(), "File Selected: Failed to create the transfer, please report this problem (failed to "
                                  "validate file `" + empty + "`: file is empty)");
  // Neither a blank path nor an empty list opens a dialog. The direct call with an empty path
  // does, which makes the third: duplicate, empty file, nothing selected.
  shell.drop(0, 0, {"   "});
  shell.drop(0, 0, {});
  app->handleNewTransfer("");
  EXPECT_EQ(shell.dialogs.back(), "File Selected: No file selected");
  EXPECT_EQ(shell.dialogs.size(), 3u) << "a blank drop does nothing";

  // A blank choice stands for a cancelled dialog.
  shell.chosenFile = std::string("  ");
  app->OpenFileSelector();
  EXPECT_EQ(shell.fileDialogTitles, std::vector<std::string>{"Select File"});
  EXPECT_EQ(shell.dialogs.size(), 3u) << "a cancelled dialog does nothing";

  // A second request while the dialog is open opens no second dialog.
  std::promise<void> opened, close;
  // The hook holds the first dialog open: it signals that the dialog is up, then blocks until
  // close is set. share() turns the move-only future into one that can be copied with the lambda.
  shell.whileFileDialogOpen = [&, f = close.get_future().share()] {
    opened.set_value();
    f.wait();
  };
  std::thread first([&] { app->OpenFileSelector(); });
  // Without this wait the second request could run before the first dialog is open.
  opened.get_future().wait();
  shell.whileFileDialogOpen = nullptr;
  app->OpenFileSelector();
  close.set_value();
  first.join();
  // One title comes from the cancelled dialog above and one from the blocked dialog; the request
  // made in between added none.
  EXPECT_EQ(shell.fileDialogTitles.size(), 2u);
  app->OpenFileSelector();
  EXPECT_EQ(shell.fileDialogTitles.size(), 3u) << "once closed, the dialog opens again";
}

// The service is chosen at every start: the command line, then
// OTTERSEND_SERVER, then the address saved from the Support view, then the
// build's.
TEST_F(AppTest, ServiceChoiceAndTheSavedAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> server;  // --server
    bool localhost;                     // -l
    std::optional<std::string> env;     // OTTERSEND_SERVER
    std::optional<std::string> saved;   // service.json
    std::string url, source;
  };
  const std::string local = build::kLocalURL, built = build::kProductionURL;
  // Each row sets a source together with lower ranking ones, so the expected address shows which
  // source wins. An empty variable counts as unset, and the trailing slash of an environment
  // address is removed.
  for (const Case& c : std::vector<Case>{
           {"command line first", "https://cl.example", true, "https://env.example", "https://saved.example",
            "https://cl.example", "command line"},
           {"-l before the environment", std::nullopt, true, "https://env.example", std::nullopt, local,
            "command line"},
           {"environment before saved", std::nullopt, false, "https://env.example/", "https://saved.example",
            "https://env.example", "environment"},
           {"a bad environment value is ignored", std::nullopt, false, "env.example", "https://saved.example",
            "https://saved.example", "saved"},
           {"saved", std::nullopt, false, "", "https://saved.example", "https://saved.example", "saved"},
           {"built in", std::nullopt, false, std::nullopt, std::nullopt, built, "built in"},
       }) {
    SCOPED_TRACE(c.name);
    // Ends the previous case's app before its configuration is replaced.
    app.reset();
    config.serverURL.reset();
    config.commandLine = CommandLine{};
    config.commandLine.Server = c.server;
    config.commandLine.Localhost = c.localhost;
    config.environment = [&](const std::string& name) {
      return name == "OTTERSEND_SERVER" ? c.env : std::nullopt;
    };
    // Otherwise an address saved for one case would still be found by the next.
    std::filesystem::remove(dir / "service.json");
    if (c.saved) dir.Write("service.json", R"({"url": ")" + *c.saved + R"("})");
    Start();
    Json got = app->GetServiceAddress();
    EXPECT_EQ(got["url"], c.url);
    EXPECT_EQ(got["source"], c.source);
    // The saved address is reported even when another source is in use.
    EXPECT_EQ(got["saved"], c.saved.value_or(""));
    EXPECT_EQ(Settings().SignalingServerURL, c.url);
    // The log is not cleared between cases and two of them end on the same saved address, so the
    // count may exceed 1.
    EXPECT_GE(log.Count({"INFO", "signaling service", "url=" + c.url, c.source}), 1u);
  }
  // Over all cases only the value without a scheme is an error; the empty one passes silently.
  EXPECT_EQ(log.Count({"ERROR", "ignoring the service address of the environment", "variable=OTTERSEND_SERVER"}), 1u);
  EXPECT_EQ(app->SaveServiceAddress("ftp://x").error().text(),
            "not a service address: ftp://x (it needs https://)");
  // Surrounding blanks and the trailing slash are removed before saving.
  ASSERT_TRUE(app->SaveServiceAddress(" https://mine.example/ ").ok());
  EXPECT_EQ(app->GetServiceAddress()["saved"], "https://mine.example");
  // The last case runs on the built-in address, and saving does not change the address of a
  // running app.
  EXPECT_EQ(app->GetServiceAddress()["url"], build::kProductionURL) << "in use from the next start";
}

TEST_F(AppTest, TheListSaysWhenAFileIsMissing) {
  std::string file = dir.Write("a.txt", "a");
  Start();
  app->handleNewTransfer(file);
  EXPECT_EQ(app->GetAllTransfers()[0]["FileMissing"], false);
  std::filesystem::remove(file);
  // The file is looked up again for each listing: nothing but the deletion happened between the
  // two calls.
  EXPECT_EQ(app->GetAllTransfers()[0]["FileMissing"], true);
}

TEST_F(AppTest, RefusedRegistrationIsReported) {
  // The service answers each request with a conflict, so registering the transfer fails.
  server.SetScript([](const httplib::Request&) { return StubServer::Reply{409, "", "Conflict"}; });
  Start();
  app->handleNewTransfer(dir.Write("a.txt", "a"));
  EXPECT_EQ(shell.dialogs.back(),
            "File Selected: Failed to create the transfer, please report this problem (failed to send transfer init "
            "message: conflict: 409 Conflict)");
  // A transfer that the service refuses does not stay in the manager.
  EXPECT_EQ(app->manager()->Count(), 0u);
}

TEST_F(AppTest, TransferCallbacksCountDownloadsAndTellThePage) {
  std::string file = dir.Write("a.txt", "a");
  Start();
  app->handleNewTransfer(file);
  std::string id = app->GetNewTransfer()["ID"];
  // The status follows the share's state (engine tests); the callbacks count
  // and tell the page.
  Json status = app->GetAllTransfers()[0]["DownloadStatus"];
  app->manager()->OnTransferStart(id);
  app->manager()->OnTransferEnd(id, host::DownloadEnd::kFinished);
  EXPECT_EQ(app->GetAllTransfers()[0]["DownloadStatus"], status);
  EXPECT_EQ(app->GetAllTransfers()[0]["Downloads"], 1);
  // The count is on disk right after the download ends, without waiting for shutdown.
  EXPECT_NE(testing::TempDir::Read(dir / "transfers.json").find("\"downloads\": 1"), std::string::npos);
  EXPECT_EQ(shell.EventCount("transfers-changed"), 2u);
  // Only a finished download counts; each end is told as it was.
  app->manager()->OnTransferEnd(id, host::DownloadEnd::kStopped);
  app->manager()->OnTransferEnd(id, host::DownloadEnd::kDamaged);
  // Still 1 after the stopped and the damaged download.
  EXPECT_EQ(app->GetAllTransfers()[0]["Downloads"], 1);
  EXPECT_EQ(shell.notifications, (std::vector<std::string>{
                                     "Download finished: Someone downloaded a.txt.",
                                     "Download stopped: A download of a.txt ended before the file was complete.",
                                     "Download damaged: A download of a.txt arrived damaged; the receiver's "
                                     "browser did not keep it.",
                                 }));
  // An unknown ID is logged and otherwise leaves the test running, so a late report for a deleted
  // transfer does no harm here.
  app->manager()->OnTransferEnd("nope", host::DownloadEnd::kFinished);
  EXPECT_EQ(log.Count({"ERROR", "Transfer not found", "transferID=nope"}), 1u);
}

TEST_F(AppTest, GetAllTransfersSortsByExpiryAndShortensPaths) {
  std::string a = dir.Write("a.txt", "a"), b = dir.Write("b.txt", "b"), c = dir.Write("c.txt", "c");
  // Builds one stored transfer as JSON text, varying only the ID, path and expiry.
  auto element = [](const std::string& id, const std::string& path, const std::string& timeout) {
    return R"({"id":")" + id + R"(","filePath":")" + path + R"(","fileName":"n","fileSize":1,"isEnabled":false,
              "timeOutUTC":")" + timeout + R"(","url":"u"})";
  };
  // Stored as early, late, mid, so neither file order nor its reverse matches the expected
  // latest-first list. The late path starts with two slashes, and the early expiry has a fraction.
  dir.Write("transfers.json", "[" + element("early", a, "2030-01-01T00:00:00.9Z") + "," +
                                  element("late", "/" + b, "2030-01-03T00:00:00Z") + "," +
                                  element("mid", c, "2030-01-02T00:00:00Z") + "]");
  Start();
  Json list = app->GetAllTransfers();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["ID"], "late");
  EXPECT_EQ(list[1]["ID"], "mid");
  EXPECT_EQ(list[2]["ID"], "early");
  EXPECT_EQ(list[0]["FilePath"], b) << "one of two leading slashes is removed";
  // A path with a single leading slash loses it as well, since exactly one is removed.
  EXPECT_EQ(list[2]["FilePath"], a.substr(1));
  // The fraction .9 is cut off, not rounded up to the next second.
  EXPECT_EQ(list[2]["TimeOutUTC"], "2030-01-01T00:00:00Z") << "whole seconds";
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  // The comparison includes the order of the keys, so a new or moved field must be entered here in
  // its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "FilePath", "FileName", "FileSize", "TimeOutUTC", "DownloadStatus",
                                            "Downloads", "URL", "IsEnabled", "PreparedBytes", "Running", "WaitingToResume", "FileMissing"}));
  app->DeleteTransfer("mid");
  EXPECT_EQ(app->GetAllTransfers().size(), 2u);
}

// Shutdown while everything is busy: the update check and every message wait
// on a service that never answers, a send (like a receiver's download) runs
// until its context ends and then reports the end, and a drop's add flow
// hashes a large file. The app ends the lot within 2 s, counts the finished
// download, and calls the shell no more once shutdown has returned (the
// shell goes first, as the window does).
TEST_F(AppTest, ShutdownWithWorkInFlightEndsWithinTwoSeconds) {
  // Written by the test and read in the server's handler, hence atomic.
  std::atomic<bool> serviceHangs = false;
  server.SetScript([&](const httplib::Request& req) {
    StubServer::Reply r{202, ""};
    // The update check hangs from the start, but other messages hang only once the flag is set;
    // otherwise small.txt could never be registered.
    r.hang = serviceHangs || req.path == "/appversion";
    return r;
  });
  std::string small = dir.Write("small.txt", "abc");
  std::string large = dir / "large.bin";
  // Sets the size to 128 MiB without writing the content, which gives the add flow enough to hash
  // that shutdown catches it at work.
  std::filesystem::resize_file(dir.Write("large.bin", ""), 128u << 20);
  config.startupTask = true;
  // A shell of its own, not the fixture's, so that it can be destroyed before the app. For the
  // same reason the app is built here instead of through Start.
  auto dyingShell = std::make_unique<testing::FakeShell>();
  app = std::make_unique<App>(*dyingShell, log.logger(), config, http, nullptr);
  app->startup(root);
  app->handleNewTransfer(small);
  std::string id = app->GetNewTransfer()["ID"];
  serviceHangs = true;

  // A send as the engine runs one: on the manager's tasks, under the
  // manager context, reporting its start and its end.
  host::TransferManager* manager = app->manager();
  // A child scope ends with the manager's context, which is what releases the waiting send at
  // shutdown.
  ScopePtr sending = manager->Ctx->Child();
  // The captures are copies because the task outlives this statement.
  manager->tasks().Spawn([manager, sending, id] {
    manager->OnTransferStart(id);
    sending->Wait();
    manager->OnTransferEnd(id, host::DownloadEnd::kFinished);
  });
  // The drop runs on its own thread, since the test must go on to call shutdown while the add flow
  // is busy. The handler is copied, so the thread does not reach into the shell for it.
  std::thread dropping([&, drop = dyingShell->drop] { drop(0, 0, {large}); });
  // The three waits make sure that the send, the drop and the update check are under way; without
  // them shutdown might find nothing to end.
  ASSERT_TRUE(Eventually([&] { return dyingShell->EventCount("transfers-changed") == 1; }));
  ASSERT_TRUE(Eventually([&] { return log.Count({"File dropped"}) == 1; }));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : server.requests())
      if (r.path == "/appversion") return true;
    return false;
  }));

  auto start = std::chrono::steady_clock::now();
  app->shutdown(root);
  // Joining inside the measured time makes the interrupted add flow count towards the limit too.
  dropping.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2));

  // Read now, because the shell is destroyed a few lines below.
  size_t changes = dyingShell->EventCount("transfers-changed");
  EXPECT_EQ(changes, 2u) << "the send's end reached the page before shutdown returned";
  EXPECT_TRUE(dyingShell->dialogs.empty()) << "no dialog at shutdown";
  // With the shell gone first, a call to it from the app's destructor would touch freed memory and
  // could show up as a crash.
  dyingShell.reset();
  app.reset();

  std::string saved = testing::TempDir::Read(dir / "transfers.json");
  // The finished download was reported during shutdown, so its count shows that the file was saved
  // after the send had ended.
  EXPECT_NE(saved.find("\"downloads\": 1"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("large.bin"), std::string::npos) << "the interrupted add flow registered nothing";
  // The hanging check ends by cancellation, not by an answer.
  EXPECT_EQ(log.Count({"ERROR", "Failed to check for updates", "context canceled"}), 1u);
  EXPECT_EQ(log.Count({"WARN", "add flow ended by shutdown", "large.bin"}), 1u);
  EXPECT_EQ(log.Count({"Shutdown complete"}), 1u);
}

TEST_F(AppTest, NoTransfersListsEmptyArray) {
  // startup is never called on this App, so both getters must cope without it: the list is an
  // empty array rather than null, and the new transfer is null.
  App idle(shell, log.logger(), config, http, nullptr);
  EXPECT_EQ(idle.GetAllTransfers().dump(), "[]") << "before start-up too";
  EXPECT_TRUE(idle.GetNewTransfer().is_null());
}

}  // namespace
}  // namespace ottersend::app
