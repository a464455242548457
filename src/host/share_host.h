// What a share needs of the registry that holds it: the engine's context and
// tasks, the service client, connections, the process-wide limits and the
// events the app hears. TransferManager is the implementation; a share holds
// it as this interface, so the share does not depend on the registry.
//
// Every method may be called from any engine thread. None is called while a
// share's lock is held, except ReleaseSessionSlot, which takes no lock.
#pragma once

#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "base/task_group.h"
#include "host/chunk_window.h"
#include "net/rtc.h"
#include "host/signaling.h"

namespace ottersend::host {

class Transfer;

// How a receiver's download ended.
enum class DownloadEnd {
  kFinished,  // the whole file went out and the receiver confirmed it (verified, or not saying)
  kDamaged,   // the whole file went out and the receiver found its checksum wrong
  kStopped,   // anything else: broken off, or an end the receiver claimed too early
};

class ShareHost {
 public:
  virtual ~ShareHost() = default;

  // The registry's context: every arming is a child of it.
  virtual ScopePtr Context() const = 0;
  // Owner of every task a share starts (polling, answering, sending).
  virtual TaskGroup& tasks() = 0;
  virtual SignalingClient& signaling() = 0;
  // Whether connections can be made at all (a WebRTC factory is there).
  virtual bool CanServe() const = 0;
  // A connection for one receiver, with the settings' ICE servers,
  // showing the installation's certificate.
  virtual Result<std::shared_ptr<rtc::PeerConnection>> CreatePeerConnection() = 0;
  // What every link carries after its '#' so that the page can check that
  // certificate; empty when there is none.
  virtual std::string LinkFragment() const = 0;

  // Receivers across every share: a receiver is counted from the offer it
  // takes until its session is disposed (a slot beyond a share's own is
  // taken before the poll that may bring the offer, and held while it
  // waits). False at the process limit, unless `always` (a share's own
  // kDownloadsAlwaysPerShare).
  virtual bool TakeSessionSlot(bool always) = 0;
  virtual void ReleaseSessionSlot() = 0;
  // Slots left below the process limit (0 at or beyond it).
  virtual size_t FreeSessionSlots() const = 0;
  // Polls waiting at the service across every share: false at
  // kMaxWaitingPolls, and for a share serving receivers (`busy`) at
  // kMaxWaitingPollsOfBusyShares.
  virtual bool TakeWaitingPoll(bool busy) = 0;
  virtual void ReleaseWaitingPoll() = 0;
  // The chunks in flight that every receiver being sent chunks shares.
  virtual ChunkWindow& Window() = 0;
  // Queues the checksum of `t` under its arming `serving`.
  virtual void QueuePreparing(const std::shared_ptr<Transfer>& t, const ScopePtr& serving) = 0;

  // Whether the share `id` is still in the registry.
  virtual bool Holds(const std::string& id) const = 0;
  virtual Status SaveTransfers() const = 0;

  // Events for the app: a receiver's channel opened; it closed, and how
  // the download ended; anything else the list shows changed (preparing
  // progress, a download's progress, a share that became unavailable or
  // unreachable).
  virtual void OnTransferStart(const std::string& id) = 0;
  virtual void OnTransferEnd(const std::string& id, DownloadEnd end) = 0;
  virtual void OnTransferChanged(const std::string& id) = 0;
};

}  // namespace ottersend::host
