// The application object: start-up and shutdown hooks, the methods the page
// calls (the bridge) and the update check. Plain C++: the desktop shell and
// the CLI drive it through the Shell interface.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/shell.h"
#include "base/cancel.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/time.h"
#include "host/http_client.h"
#include "host/rtc.h"
#include "host/signaling.h"
#include "host/transfer_manager.h"

namespace ottersend::app {

struct AppConfig {
  CommandLine commandLine;
  // Test mode when this file exists (and the executable is not in an
  // Applications folder).
  std::string developerMarker;
  std::function<std::optional<std::string>()> executablePath;
  std::function<Result<std::string>()> userConfigDir;
  // Overrides for tools and tests: settings directory and service base URL.
  std::optional<std::string> configDir;
  std::optional<std::string> serverURL;
  std::string versionDateString;
  std::function<Time()> clock = Time::Now;
  // Starts a program with arguments and waits for it (ShareURL's launcher).
  std::function<Status(const std::string&, const std::vector<std::string>&)> launcher;
  // Run the update check and "transfers-changed" in the background at start.
  bool startupTask = true;

  // The values of this build and platform.
  static AppConfig Defaults();
};

class App {
 public:
  // `shell`, `http` and `factory` outlive the App; `factory` may be null
  // (shares are then registered but not served).
  App(Shell& shell, Logger log, AppConfig config, host::HttpClient& http, host::rtc::PeerConnectionFactory* factory);
  ~App();

  // Shell hooks.
  void startup(ScopePtr scope);
  bool beforeClose(ScopePtr scope);
  void shutdown(ScopePtr scope);

  // Methods callable from the page.
  Json GetAllTransfers();
  void OpenFileSelector();
  Json GetNewTransfer();
  void DeleteTransfer(const std::string& id);
  Status ShareURL(const std::string& url);
  Status CheckForUpdates();
  bool IsUpdateAvailable();
  std::string GetUpdateURL();
  void OpenUpdateURL();
  Json GetVersionInfo();
  bool IsProduction();
  // The QR image of a text as a PNG data URL (for the share-link dialog).
  Result<std::string> GetQRCode(const std::string& text);

  // The add flow, entered by OpenFileSelector and the file-drop handler.
  void handleNewTransfer(const std::string& path);
  void onFileDrop(int x, int y, const std::vector<std::string>& paths);

  host::TransferManager* manager() { return manager_.get(); }
  const std::string& settingsFile() const { return settingsFile_; }
  Time versionDate() const { return versionDate_; }
  // Waits for the start-up task (tests, orderly exit).
  void JoinStartupTask() { tasks_.Join(); }

 private:
  void initManager();
  void closeManager();

  Shell& shell_;
  const Logger log_;
  AppConfig config_;
  host::SignalingClient signaling_;
  host::HttpClient& http_;
  host::rtc::PeerConnectionFactory* const factory_;

  ScopePtr ctx_;
  std::unique_ptr<host::TransferManager> manager_;  // made by startup
  std::string settingsFile_;
  Time versionDate_;

  std::mutex mu_;  // guards newTransfer_, lastUpdateCheck_, newerVersion*_
  host::TransferPtr newTransfer_;
  std::optional<Time> lastUpdateCheck_;
  bool newerVersionAvailable_ = false;
  std::string newerVersionURL_;

  TaskGroup tasks_;  // the start-up task
};

// "April 7, 2025" for a version date.
std::string FormatBuildDate(const Time& t);

}  // namespace ottersend::app
