// One receiver: its connection and "fileTransfer" channel, made as a share's
// spare, handed to a receiver with its offer, and disposed when the channel
// closes or the connection fails or times out. The session sends the file on
// its channel (the messages are written and read in types/channel_message.h)
// and keeps the receiver's acknowledgement queue, window and progress.
//
// Threads: the channel's handlers run on the WebRTC signaling thread and
// never block; the sending runs on a sender task started when the channel
// opens, the close work on an engine thread. The handlers hold the share and
// the session weakly: the channel belongs to the session, and a strong
// reference back would keep both alive for ever.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/log.h"
#include "base/result.h"
#include "net/rtc.h"

namespace ottersend::host {

class LaneSet;
class Transfer;

// How long a receiver is given to close its channel once told that the file
// cannot be read, before the sender closes it.
inline constexpr auto kFailureNoticeGrace = std::chrono::seconds(5);

// How far one receiver's download has come; written by its sender task,
// read by the list and by the share's polling task.
struct DownloadProgress {
  std::atomic<int64_t> Acknowledged{0};   // bytes the receiver has confirmed, from the file's start
  std::atomic<int64_t> ResumedFrom{0};    // bytes the receiver held already when it came (resumed)
  std::atomic<int64_t> StartedNs{0};      // steady clock at the first chunk; 0 before
  std::atomic<bool> EndSent{false};       // "EOF" went out
  std::atomic<bool> Delivered{false};     // every chunk was acknowledged
  std::atomic<bool> Complete{false};      // the receiver confirmed the end after it (not as damaged)
  std::atomic<bool> Damaged{false};       // the receiver found the file's checksum wrong
  // How long the sender waited for the receiver's acknowledgements with
  // everything it had sent gone from the channel's buffer: the receiver,
  // not the sender's link, held the download up. The time of a wait still
  // going on counts from WaitingSinceNs (0 when none).
  std::atomic<int64_t> HeldUpNs{0};
  std::atomic<int64_t> WaitingSinceNs{0};
  std::atomic<int64_t> AnsweredNs{0};     // steady clock when its answer went out; 0 before
  std::atomic<bool> Asked{false};         // the receiver asked for the file (its download began)
  // The share's polling task measures the rate over windows of
  // kFairRateWindow; only it writes these.
  std::atomic<int64_t> WindowStartNs{0};
  std::atomic<int64_t> WindowStartBytes{0};
  std::atomic<int64_t> WindowStartHeldUpNs{0};
  std::atomic<int64_t> RecentRate{-1};    // bytes per second over the last full window; -1 before one
  std::atomic<bool> RecentlyHeldUp{false};  // the receiver held it up half of the last full window or more

  // Bytes this session moved (not those the receiver held when it came).
  int64_t Moved() const { return std::max<int64_t>(0, Acknowledged - ResumedFrom); }

  // HeldUpNs with the wait going on at `now`; read in this order, a wait
  // that just ended is missed rather than counted twice.
  int64_t HeldUpUntil(int64_t now) const {
    const int64_t done = HeldUpNs;
    const int64_t since = WaitingSinceNs;
    return done + (since > 0 ? now - since : 0);
  }
};

class ReceiverSession : public std::enable_shared_from_this<ReceiverSession> {
 public:
  // The way a session is made: a connection from the share's host, its
  // "fileTransfer" channel and the channel's handlers, under the arming
  // `serving` of `share`. (The constructor is public for make_shared only.)
  static Result<std::shared_ptr<ReceiverSession>> Make(const std::shared_ptr<Transfer>& share, uint64_t number,
                                                       const ScopePtr& serving);

  const uint64_t Number;  // logged as "session"
  const std::shared_ptr<rtc::PeerConnection> PeerConnection;
  const std::shared_ptr<rtc::DataChannel> DataChannel;
  // A child of the arming's context; ended when the session is disposed,
  // so every task and wait of this receiver ends with it.
  const ScopePtr ctx;
  const ScopePtr servingCtx;  // the arming's context it was made under
  const ottersend::Logger Logger;  // the share's logger with "session"
  // The service's tag of the address its offer came from (empty when the
  // service gives none); set when the offer is taken, before the session
  // joins the share's receivers, and never after.
  std::string From;
  // Given when its channel opens: a receiver whose connection came up but
  // whose channel never opens is dropped like one that never connected.
  const std::shared_ptr<Signal> Opened = std::make_shared<Signal>();
  const std::shared_ptr<DownloadProgress> Progress = std::make_shared<DownloadProgress>();

  // Ends the session's context and closes its channel and connection. Call
  // without any lock held: closing runs the stack's callbacks.
  void Close() const;

  // The channel's state: acknowledgement queue, window, idle limit.
  class Channel;

  ReceiverSession(uint64_t number, std::shared_ptr<rtc::PeerConnection> pc, std::shared_ptr<rtc::DataChannel> dc,
                  const ScopePtr& serving, ottersend::Logger logger);

 private:
  // Installs the channel's handlers, with a fresh acknowledgement queue.
  void installHandlers(const std::weak_ptr<Transfer>& share);

  std::shared_ptr<Channel> channel_;  // set once by Make, shared with the handlers
  std::shared_ptr<LaneSet> lanes_;    // set once by Make: the receiver's further connections
};

using SessionPtr = std::shared_ptr<ReceiverSession>;

}  // namespace ottersend::host
