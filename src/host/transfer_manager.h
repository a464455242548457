// The registry of shares keyed by ID, with the manager context, the
// transfers file, creating and deleting shares, and the events the app
// hears. It is the ShareHost of every share it holds. Its lock stays inside:
// callers get the shares themselves (List, GetTransfer) and their snapshots.
//
// Lock order: the registry's lock before any Transfer::Mu; no registry
// operation is called while a transfer's lock is held, and no lock is held
// across a call into the WebRTC stack or an HTTP request.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/log.h"
#include "base/task_group.h"
#include "host/checksum_queue.h"
#include "host/host_certificate.h"
#include "host/chunk_window.h"
#include "net/rtc.h"
#include "host/share_host.h"
#include "host/signaling.h"
#include "host/transfer.h"

namespace ottersend::host {

using TransferCallback = std::function<void(const std::string& id)>;
// A receiver's download ended, and how.
using TransferEndCallback = std::function<void(const std::string& id, DownloadEnd end)>;

class TransferManager final : public ShareHost {
 public:
  // `signaling` and `factory` outlive the manager. Without a factory shares
  // are registered but never armed (tools that only list or delete shares).
  // With one, the installation's certificate is read from beside the
  // transfers file, or made and kept there.
  TransferManager(ScopePtr parent, Logger logger, SignalingClient& signaling, rtc::PeerConnectionFactory* factory);
  ~TransferManager() override;

  const ScopePtr Ctx;  // the manager context
  const ottersend::Logger Logger;

  void Cancel() { Ctx->Cancel(); }

  // Set once by start-up, before any share is armed; run on engine threads.
  void SetOnTransferStart(TransferCallback fn);
  void SetOnTransferEnd(TransferEndCallback fn);
  // Any other change the list shows: preparing progress, a share that
  // became unavailable.
  void SetOnTransferChanged(TransferCallback fn);

  std::optional<TransferPtr> GetTransfer(const std::string& id) const;
  bool HasFilePath(const std::string& path) const;
  std::vector<TransferPtr> List() const;
  size_t Count() const;

  Status SaveTransfers() const override;
  Status LoadTransfers();
  void Shutdown();

  // Creates a share: a transfer when created, none and no error when the
  // file is already shared, an error when it failed.
  Result<TransferPtr> NewTransfer(const std::string& input);
  void DeleteTransfer(const std::string& id);

  // Receivers with a session across every share.
  size_t RunningSessions() const { return runningSessions_.load(); }

  // ShareHost.
  ScopePtr Context() const override { return Ctx; }
  TaskGroup& tasks() override { return tasks_; }
  SignalingClient& signaling() override { return signaling_; }
  bool CanServe() const override { return factory_ != nullptr; }
  Result<std::shared_ptr<rtc::PeerConnection>> CreatePeerConnection() override;
  std::string LinkFragment() const override;
  bool TakeSessionSlot(bool always) override;
  void ReleaseSessionSlot() override;
  bool TakeWaitingPoll(bool busy) override;
  void ReleaseWaitingPoll() override { waitingPolls_.fetch_sub(1); }
  size_t FreeSessionSlots() const override;
  ChunkWindow& Window() override { return window_; }
  void QueuePreparing(const TransferPtr& t, const ScopePtr& serving) override { checksums_.Add(t, serving); }
  bool Holds(const std::string& id) const override { return GetTransfer(id).has_value(); }
  void OnTransferStart(const std::string& id) override;
  void OnTransferEnd(const std::string& id, DownloadEnd end) override;
  void OnTransferChanged(const std::string& id) override;

 private:
  // HasFilePath with mu_ already held.
  bool hasFilePathLocked(const std::string& path) const;

  SignalingClient& signaling_;
  rtc::PeerConnectionFactory* const factory_;
  // The installation's identity, read or made once with the factory.
  const std::optional<HostCertificate> certificate_;

  std::map<std::string, TransferPtr> transfers_;  // guarded by mu_
  mutable std::shared_mutex mu_;  // guards transfers_; taken before any share's lock

  // Guards the transfers file: SaveTransfers holds it from its snapshot
  // through the write, so saves land in the order of their snapshots. Taken
  // before mu_, and never while mu_ or a transfer's lock is held.
  mutable std::mutex saveMu_;

  // Guards the callbacks below; held only to copy one out, never while it
  // runs.
  std::mutex callbacksMu_;
  std::shared_ptr<TransferCallback> onStart_, onChanged_;
  std::shared_ptr<TransferEndCallback> onEnd_;

  std::atomic<size_t> runningSessions_{0};
  std::atomic<size_t> waitingPolls_{0};
  ChunkWindow window_;

  // Owner of every task a share starts (polling, answering, sending,
  // hashing); joined by the destructor before anything they use goes.
  TaskGroup tasks_;
  ChecksumQueue checksums_{tasks_};
};

}  // namespace ottersend::host
