// The application object: start-up and shutdown hooks, the methods the page
// calls (the bridge) and the update check. Plain C++: the desktop shell and
// the CLI drive it through the Shell interface.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/catalog.h"
#include "app/command_line.h"
#include "app/shell.h"
#include "base/cancel.h"
#include "base/gate.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/time.h"
#include "net/http_client.h"
#include "net/rtc.h"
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
  // Overrides for tools and tests: settings directory and service base URL
  // (the CLI's --server; it counts as the command line).
  std::optional<std::string> configDir;
  std::optional<std::string> serverURL;
  // The process environment (OTTERSEND_SERVER); none for a name not set.
  std::function<std::optional<std::string>(const std::string&)> environment;
  std::string versionDateString;
  std::function<Time()> clock = Time::Now;
  // Starts a program with arguments and waits for it (ShareURL's launcher).
  std::function<Status(const std::string&, const std::vector<std::string>&)> launcher;
  // Run the update check and "transfers-changed" in the background at start.
  bool startupTask = true;

  // The values of this build and platform.
  static AppConfig Defaults();
};

// Where the settings and shares of a start live: the configDir override,
// else "." for a developer build run from its tree (test mode), else the
// user's config folder ("." when there is none, with the reason).
struct SettingsLocation {
  std::string Dir;
  bool TestMode = false;
  std::optional<Error> Problem;  // why the user's config folder is not used
};
SettingsLocation LocateSettings(const AppConfig& config);

// Threads: the page's methods and the add flow may run on any thread, at the
// same time; the hooks run on the shell's main thread.
//
// Shutdown order: the app scope ends first (every request the app or its
// engine has in flight aborts, the manager context ends), then the page calls
// in flight are waited for (new ones are refused), then the start-up task and
// the manager's tasks are joined, the files saved and the manager dropped.
// Once shutdown() (or the destructor) has returned, nothing of the App calls
// the shell any more: the shell may go before the App.
class App {
 public:
  // `shell`, `http` and `factory` outlive the App; `factory` may be null
  // (shares are then registered but not served).
  App(Shell& shell, Logger log, AppConfig config, net::HttpClient& http, rtc::PeerConnectionFactory* factory);
  // Stops as shutdown() does, without saving.
  ~App();

  // Shell hooks. The app scope ends when `scope` (of startup) ends, or at
  // shutdown. A call into the shell that waits for the shell's main thread
  // must fail rather than wait once shutdown() runs on that thread.
  void startup(ScopePtr scope);
  bool beforeClose(ScopePtr scope);
  void shutdown(ScopePtr scope);

  // Methods callable from the page. Once shutdown has begun they do nothing
  // (or answer an error).
  Json GetAllTransfers();
  void OpenFileSelector();
  Json GetNewTransfer();
  void DeleteTransfer(const std::string& id);
  Status ShareURL(const std::string& url);
  Status CheckForUpdates();
  bool IsUpdateAvailable();
  // The newer release's record ({"appVersion", "appReleaseDate",
  // "appDownloadURL", "appTextURL"}) once a check found one, else null: the
  // page asks for it when it loads, since the start-up check may have ended
  // before the page listened for "update-available".
  Json GetUpdateRecord();
  std::string GetUpdateURL();
  void OpenUpdateURL();
  Json GetVersionInfo();
  bool IsProduction();
  // The signaling service in use, where its address came from, and the
  // address saved for later starts: {"url", "source", "saved"}.
  Json GetServiceAddress();
  // Saves an address for later starts (an empty one removes it); the error
  // says what is wrong with it.
  Status SaveServiceAddress(const std::string& url);
  // The QR image of a text as a PNG data URL (for the share-link dialog).
  Result<std::string> GetQRCode(const std::string& text);

  // The add flow, entered by OpenFileSelector and the file-drop handler.
  void handleNewTransfer(const std::string& path);
  void onFileDrop(int x, int y, const std::vector<std::string>& paths);

  host::TransferManager* manager() { return manager_.get(); }
  const std::string& settingsFile() const { return settingsFile_; }
  Time versionDate() const { return versionDate_; }

 private:
  void initManager();
  // Sets the settings' SignalingServerURL from the choice in
  // service_address.h and logs it.
  void chooseService(const std::string& settingsDir);
  // Restores the saved shares (after the manager's callbacks are set).
  void loadTransfers();
  // The shutdown order above; saves the transfers when `save`. Idempotent.
  void stop(bool save);
  // The newer release's download link, or empty; mu_ held.
  std::string updateURLLocked() const;

  Shell& shell_;
  const Catalog texts_;  // the dialogs' and notifications' texts, in the shell's language
  const Logger log_;
  AppConfig config_;
  // The app scope: ends at shutdown or with the scope given to startup. The
  // manager context is its child: every request of the engine is bound to
  // it or to a scope under it, and the update check to life_ itself.
  const ScopePtr life_ = Scope::Root();
  Scope::Registration linked_;  // ends life_ when startup's scope ends
  net::HttpClient& http_;
  host::SignalingClient signaling_;
  rtc::PeerConnectionFactory* const factory_;

  // Page calls and the add flow enter here; shutdown closes it and waits.
  Gate calls_;
  // Made by startup, dropped by shutdown once its tasks are joined. Read
  // without a lock: only page calls (inside calls_) and the hooks use it.
  std::unique_ptr<host::TransferManager> manager_;
  std::string settingsFile_;
  std::string serviceFile_;    // the saved service address
  std::string serviceSource_;  // where the address in use came from
  Time versionDate_;

  std::atomic<bool> selectingFile_{false};  // a file dialog is open or on its way
  std::mutex mu_;  // guards newTransfer_, lastUpdateCheck_, newerVersion_
  host::TransferPtr newTransfer_;
  std::optional<Time> lastUpdateCheck_;
  Json newerVersion_;  // the newer release's record once a check found one, else null

  TaskGroup tasks_;  // the start-up task; joined by shutdown
};

// "April 7, 2025" for a version date.
std::string FormatBuildDate(const Time& t);

}  // namespace ottersend::app
