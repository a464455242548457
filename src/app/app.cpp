/*
 * Joins the window's shell, the transfer manager, the settings and the signaling service into the
 * running app. startup loads the settings, picks the service address, builds the manager, installs
 * its callbacks and only then restores the saved transfers. Methods that need the running app
 * first ask calls_ for a pass and give up without one; stop closes calls_ before it takes the
 * manager down. mu_ guards the newest transfer, the update record and the time of the last check.
 * Changes reach the page as events, after which it can fetch the new state through the Get
 * methods.
 */
#include "app/app.h"

#include <algorithm>
#include <cstdlib>

#include "app/launcher.h"
#include "app/platform.h"
#include "app/qr_code.h"
#include "app/service_address.h"
#include "app/transfer_list.h"
#include "app/update_check.h"
#include "base/files.h"
#include "build_config.h"
#include "host/settings.h"

namespace ottersend::app {

using host::Settings;

AppConfig AppConfig::Defaults() {
  AppConfig c;
  c.developerMarker = build::kDeveloperMarker;
  c.executablePath = ExecutablePath;
  c.userConfigDir = getUserConfigDir;
  c.versionDateString = build::kVersionDate;
  c.launcher = RunAndWait;
  // Tells an unset variable (none) from one set to an empty text; chooseService passes over both.
  c.environment = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  return c;
}

// Test mode takes both the marker file and a known executable path without "/Applications" in it;
// if the path cannot be found out, the app counts as production. Test mode, or a missing user
// directory, puts the settings into the current directory.
SettingsLocation LocateSettings(const AppConfig& config) {
  SettingsLocation where;
  if (FileExists(config.developerMarker)) {
    auto exe = config.executablePath ? config.executablePath() : std::nullopt;
    where.TestMode = exe && exe->find("/Applications") == std::string::npos;
  }
  auto userDir = config.userConfigDir ? config.userConfigDir() : Result<std::string>(Error("no config dir"));
  where.Dir = userDir && !where.TestMode ? *userDir : ".";
  if (!userDir) where.Problem = userDir.error();
  // An explicit directory goes last and wins over both choices above, but leaves TestMode and
  // Problem as they were found.
  if (config.configDir) where.Dir = *config.configDir;
  return where;
}

App::App(Shell& shell, Logger log, AppConfig config, net::HttpClient& http,
         rtc::PeerConnectionFactory* factory)
    : shell_(shell),
      texts_(shell.Language()),
      log_(std::move(log)),
      config_(std::move(config)),
      http_(http),
      signaling_(http_, log_),
      factory_(factory) {}

// Ends the tasks without saving. After a regular shutdown the manager is already gone, and stop
// returns early.
App::~App() { stop(false); }

namespace {

constexpr const char* kShuttingDown = "the app is shutting down";

std::string Trim(const std::string& s) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(s.begin(), s.end(), isSpace);
  auto e = std::find_if_not(s.rbegin(), s.rend(), isSpace).base();
  // For a text of blanks only, b is the end and e the beginning, so the test fails and the result
  // is empty instead of a reversed range.
  return b < e ? std::string(b, e) : std::string();
}

}  // namespace

