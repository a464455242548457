// The further connections ("lanes") a receiver adds to its download. Over a
// long round trip one connection's congestion window and the receiving
// browser's socket buffer hold a download back; several connections side by
// side carry more. Each lane is a peer connection of the share's host with
// one channel, made from an offer the receiver sends over the download's
// first channel and answered there (the first channel is already the
// verified sender, so no service is involved). The sender task spreads the
// chunks over the first channel and every open lane; the receiver puts them
// back in order and acknowledges on the first channel.
//
// A lane that closes after it opened ends the download's session (its
// chunks in flight are lost; the receiver continues on a new connection);
// one that never opens is never used.
//
// Threads: Open runs on an engine task and may wait (setting descriptions
// hops to the WebRTC signaling thread); the lanes' handlers run on that
// thread and never block; OpenChannels is called by the sender task. No
// call into the stack is made under mu_.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/log.h"
#include "base/result.h"
#include "net/rtc.h"
#include "types/offer.h"

namespace ottersend::host {

class ShareHost;

// Connections in all (the first one included) a download may use.
inline constexpr int64_t kMaxLanes = 4;

class LaneSet : public std::enable_shared_from_this<LaneSet> {
 public:
  // What the lanes tell the session: a lane that was open went away
  // (`lost`), or the receiver sent a message on one (`stray`: lanes carry
  // nothing from the receiver). Both run on the signaling thread.
  struct Hooks {
    std::function<void()> Lost;
    std::function<void()> Stray;
  };

  // `ctx`: the session's context; the lanes' waits end with it.
  LaneSet(ScopePtr ctx, ottersend::Logger log, Hooks hooks);

  // Makes lane `number`'s connection and channel from its offer (checked
  // and written anew already) and gives the answer with its candidates.
  Result<std::string> Open(ShareHost& host, int64_t number, const types::Offer& offer,
                           std::chrono::nanoseconds gatheringTimeout);

  // The lanes' channels that are open now.
  std::vector<std::shared_ptr<rtc::DataChannel>> OpenChannels() const;

  // Closes every lane; a lane opened afterwards is closed at once.
  void Close();

 private:
  struct Lane {
    int64_t Number = 0;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::DataChannel> dc;
    bool open = false;
  };
  void markOpen(int64_t number);
  // Forgets lane `number`; true when it had opened.
  bool markGone(int64_t number);

  const ScopePtr ctx_;
  const ottersend::Logger log_;
  const Hooks hooks_;
  mutable std::mutex mu_;  // guards lanes_ and closed_
  std::vector<Lane> lanes_;
  bool closed_ = false;
};

}  // namespace ottersend::host
