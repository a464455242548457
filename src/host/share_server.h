// A share's server: while the share is armed, one arming context, one
// polling task and exactly one spare session, a connection with its
// "fileTransfer" channel waiting for the next receiver. When a receiver's
// offer arrives the polling task hands it the spare, arms a new spare and
// keeps polling, so receivers download at the same time, each on a session
// of its own, within the share's and the process's slots.
//
// Owned by its Transfer, which outlives it and every task it starts. Its
// lock is its own and is never held together with the share's, nor across a
// call into the WebRTC stack (calls hop to the stack's thread, whose
// callbacks take the share's lock): sessions are taken out under the lock
// and closed after it is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "host/receiver_session.h"
#include "types/offer.h"
#include "types/signaling_message.h"

namespace ottersend::host {

class Transfer;

// Receivers served at the same time, per share and per process. Beyond them
// the polling task tells the service that the sender is busy: offers wait in
// the service's queue and the download page says so.
inline constexpr size_t kMaxDownloadsPerShare = 8;
inline constexpr size_t kMaxDownloadsPerProcess = 32;
// Receivers a share may always serve, even when the process is at its
// limit: receivers of other shares cannot keep a share's own out.
inline constexpr size_t kDownloadsAlwaysPerShare = 1;
// Polls of one process that wait at the service for a receiver at once
// (each holds a connection open): an office of many apps behind one router
// stays well within what the service lets one address keep open. The
// shares beyond them poll as before, a period apart.
inline constexpr size_t kMaxWaitingPolls = 4;
// A share already serving receivers waits only while fewer polls than this
// wait in all, so that such shares hold at most this many: a share whose
// wait ends polls again at once and would keep its turn, and a share
// serving nobody, its first receiver to come, goes first.
inline constexpr size_t kMaxWaitingPollsOfBusyShares = 2;
// Receivers of one address (as the service tags it) that hold their share
// of a share's slots. The service hands the host their further offers only
// when nobody else waits; and while others wait, a receiver of an address
// beyond its share gives its slot up first. A few people behind one router
// still use every slot when they are alone, and one address cannot keep
// everyone else out.
inline constexpr size_t kFairDownloadsPerAddress = kMaxDownloadsPerShare / 2;

// Slots are for receivers that download. While others wait for a full
// share, the receiver that moves the least gives its slot up: one still
// connecting, or connected without asking for the file, kConnectingGrace
// after its answer went out, or one that moved
// less than kFairRate over the last kFairRateWindow while the sender
// waited for it, not for its own link, half of that time or more (on a
// slow uplink every receiver is slow, and none is to blame). A receiver that
// acknowledges a chunk now and then to stay under the idle limit thus no
// longer holds a slot for as long as it likes; a slow but honest one (a
// phone on a weak link) is well above the rate.
inline constexpr auto kConnectingGrace = std::chrono::seconds(10);
inline constexpr auto kFairRateWindow = std::chrono::seconds(20);
inline constexpr int64_t kFairRate = 16 * 1024;  // bytes per second

class ShareServer {
 public:
  explicit ShareServer(Transfer& share) : share_(share) {}
  ShareServer(const ShareServer&) = delete;
  ShareServer& operator=(const ShareServer&) = delete;

  // Arming: a fresh arming context, the spare session and the polling
  // task. Does nothing when already armed. When no connection can be made
  // it fails; a new share (kMustServe) then stays unarmed, a restored one
  // (kRetry) keeps its polling task, which tries again at every tick.
  // Without WebRTC nothing is armed.
  enum class Arming { kMustServe, kRetry };
  Status Arm(Arming mode = Arming::kMustServe);
  // Ends the arming's context and closes every session (delete, disable,
  // shutdown, a file that cannot be served).
  void StopServing();
  // The current arming's context; null for a share never armed.
  ScopePtr Serving() const;