void App::startup(ScopePtr scope) {
  // The callback holds life_ itself and not this, so it does not depend on the App when the outer
  // scope ends.
  linked_ = scope->OnEnd([life = life_] { life->Cancel(); });

  auto parsed = Time::Parse(config_.versionDateString);
  // A date that does not parse is only logged: the app starts with versionDate_ as it was, and the
  // update check compares against that.
  if (parsed) {
    versionDate_ = *parsed;
  } else {
    log_.Error("Failed to parse version date",
               {{"versionDateString", config_.versionDateString}, {"error", parsed.error()}});
  }
  log_.Info("Ottersend", {{"version", build::kVersion}, {"date", versionDate_.Format()}});

  const SettingsLocation where = LocateSettings(config_);
  if (where.Problem) log_.Error("Failed to get user config dir", {{"error", *where.Problem}});
  const bool testMode = where.TestMode;
  const std::string& dir = where.Dir;
  settingsFile_ = JoinPath(dir, "settings.json");

  if (auto st = host::LoadSettings(settingsFile_, log_); !st) log_.Error("failed to load settings", {{"error", st.error()}});

  // These fields are set after the load, so this run's values replace whatever the load left in
  // them, and before initManager, so the manager starts with the final ones.
  auto& s = Settings();
  s.HostVersion = config_.versionDateString;
  chooseService(dir);
  s.IsProduction = !testMode;
  s.WebRTCLogging = false;
  // Without a settings file (first start) or with an unreadable one the load
  // generates no host ID; shares made in this run still need an owner that
  // the service can check, so a random one is made now and saved at once.
  if (s.HostID.empty()) {
    s.HostID = host::NewUUIDv4();
    if (auto st = host::SaveSettings(settingsFile_); !st) log_.Error("failed to save settings", {{"error", st.error()}});
  }
  log_.Info("settings", {{"file", settingsFile_}, {"settings", s.Describe()}});

  initManager();

  // The callbacks run on the manager's tasks, which shutdown joins before it
  // drops the manager: they use the manager they were installed on, never
  // manager_ (which shutdown resets), and the shell, which outlives shutdown.
  host::TransferManager* manager = manager_.get();
  manager_->SetOnTransferStart([this, manager](const std::string& id) {
    log_.Info("Transfer started", {{"transferID", id}});
    // The share's status follows its receivers' open channels by itself
    // ("downloading" while any is open): several receivers may download
    // at once.
    if (manager->GetTransfer(id)) {
      // The event carries no data; it only says that the list is out of date.
      shell_.EmitEvent("transfers-changed", std::nullopt);
    } else {
      log_.Error("Transfer not found", {{"transferID", id}});
    }
  });
  // A download ended: a finished one is counted, and the user hears how it
  // ended, also with the window hidden; not at shutdown, which closes the
  // channels itself.
  manager_->SetOnTransferEnd([this, manager](const std::string& id, host::DownloadEnd end) {
    log_.Info("Transfer ended", {{"transferID", id}});
    auto t = manager->GetTransfer(id);
    if (!t) {
      log_.Error("Transfer not found", {{"transferID", id}});
      return;
    }
    // Counted before the event, so a page that reloads the list sees the new number, and before
    // the check for shutdown, so a download finishing during it still gets into the saved file.
    if (end == host::DownloadEnd::kFinished) (*t)->IncrementDownloads();
    shell_.EmitEvent("transfers-changed", std::nullopt);
    if (life_->Done()) return;
    const std::string& name = (*t)->FileName;
    switch (end) {
      case host::DownloadEnd::kFinished:
        return shell_.Notify(texts_.Say(Text::kDownloadFinished), texts_.Say(Text::kDownloadFinishedBody, {{"name", name}}));
      case host::DownloadEnd::kDamaged:
        return shell_.Notify(texts_.Say(Text::kDownloadDamaged), texts_.Say(Text::kDownloadDamagedBody, {{"name", name}}));
      case host::DownloadEnd::kStopped:
        return shell_.Notify(texts_.Say(Text::kDownloadStopped), texts_.Say(Text::kDownloadStoppedBody, {{"name", name}}));
    }
  });

  manager_->SetOnTransferChanged([this](const std::string&) {
    if (!life_->Done()) shell_.EmitEvent("transfers-changed", std::nullopt);
  });

  // Restored only now: their checksums may be computed at once, and the
  // list hears of it.
  loadTransfers();

  shell_.SetFileDropHandler([this](int x, int y, const std::vector<std::string>& paths) { onFileDrop(x, y, paths); });

  if (config_.startupTask) {
    // The check waits for the network, so it runs beside startup. Being in tasks_, it is joined by
    // stop before the manager goes away.
    tasks_.Spawn([this] {
      if (auto st = CheckForUpdates(); !st) log_.Error("Failed to check for updates", {{"error", st.error()}});
      if (!life_->Done()) shell_.EmitEvent("transfers-changed", std::nullopt);
    });
  }
}

// The first source that has an address wins: the configured URL, the command line's server, its
// localhost switch, the environment, the saved file, and last the built-in address. serviceSource_
// remembers which one it was, for the log and for the page.
void App::chooseService(const std::string& settingsDir) {
  const CommandLine& cl = config_.commandLine;
  serviceFile_ = JoinPath(settingsDir, kServiceAddressFile);
  std::string url = build::kProductionURL;
  serviceSource_ = "built in";
  auto fromEnvironment = config_.environment ? config_.environment(kServerEnvironmentVariable) : std::nullopt;
  if (config_.serverURL || cl.Server) {
    url = config_.serverURL ? *config_.serverURL : *cl.Server;
    serviceSource_ = "command line";
  } else if (cl.Localhost) {
    url = build::kLocalURL;
    serviceSource_ = "command line";
  } else if (fromEnvironment && !fromEnvironment->empty()) {
    if (auto normal = NormalizeServiceURL(*fromEnvironment)) {
      url = *normal;
      serviceSource_ = "environment";
    } else {
      log_.Error("ignoring the service address of the environment",
                 {{"variable", kServerEnvironmentVariable}, {"error", normal.error()}});
    }
  }
  // Still "built in" means that nothing above gave an address. That includes an environment
  // variable that was rejected, so the saved address gets its turn then too.
  if (serviceSource_ == "built in") {
    auto saved = LoadServiceAddress(serviceFile_);
    // Two levels: an error means the file could not be used, while a success holding nothing means
    // no address was saved.
    if (!saved) {
      log_.Error("ignoring the saved service address", {{"error", saved.error()}});
    } else if (*saved) {
      url = **saved;
      serviceSource_ = "saved";
    }
  }
  Settings().SignalingServerURL = url;
  log_.Info("signaling service", {{"url", url}, {"source", serviceSource_}});
}

