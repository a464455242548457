#include "host/transfer_manager.h"

#include <thread>

#include "base/files.h"
#include "host/settings.h"

namespace ottersend::host {

TransferManager::TransferManager(ScopePtr parent, class Logger logger, SignalingClient& signaling,
                                 rtc::PeerConnectionFactory* factory)
    : Ctx(parent->Child()),
      Logger(std::move(logger)),
      signaling_(signaling),
      factory_(factory),
      onStart_(std::make_shared<TransferCallback>([](const std::string&) {})),
      onEnd_(std::make_shared<TransferCallback>([](const std::string&) {})),
      onChanged_(std::make_shared<TransferCallback>([](const std::string&) {})),
      onDownloadEnded_(std::make_shared<DownloadEndedCallback>([](const std::string&, bool) {})) {}

TransferManager::~TransferManager() {
  Ctx->Cancel();
  tasks_.Join();
}

void TransferManager::setCallback(std::shared_ptr<TransferCallback>& slot, TransferCallback fn) {
  auto p = std::make_shared<TransferCallback>(std::move(fn));
  std::lock_guard lk(callbacksMu_);
  slot = std::move(p);
}

void TransferManager::runCallback(const std::shared_ptr<TransferCallback>& slot, const std::string& id) {
  std::shared_ptr<TransferCallback> fn;
  {
    std::lock_guard lk(callbacksMu_);
    fn = slot;
  }
  (*fn)(id);
}

void TransferManager::SetOnTransferStart(TransferCallback fn) { setCallback(onStart_, std::move(fn)); }
void TransferManager::SetOnTransferEnd(TransferCallback fn) { setCallback(onEnd_, std::move(fn)); }
void TransferManager::SetOnTransferChanged(TransferCallback fn) { setCallback(onChanged_, std::move(fn)); }
void TransferManager::OnTransferStart(const std::string& id) { runCallback(onStart_, id); }
void TransferManager::OnTransferEnd(const std::string& id) { runCallback(onEnd_, id); }
void TransferManager::OnTransferChanged(const std::string& id) { runCallback(onChanged_, id); }

void TransferManager::SetOnDownloadEnded(DownloadEndedCallback fn) {
  auto p = std::make_shared<DownloadEndedCallback>(std::move(fn));
  std::lock_guard lk(callbacksMu_);
  onDownloadEnded_ = std::move(p);
}

void TransferManager::OnDownloadEnded(const std::string& id, bool complete) {
  std::shared_ptr<DownloadEndedCallback> fn;
  {
    std::lock_guard lk(callbacksMu_);
    fn = onDownloadEnded_;
  }
  (*fn)(id, complete);
}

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
  if (!factory_) return std::shared_ptr<rtc::PeerConnection>{};
  return factory_->Create(Settings().ICEServersList, Settings().WebRTCLogging, Logger);
}

Result<std::shared_ptr<rtc::DataChannel>> TransferManager::CreateDataChannel(
    const std::shared_ptr<rtc::PeerConnection>& pc) {
  if (!pc) return std::shared_ptr<rtc::DataChannel>{};
  auto dc = pc->CreateDataChannel("fileTransfer");
  if (!dc) {
    pc->Close();
    return dc.error();
  }
  return *dc;
}

bool TransferManager::TakeSessionSlot(bool always) {
  size_t n = runningSessions_.load();
  do {
    if (n >= kMaxDownloadsPerProcess && !always) return false;
  } while (!runningSessions_.compare_exchange_weak(n, n + 1));
  return true;
}

void TransferManager::ReleaseSessionSlot() { runningSessions_.fetch_sub(1); }

void TransferManager::Shutdown() {
  Ctx->Cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Every share's connections are closed after the registry lock is
  // released: a close runs the stack's callbacks, which may need the registry.
  for (const auto& t : List()) t->StopServing();
}

}  // namespace ottersend::host