  // The spare session waiting for the next receiver, if armed.
  SessionPtr Spare() const;
  // Sessions with a receiver (connecting or downloading).
  size_t RunningSessions() const;
  // The downloads under way: bytes the receiver has, and for how long.
  struct RunningDownload {
    uint64_t Session = 0;
    int64_t Bytes = 0;        // the receiver holds this much of the file
    int64_t ResumedFrom = 0;  // of which it held this much when it came
    double Seconds = 0;       // since sending began
  };
  std::vector<RunningDownload> RunningDownloads() const;

  // Downloads that broke off part-way, whose receivers may come back to
  // continue them (a page keeps what it received): how far each had come.
  // At most kMaxWaitingToResume, the newest; one goes when a receiver of
  // its address continues or finishes, or when the share stops serving.
  struct WaitingDownload {
    std::string From;  // the address tag of its receiver
    int64_t Bytes = 0;
  };
  static constexpr size_t kMaxWaitingToResume = 8;
  std::vector<WaitingDownload> WaitingToResume() const;
  // A download of the receiver tagged `from` broke off holding `bytes`.
  void DownloadBrokeOff(const std::string& from, int64_t bytes);
  // A receiver tagged `from` continued from `offset`, or finished (offset
  // -1): the download it broke off before is no longer waiting.
  void DownloadTakenUp(const std::string& from, int64_t offset);
  // Whether the share's last poll reached the signaling service.
  bool ServiceReachable() const { return serviceReachable_; }

  // Disposes a session; when the share is still armed under the same
  // context and not withdrawn, registers it again with the service and logs
  // `initFailure` if that fails (a null `initFailure` skips the
  // registration).
  void EndSession(const SessionPtr& s, const char* initFailure);

 private:
  // Makes a spare for the arming of `serving` and installs it when that
  // arming is still current and has none; otherwise closes it again.
  Status armSpare(const ScopePtr& serving);
  // Takes the spare for a receiver (of the address tagged `from`) whose
  // process slot the caller holds; none when the arming of `serving` ended.
  SessionPtr takeSpare(const ScopePtr& serving, const std::string& from);
  // Registers the share again under `serving`, and withdraws it again if a
  // delete, disable or unreadable file ended that arming meanwhile.
  Status registerAgain(const ScopePtr& serving);

  void pollingTask(ScopePtr serving);
  // The address tags that hold kFairDownloadsPerAddress or more of the
  // share's sessions.
  std::vector<std::string> fullAddresses() const;
  // Rolls each receiver's rate window; while receivers wait, one receiver
  // gives its slot up: when some of them are of addresses not yet full, one
  // of an address beyond its share (the one that got the least); else the
  // one that moves the least, if below the fair rate.
  void makeRoomForWaiting(int64_t waiting, int64_t waitingOthers);
  // Answers a receiver's offer on the session it took (`rebuilt`: its
  // description as checked and written anew), and waits for its connection
  // and channel.
  void answer(const SessionPtr& s, const types::SignalingMessage& offer, const types::Offer& rebuilt);
  static void onICEStateChange(const std::weak_ptr<Transfer>& share, const std::weak_ptr<ReceiverSession>& session,
                               const ScopePtr& iceWait, const std::shared_ptr<Signal>& connected,
                               const std::string& state);

  Transfer& share_;  // owns this server

  // Guards ctx_, spare_, sessions_ and waiting_. Never held while the share's lock
  // is, nor across a call into the WebRTC stack or the service.
  mutable std::mutex mu_;
  // The arming's context: ends with StopServing, and with it every session
  // and the polling task. Null for a share never armed.
  ScopePtr ctx_;
  SessionPtr spare_;
  std::map<uint64_t, SessionPtr> sessions_;  // sessions with a receiver
  std::vector<WaitingDownload> waiting_;     // oldest first

  std::atomic<bool> serviceReachable_{true};  // the last poll reached the service
  std::atomic<uint64_t> nextSession_{1};
};

}  // namespace ottersend::host