// "url" is the address in use and "saved" the one in the file. They can differ, for instance when
// the command line overrides the file or a new address was saved during this run.
Json App::GetServiceAddress() {
  auto pass = calls_.Enter();
  if (!pass) return nullptr;
  auto saved = LoadServiceAddress(serviceFile_);
  return Json{{"url", Settings().SignalingServerURL},
              {"source", serviceSource_},
              {"saved", saved && *saved ? **saved : std::string()}};
}

// Writes only the file. The running app keeps its address, and the saved one is considered at the
// next start, if no stronger source is given.
Status App::SaveServiceAddress(const std::string& url) {
  auto pass = calls_.Enter();
  if (!pass) return Error(kShuttingDown);
  // The namespace is needed: inside the class the plain name finds this method and hides the free
  // function.
  auto st = app::SaveServiceAddress(serviceFile_, Trim(url));
  if (!st) {
    log_.Warn("service address not saved", {{"error", st.error()}});
    return st;
  }
  log_.Info("service address saved", {{"url", Trim(url)}});
  return Ok();
}

void App::initManager() {
  manager_ = std::make_unique<host::TransferManager>(life_, log_, signaling_, factory_);
}

// A failed load does not stop the app; it goes on with the transfers the manager has.
void App::loadTransfers() {
  if (auto st = manager_->LoadTransfers(); !st)
    log_.Error("failed to load previous transfers", {{"error", st.error()}});
  log_.Info("transfers active", {{"count", static_cast<int64_t>(manager_->Count())}});
}

// The order matters. Cancelling life_ comes first because it aborts an update check that hangs in
// its request, which the join of tasks_ would otherwise wait for. The manager goes last, after the
// tasks that may use it. A second call finds no manager and returns, so shutdown followed by the
// destructor is fine.
void App::stop(bool save) {
  life_->Cancel();
  calls_.Close();
  tasks_.Join();
  if (!manager_) return;
  // Closing the connections ends the sending tasks; once the manager's tasks
  // are joined no callback runs and the saved file has their last counts.
  manager_->Shutdown();
  manager_->tasks().Join();
  // Saving needs the manager, so it happens after its tasks are joined and before the reset.
  if (save) {
    if (auto st = manager_->SaveTransfers(); !st)
      log_.Error("failed to save transfers", {{"error", st.error()}});
    else
      log_.Info("transfers saved successfully");
  }
  manager_.reset();
}

void App::onFileDrop(int x, int y, const std::vector<std::string>& paths) {
  auto pass = calls_.Enter();
  if (!pass) return;
  log_.Info("File dropped", {{"x", x}, {"y", y}, {"paths", paths}});
  if (paths.empty()) return;
  // Only the first of several dropped files is shared.
  std::string path = Trim(paths.front());
  if (!path.empty()) handleNewTransfer(path);
}

bool App::beforeClose(ScopePtr) {
  // The dialog answers with the label of the chosen button, which is translated, so the same
  // string serves as button, default and comparison.
  const std::string yes = texts_.Say(Text::kYes);
  auto answer = shell_.QuestionDialog(texts_.Say(Text::kKeepRunningTitle), texts_.Say(Text::kKeepRunningQuestion),
                                      {yes, texts_.Say(Text::kNo)}, yes);
  if (!answer) {
    log_.Error("beforeClose() error", {{"error", answer.error()}});
    // A dialog that fails counts like the answer No.
    return false;
  }
  return *answer == yes;
}

void App::shutdown(ScopePtr) {
  stop(true);
  // Written after stop, when the joined tasks can no longer touch the settings.
  if (auto st = host::SaveSettings(settingsFile_); !st) log_.Error("failed to save settings", {{"error", st.error()}});
  log_.Info("Shutdown complete");
}

