// The registry of transfers keyed by ID, with the manager context, the
// persistence of the transfers file and the start/end callbacks. Its lock
// stays inside: callers get snapshots (List, GetTransfer).
//
// Lock order: mu_ (manager) before any Transfer::Mu; no registry operation is
// called while a transfer's lock is held, and no lock is held across a call
// into the WebRTC stack or an HTTP request.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/cancel.h"
#include "base/log.h"
#include "base/task_group.h"
#include "host/rtc.h"
#include "host/signaling.h"
#include "host/transfer.h"

namespace ottersend::host {

using TransferCallback = std::function<void(const std::string& id)>;
// A receiver's download ended: `complete` when the receiver confirmed the end.
using DownloadEndedCallback = std::function<void(const std::string& id, bool complete)>;

class TransferManager {
 public:
  // `signaling` and `factory` outlive the manager. Without a factory shares
  // are registered but never armed (tools that only list or delete shares).
  TransferManager(ScopePtr parent, Logger logger, SignalingClient& signaling, rtc::PeerConnectionFactory* factory);
  ~TransferManager();

  const ScopePtr Ctx;  // the manager context
  const ottersend::Logger Logger;

  void Cancel() { Ctx->Cancel(); }

  // Set once by start-up, read from WebRTC threads.
  void SetOnTransferStart(TransferCallback fn);
  void SetOnTransferEnd(TransferCallback fn);
  // Any other change the list shows: preparing progress, a share that
  // became unavailable.
  void SetOnTransferChanged(TransferCallback fn);
  void SetOnDownloadEnded(DownloadEndedCallback fn);
  void OnTransferStart(const std::string& id);
  void OnTransferEnd(const std::string& id);
  void OnTransferChanged(const std::string& id);
  void OnDownloadEnded(const std::string& id, bool complete);

  std::optional<TransferPtr> GetTransfer(const std::string& id) const;
  bool HasFilePath(const std::string& path) const;
  std::vector<TransferPtr> List() const;
  size_t Count() const;

  Status SaveTransfers() const;
  Status LoadTransfers();
  void Shutdown();

  // Creates a share: a transfer when created, none and no error when the
  // file is already shared, an error when it failed.
  Result<TransferPtr> NewTransfer(const std::string& input);
  void DeleteTransfer(const std::string& id);

  SignalingClient& signaling() { return signaling_; }
  rtc::PeerConnectionFactory* factory() { return factory_; }
  // Owner of every task a transfer starts (polling, gathering, sending).
  TaskGroup& tasks() { return tasks_; }

  // A connection for one session (Transfer::Arm makes them); null without a
  // factory.
  Result<std::shared_ptr<rtc::PeerConnection>> CreatePeerConnection();
  // On failure the connection is closed.
  static Result<std::shared_ptr<rtc::DataChannel>> CreateDataChannel(const std::shared_ptr<rtc::PeerConnection>& pc);

  // Sessions with a receiver across every share: a session is counted from
  // the offer it takes until it is disposed.
  // False at kMaxDownloadsPerProcess, unless `always` (a share's own
  // kDownloadsAlwaysPerShare).
  bool TakeSessionSlot(bool always = false);
  void ReleaseSessionSlot();
  size_t RunningSessions() const { return runningSessions_.load(); }

  // Queues the checksum of `t` under its arming `serving` (preparing.cpp):
  // computed on a task of its own once fewer than kMaxPreparingAtOnce run,
  // skipped when `serving` has ended by then.
  void QueuePreparing(const TransferPtr& t, const ScopePtr& serving);

 private:
  // HasFilePath with mu_ already held.
  bool hasFilePathLocked(const std::string& path) const;

  SignalingClient& signaling_;
  rtc::PeerConnectionFactory* const factory_;

  std::map<std::string, TransferPtr> transfers_;  // guarded by mu_
  mutable std::shared_mutex mu_;  // guards transfers_; taken before any share's lock

  // Guards the transfers file: SaveTransfers holds it from its snapshot
  // through the write, so saves land in the order of their snapshots. Taken
  // before mu_, and never while mu_ or a transfer's lock is held.
  mutable std::mutex saveMu_;

  void setCallback(std::shared_ptr<TransferCallback>& slot, TransferCallback fn);
  void runCallback(const std::shared_ptr<TransferCallback>& slot, const std::string& id);
  // Takes queued shares one after another until none is left.
  void preparingTask();

  std::mutex callbacksMu_;  // guards the callbacks below
  std::shared_ptr<TransferCallback> onStart_, onEnd_, onChanged_;
  std::shared_ptr<DownloadEndedCallback> onDownloadEnded_;

  // Guards the preparing queue and the number of preparing tasks. Held
  // only to take or add an entry, never across the hashing.
  std::mutex prepareMu_;
  std::deque<std::pair<std::weak_ptr<Transfer>, ScopePtr>> prepareQueue_;
  size_t preparingTasks_ = 0;

  std::atomic<size_t> runningSessions_{0};
  // Receivers being sent chunks at the moment, across every share
  // (file_sender.cpp); they split kChunksInFlight.
  friend class SendingReceiver;
  std::atomic<int64_t> sendingReceivers_{0};

  TaskGroup tasks_;
};

// Decoding and encoding of the transfers file (exposed for tests).
Result<std::vector<PersistentTransfer>> DecodeTransfers(std::string_view text);
std::string EncodeTransfers(const std::vector<PersistentTransfer>& list);

}  // namespace ottersend::host
