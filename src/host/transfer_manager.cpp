#include "host/transfer_manager.h"

#include <thread>

#include "base/files.h"
#include "host/settings.h"
#include "host/transfers_file.h"

namespace ottersend::host {

namespace {

std::optional<HostCertificate> LoadCertificate(rtc::PeerConnectionFactory* factory, const Logger& log) {
  const std::string path = JoinPath(DirName(Settings().TransfersFile), "certificate.pem");
  // Without an engine the links are still shown whole.
  if (!factory) return HostCertificate::Read(path);
  auto c = HostCertificate::LoadOrCreate(path, *factory, log);
  if (!c) {
    // Connections then show certificates of the stack's own, and links
    // carry nothing for the page to check.
    log.Error("failed to load certificate", {{"error", c.error()}});
    return std::nullopt;
  }
  return std::move(*c);
}

}  // namespace

TransferManager::TransferManager(ScopePtr parent, class Logger logger, SignalingClient& signaling,
                                 rtc::PeerConnectionFactory* factory)
    : Ctx(parent->Child()),
      Logger(std::move(logger)),
      signaling_(signaling),
      factory_(factory),
      certificate_(LoadCertificate(factory, Logger)),
      onStart_(std::make_shared<TransferCallback>([](const std::string&) {})),
      onChanged_(std::make_shared<TransferCallback>([](const std::string&) {})),
      onEnd_(std::make_shared<TransferEndCallback>([](const std::string&, DownloadEnd) {})) {}

TransferManager::~TransferManager() {
  Ctx->Cancel();
  tasks_.Join();
}

namespace {

// Installs `fn` in `slot` under `mu`.
template <typename Fn>
void Install(std::mutex& mu, std::shared_ptr<Fn>& slot, Fn fn) {
  auto p = std::make_shared<Fn>(std::move(fn));
  std::lock_guard lk(mu);
  slot = std::move(p);
}

// The callback in `slot`, copied out under `mu` so that it runs unlocked.
template <typename Fn>
std::shared_ptr<Fn> Current(std::mutex& mu, const std::shared_ptr<Fn>& slot) {
  std::lock_guard lk(mu);
  return slot;
}

}  // namespace

void TransferManager::SetOnTransferStart(TransferCallback fn) { Install(callbacksMu_, onStart_, std::move(fn)); }
void TransferManager::SetOnTransferEnd(TransferEndCallback fn) { Install(callbacksMu_, onEnd_, std::move(fn)); }
void TransferManager::SetOnTransferChanged(TransferCallback fn) { Install(callbacksMu_, onChanged_, std::move(fn)); }
void TransferManager::OnTransferStart(const std::string& id) { (*Current(callbacksMu_, onStart_))(id); }
void TransferManager::OnTransferEnd(const std::string& id, DownloadEnd end) {
  (*Current(callbacksMu_, onEnd_))(id, end);
}
void TransferManager::OnTransferChanged(const std::string& id) { (*Current(callbacksMu_, onChanged_))(id); }

std::optional<TransferPtr> TransferManager::GetTransfer(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return std::nullopt;
  return it->second;
}

namespace {

std::string AbsOrAsIs(const std::string& p) {
  auto abs = AbsPath(p);
  return abs ? *abs : p;
}

}  // namespace

bool TransferManager::hasFilePathLocked(const std::string& path) const {
  std::string want = AbsOrAsIs(path);
  for (const auto& [id, t] : transfers_)
    if (AbsOrAsIs(t->FilePath) == want) return true;
  return false;
}

bool TransferManager::HasFilePath(const std::string& path) const {
  std::shared_lock lk(mu_);
  return hasFilePathLocked(path);
}

std::vector<TransferPtr> TransferManager::List() const {
  std::shared_lock lk(mu_);
  std::vector<TransferPtr> out;
  out.reserve(transfers_.size());
  for (const auto& [id, t] : transfers_) out.push_back(t);
  return out;
}

size_t TransferManager::Count() const {
  std::shared_lock lk(mu_);
  return transfers_.size();
}

Result<std::shared_ptr<rtc::PeerConnection>> TransferManager::CreatePeerConnection() {
  if (!factory_) return Error("no WebRTC engine");
  return factory_->Create(Settings().ICEServersList, Settings().WebRTCLogging, Logger,
                          certificate_ ? &certificate_->Certificate() : nullptr);
}

std::string TransferManager::LinkFragment() const { return certificate_ ? certificate_->LinkFragment() : ""; }

bool TransferManager::TakeSessionSlot(bool always) {
  size_t n = runningSessions_.load();
  do {
    if (n >= kMaxDownloadsPerProcess && !always) return false;
  } while (!runningSessions_.compare_exchange_weak(n, n + 1));
  return true;
}

void TransferManager::ReleaseSessionSlot() { runningSessions_.fetch_sub(1); }

size_t TransferManager::FreeSessionSlots() const {
  const size_t n = runningSessions_.load();
  return n < kMaxDownloadsPerProcess ? kMaxDownloadsPerProcess - n : 0;
}

bool TransferManager::TakeWaitingPoll(bool busy) {
  const size_t limit = busy ? kMaxWaitingPollsOfBusyShares : kMaxWaitingPolls;
  size_t n = waitingPolls_.load();
  do {
    if (n >= limit) return false;
  } while (!waitingPolls_.compare_exchange_weak(n, n + 1));
  return true;
}

void TransferManager::Shutdown() {
  Ctx->Cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Every share's connections are closed after the registry lock is
  // released: a close runs the stack's callbacks, which may need the registry.
  for (const auto& t : List()) t->Server().StopServing();
}

Result<TransferPtr> TransferManager::NewTransfer(const std::string& input) {
  std::string id = generateID();
  std::string path = input;
  if (!Settings().IsProduction) {
    if (auto bar = input.find('|'); bar != std::string::npos && input.find('|', bar + 1) == std::string::npos) {
      path = input.substr(0, bar);
      id = input.substr(bar + 1);
    }
  }
  auto abs = AbsPath(path);
  if (!abs) return wrap("failed to resolve absolute path of `" + path + "`", abs.error());
  if (HasFilePath(*abs)) return TransferPtr{};
  if (GetTransfer(id)) return Error("transfer ID `" + id + "` is already in use");
  auto info = validateFile(*abs);
  if (!info) return wrap("failed to validate file `" + *abs + "`", info.error());

  PersistentTransfer fields;
  fields.ID = id;
  fields.HostID = Settings().HostID;
  fields.FilePath = *abs;
  fields.FileName = info->Name;
  fields.FileSize = info->Size;
  fields.IsEnabled = true;
  fields.IsTest = !Settings().IsProduction;
  // The checksum is computed in the background once the share is live
  // (the checksum queue): the link does not wait for it.
  fields.TimeOutUTC = Time::Now().Add(kTransferLifetime);
  fields.URL = Settings().SignalingServerURL + "/dl/" + id;
  auto t = std::make_shared<Transfer>(fields, this, Logger.With({{"transferID", id}}));

  // Armed first (its first poll is one period away), so that a connection
  // that cannot be made fails the creation before the service hears of it.
  if (auto st = t->Server().Arm(); !st) return wrap("failed to create peer connection", st.error());
  if (auto st = signaling_.sendInitMessage(*t, Ctx); !st) {
    t->Server().StopServing();
    return wrap("failed to send transfer init message", st.error());
  }

  // The duplicate checks above and this insertion are separate lock
  // sections: a creation of the same file or ID that won the race keeps it.
  bool samePath = false, sameID = false;
  {
    std::unique_lock lk(mu_);
    samePath = hasFilePathLocked(*abs);
    sameID = transfers_.contains(id);
    if (!samePath && !sameID) transfers_[id] = t;
  }
  if (samePath || sameID) {
    t->Server().StopServing();
    if (samePath) {
      if (auto st = signaling_.sendDeleteMessage(*t, Ctx); !st)
        Logger.Error("failed to send delete message", {{"error", st.error()}});
      return TransferPtr{};
    }
    return Error("transfer ID `" + id + "` is already in use");
  }

  if (auto st = SaveTransfers(); !st) {
    // A share that is not in the file would be lost at the next start while
    // the service still lists it: undo it everywhere, so that the user's
    // retry starts afresh.
    Logger.Error("failed to save transfers", {{"error", st.error()}});
    {
      std::unique_lock lk(mu_);
      transfers_.erase(id);
    }
    t->Server().StopServing();
    if (auto del = signaling_.sendDeleteMessage(*t, Ctx); !del)
      Logger.Error("failed to send delete message", {{"error", del.error()}});
    return wrap("failed to save transfers", st.error());
  }
  Logger.Info("transferManager", {{"active", static_cast<int64_t>(Count())}});
  t->StartPreparing();
  return t;
}

void TransferManager::DeleteTransfer(const std::string& id) {
  Logger.Debug("Delete the transfer", {{"id", id}});
  TransferPtr t;
  {
    std::unique_lock lk(mu_);
    if (auto it = transfers_.find(id); it != transfers_.end()) {
      t = it->second;
      transfers_.erase(it);
    }
  }
  if (t) {
    // Stopped after the registry lock is released: closing a connection
    // runs the stack's callbacks.
    t->Server().StopServing();
    if (auto st = signaling_.sendDeleteMessage(*t, Ctx); !st)
      Logger.Error("failed to send delete message", {{"error", st.error()}});
    if (auto st = SaveTransfers(); !st) Logger.Error("failed to save transfers", {{"error", st.error()}});
  }
  Logger.Info("transferManager", {{"transfers", static_cast<int64_t>(Count())}});
}

Status TransferManager::SaveTransfers() const {
  // One save at a time, snapshot and write together: a save that took its
  // snapshot later also writes later, so an older snapshot (older download
  // counts) never lands over a newer one. mu_ is only held for the snapshot,
  // so the registry stays usable during the write and its fsync.
  std::lock_guard save(saveMu_);
  std::vector<PersistentTransfer> list;
  {
    std::shared_lock lk(mu_);
    list.reserve(transfers_.size());
    for (const auto& [id, t] : transfers_) list.push_back(t->ToPersistent());
  }
  // Readable by the user alone: every share carries the host ID.
  return WriteFileAtomic(Settings().TransfersFile, EncodeTransfers(list), 0600);
}

namespace {

// Moves an unreadable transfers file out of the way so that the next save
// cannot overwrite what it held. Returns the new path, or empty on failure.
std::string SetAside(const std::string& path) {
  std::string stamp = Time::Now().Format();
  std::string aside = path + ".bad-" + stamp;
  if (std::rename(path.c_str(), aside.c_str()) != 0) return "";
  return aside;
}

}  // namespace

Status TransferManager::LoadTransfers() {
  const std::string path = Settings().TransfersFile;
  if (!FileExists(path)) return Ok();
  auto data = ReadFile(path);
  auto decoded = data ? DecodeTransfers(*data) : Result<std::vector<PersistentTransfer>>(data.error());
  if (!decoded) {
    if (std::string aside = SetAside(path); !aside.empty())
      Logger.Warn("set aside unreadable transfers file", {{"path", aside}, {"error", decoded.error()}});
    return decoded.error();
  }

  std::vector<TransferPtr> restored;
  for (const auto& stored : *decoded) {
    if (auto info = validateFile(stored.FilePath); !info) {
      Logger.Warn("skipping unavailable file", {{"path", stored.FilePath}, {"error", info.error()}});
      continue;
    }
    auto t = std::make_shared<Transfer>(stored, this, Logger.With({{"transferID", stored.ID}}));
    if (t->IsEnabled) {
      // A share whose connection cannot be made now keeps polling and tries
      // again at every tick.
      if (auto st = t->Server().Arm(ShareServer::Arming::kRetry); !st)
        Logger.Error("failed to create peer connection", {{"error", st.error()}});
    }
    TransferPtr replaced;
    {
      std::unique_lock lk(mu_);
      auto& slot = transfers_[t->ID];
      replaced = std::exchange(slot, t);
    }
    // A later element with the same ID wins; the earlier one stops serving.
    if (replaced) replaced->Server().StopServing();
    Logger.Info("restored persisted transfer", {{"id", t->ID}, {"file", t->FileName}});
    restored.push_back(t);
  }
  // A share stopped while its checksum was computed does it again; only
  // once the registry is whole, since a finished checksum saves the file.
  for (const auto& t : restored) t->StartPreparing();
  return Ok();
}

}  // namespace ottersend::host