// Without a pass or a manager the page gets an empty array, not null, so it can treat the result
// as a list in every case. The list is built from snapshots, not from the live transfers.
Json App::GetAllTransfers() {
  auto pass = calls_.Enter();
  if (!pass || !manager_) return Json::array();
  std::vector<host::Transfer::Snapshot> shares;
  for (const auto& t : manager_->List()) shares.push_back(t->TakeSnapshot());
  return TransferList(shares);
}

void App::OpenFileSelector() {
  auto pass = calls_.Enter();
  if (!pass) return;
  // One file dialog at a time: a second Ctrl+O or click while one is open
  // (or on its way) would queue another behind it.
  if (selectingFile_.exchange(true)) return;
  OpenFileOptions o;
  o.Title = texts_.Say(Text::kSelectFile);
  auto chosen = shell_.OpenFileDialog(o);
  // Released before the result is looked at, so that an error or an empty choice also lets the
  // next dialog open.
  selectingFile_ = false;
  if (!chosen) {
    log_.Error("Failed to open file selector", {{"error", chosen.error()}});
    return;
  }
  std::string path = Trim(*chosen);
  // Ends quietly here: handleNewTransfer would answer an empty path with a message.
  if (path.empty()) return;
  handleNewTransfer(path);
}

// Serves both the drop and the file dialog. Success is announced by an event, and every other
// outcome fills message, which is shown in one place at the end.
void App::handleNewTransfer(const std::string& path) {
  auto pass = calls_.Enter();
  if (!pass) return;
  std::string message;
  if (path.empty()) {
    message = texts_.Say(Text::kNoFileSelected);
  } else if (!manager_) {
    message = texts_.Say(Text::kManagerNotReady);
  } else {
    auto created = manager_->NewTransfer(path);
    // Three outcomes: an error, a transfer, or a success holding null, which means that the file
    // is already shared.
    host::TransferPtr t = created ? *created : nullptr;
    {
      std::lock_guard lk(mu_);
      // Set on every outcome, so after a failure GetNewTransfer gives null and not the transfer
      // before it. It is also set before the "file-selected" event, whose listener may ask for it
      // at once.
      newTransfer_ = t;
    }
    if (!created) {
      message = texts_.Say(Text::kCreateFailed, {{"cause", created.error().text()}});
    } else if (!t) {
      message = texts_.Say(Text::kAlreadyShared);
    } else {
      log_.Debug("Created new transfer", {{"id", t->ID},
                                          {"file", path},
                                          {"size", t->FileSize},
                                          {"timeout", t->TimeOutUTC.Format()},
                                          {"URL", t->Link()}});
      shell_.EmitEvent("file-selected", Json(path));
    }
  }
  if (!message.empty() && life_->Done()) {
    // Shutting down: the window is going, a dialog would wait for nothing.
    log_.Warn("add flow ended by shutdown", {{"path", path}, {"message", message}});
  } else if (!message.empty()) {
    if (auto st = shell_.InfoDialog(texts_.Say(Text::kFileSelected), message); !st)
      log_.Error("Failed to show message dialog", {{"func", "handleNewTransfer"}, {"path", path}, {"error", st.error()}});
  }
}

Json App::GetNewTransfer() {
  auto pass = calls_.Enter();
  if (!pass) return nullptr;
  host::TransferPtr t;
  {
    std::lock_guard lk(mu_);
    // Only the pointer is copied under the lock; the JSON is made after it is released.
    t = newTransfer_;
  }
  return t ? t->ToJson() : Json(nullptr);
}

void App::DeleteTransfer(const std::string& id) {
  auto pass = calls_.Enter();
  if (!pass) return;
  log_.Info("DeleteTransfer", {{"id", id}});
  if (manager_) manager_->DeleteTransfer(id);
}

Status App::ShareURL(const std::string& url) {
  auto pass = calls_.Enter();
  if (!pass) return Error(kShuttingDown);
  log_.Debug("Sharing URL: " + url);
  // The page hands the link shown in its dialog; only a web link goes to the
  // system's opener, which would also open files and other schemes.
  if (!IsWebLink(url)) {
    log_.Warn("refusing to share a URL that is not a web link", {{"url", url}});
    return Error("not a web link: " + url);
  }
  auto launch = WebLinkOpener(shell_.Platform(), url);
  if (!launch) return launch.error();
  return config_.launcher(launch->Program, launch->Args);
}

