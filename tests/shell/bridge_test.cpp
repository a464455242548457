// The bridge's threads and the shell's shutdown path: short page calls are
// answered while long ones fill their threads, and calls that wait for the
// GUI thread are released once its loop has ended, so the exit never hangs.
#include <QApplication>
#include <QElapsedTimer>
#include <QFuture>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "net/http_client.h"
#include "host/settings.h"
#include "shell/bridge.h"
#include "shell/qt_shell.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/stub_server.h"
#include "support/temp_dir.h"

namespace ottersend::shell {
namespace {

using testing::StubServer;

// Whether the future finishes within a generous bound (it would never, were
// the call starved or stuck).
bool Finishes(const QFuture<QJsonObject>& f) {
  QElapsedTimer t;
  t.start();
  while (!f.isFinished()) {
    if (t.elapsed() > 10000) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A shell whose message dialogs stay open until released, like a user who
// takes their time.
class SlowDialogShell : public testing::FakeShell {
 public:
  Status InfoDialog(const std::string& title, const std::string& message) override {
    std::unique_lock lk(mu);
    dialogs.push_back(title + ": " + message);
    released_.wait(lk, [this] { return release_; });
    return Ok();
  }
  void Release() {
    {
      std::lock_guard lk(mu);
      release_ = true;
    }
    released_.notify_all();
  }
  size_t OpenDialogs() {
    std::lock_guard lk(mu);
    return dialogs.size();
  }

 private:
  std::condition_variable released_;
  bool release_ = false;  // guarded by mu
};

app::AppConfig Config(const testing::TempDir& dir, const std::string& server) {
  app::AppConfig config = app::AppConfig::Defaults();
  config.developerMarker = dir / "no-marker";
  config.configDir = dir / "config";
  config.serverURL = server;
  config.startupTask = false;
  return config;
}

TEST(Bridge, ShortCallsAreAnsweredWhileLongCallsFillTheirThreads) {
  testing::TempDir dir;
  testing::LogCapture log;
  host::Settings() = host::settingsT{};
  SlowDialogShell shell;
  net::CurlHttpClient http;
  app::App application(shell, log.logger(), Config(dir, "http://127.0.0.1:9"), http, nullptr);
  Bridge bridge(application, log.logger());

  // Twelve adds of nothing, each answered with a message dialog.
  for (int i = 0; i < 12; ++i) bridge.StartLong([&] { application.handleNewTransfer(""); });
  std::atomic<int> drops = 0;
  for (int i = 0; i < 4; ++i) bridge.StartLong([&] { ++drops; });
  QElapsedTimer t;
  t.start();
  while (shell.OpenDialogs() < 8 && t.elapsed() < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(shell.OpenDialogs(), 8u) << "every long-call thread holds an open dialog";

  for (auto f : {bridge.GetVersionInfo(), bridge.GetAllTransfers(), bridge.GetQRCode("https://h.example/dl/a"),
                 bridge.IsProduction(), bridge.GetNewTransfer()}) {
    ASSERT_TRUE(Finishes(f));
    EXPECT_TRUE(f.result()["ok"].toBool());
  }
  EXPECT_EQ(drops, 0) << "queued behind the open dialogs";

  shell.Release();
  bridge.WaitForCalls();
  EXPECT_EQ(drops, 4);
  EXPECT_EQ(shell.OpenDialogs(), 12u);
  host::Settings() = host::settingsT{};
}

// What main does once the window's loop has ended, while a file dialog and a
// drop's message dialog wait for the GUI thread (which runs no loop now): the
// shell fails them, the App's shutdown waits for them, and neither dialog is
// shown later.
TEST(Bridge, ShutdownReleasesCallsWaitingForTheGuiThread) {
  testing::TempDir dir;
  testing::LogCapture log;
  host::Settings() = host::settingsT{};
  StubServer server([](const httplib::Request&) { return StubServer::Reply{202, ""}; });
  QtShell desktop;
  net::CurlHttpClient http;
  app::App application(desktop, log.logger(), Config(dir, server.url()), http, nullptr);
  ScopePtr scope = Scope::Root();
  Bridge bridge(application, log.logger());
  desktop.Attach(&bridge, nullptr);
  application.startup(scope);

  QFuture<QJsonObject> selecting = bridge.OpenFileSelector();
  bridge.StartLong([&] { application.onFileDrop(1, 2, {dir / "missing.txt"}); });
  QElapsedTimer t;
  t.start();
  while (log.Count({"File dropped", "x=1"}) == 0 && t.elapsed() < 10000)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Most likely both calls wait for the GUI thread by now; either way each
  // must end without it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto start = std::chrono::steady_clock::now();
  desktop.Close();
  application.shutdown(scope);
  bridge.WaitForCalls();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(selecting.isFinished());
  EXPECT_EQ(log.Count({"ERROR", "Failed to open file selector", "the window is closed"}), 1u);
  EXPECT_EQ(log.Count({"Failed to show message dialog", "the window is closed"}) +
                log.Count({"WARN", "add flow ended by shutdown"}),
            1u);

  // The hops left in the queue run now and find the shell closed.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  host::Settings() = host::settingsT{};
}

}  // namespace
}  // namespace ottersend::shell