// Asks the service for the latest release and records it if it is newer than this build. Ok means
// only that nothing failed: the check may have been skipped, or have found nothing new.
Status App::CheckForUpdates() {
  auto pass = calls_.Enter();
  if (!pass) return Error(kShuttingDown);
  Time now = config_.clock();
  {
    std::lock_guard lk(mu_);
    // In production a check is made at most once an hour: after one at 12:00:00, a call at
    // 12:59:59 returns at once and one at 13:00:00 asks again. Test mode asks every time.
    if (Settings().IsProduction && lastUpdateCheck_ && now.Sub(*lastUpdateCheck_) < std::chrono::seconds(3600))
      return Ok();
    // Noted before the request, so two calls at once do not both ask, and a failed check also uses
    // up its hour.
    lastUpdateCheck_ = now;
  }
  std::string url = Settings().SignalingServerURL + "/appversion";
  // Bound to the app scope: shutdown aborts a check that the service leaves hanging.
  net::HttpOptions options;
  options.Scope = life_;
  auto reply = http_.Get(url, options);
  log_.Debug("Checking for updates", {{"url", url}, {"GET() err", reply ? std::string() : reply.error().text()}});
  if (!reply) return wrap("failed to check for updates", reply.error());

  auto info = ReadVersionInfo(*reply);
  if (!info) {
    log_.Error(info.error().text());
    return info.error();
  }
  // Strictly later: a release with the same date as this build is no update. A check that finds
  // nothing newer leaves an earlier record in place.
  bool newer = info->Release > versionDate_;
  log_.Debug("Checking for updates",
             {{"latest_release", info->Release.Format()}, {"current", versionDate_.Format()}, {"newer", newer}});
  if (newer) {
    Json payload = info->ToJson();
    {
      std::lock_guard lk(mu_);
      newerVersion_ = payload;
    }
    // Sent after the record is stored and the lock released, because a listener may call
    // GetUpdateRecord, which takes mu_ itself.
    shell_.EmitEvent("update-available", payload);
    log_.Info("Newer version available", {{"current_date", versionDate_.Format()},
                                          {"new_date", info->Release.Format()},
                                          {"download_url", info->DownloadURL},
                                          {"text_url", info->TextURL}});
  }
  return Ok();
}

bool App::IsUpdateAvailable() {
  std::lock_guard lk(mu_);
  return !newerVersion_.is_null();
}

Json App::GetUpdateRecord() {
  std::lock_guard lk(mu_);
  return newerVersion_;
}

std::string App::GetUpdateURL() {
  std::lock_guard lk(mu_);
  return updateURLLocked();
}

// Does not lock: both callers already hold mu_. No record, or one without the link, gives an empty
// string.
std::string App::updateURLLocked() const {
  return newerVersion_.is_null() ? std::string() : newerVersion_.value("appDownloadURL", std::string());
}

void App::OpenUpdateURL() {
  auto pass = calls_.Enter();
  if (!pass) return;
  std::string url;
  {
    std::lock_guard lk(mu_);
    if (newerVersion_.is_null()) return;
    // Copied under the lock and opened after it, so a slow opener does not block the other users
    // of mu_.
    url = updateURLLocked();
  }
  // The link comes from a remote service: only web links are opened.
  if (!IsWebLink(url)) {
    log_.Warn("refusing to open update URL that is not a web link", {{"url", url}});
    return;
  }
  if (auto st = shell_.OpenURL(url); !st) log_.Error("failed to open update URL", {{"error", st.error()}});
}

// Cuts the date out of its text form by position. "2024-03-07T..." gives month 3, so kMonths[2],
// and day 7 without its leading zero: "March 7, 2024".
std::string FormatBuildDate(const Time& t) {
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  std::string s = t.Format();  // YYYY-MM-DDT...
  int month = std::stoi(s.substr(5, 2));
  int day = std::stoi(s.substr(8, 2));
  return std::string(kMonths[month - 1]) + " " + std::to_string(day) + ", " + s.substr(0, 4);
}

Json App::GetVersionInfo() {
  Json j = Json::object();
  j["version"] = "1.0.0";
  j["buildDate"] = FormatBuildDate(versionDate_);
  return j;
}

bool App::IsProduction() { return Settings().IsProduction; }

Result<std::string> App::GetQRCode(const std::string& text) {
  auto pass = calls_.Enter();
  if (!pass) return Error(kShuttingDown);
  if (text.empty()) return Error("no text to encode");
  return QRCodeDataURL(text);
}

}  // namespace ottersend::app
