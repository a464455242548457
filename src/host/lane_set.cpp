/*
 * Adds peer connections to a running download and tracks which of their channels can carry data.
 * Open lists a lane as not yet open before it sets the handlers, so the callbacks find their entry
 * by number; markOpen and markGone then flip its flag, which OpenChannels reads. Close empties the
 * list, after which a late callback finds no entry and reports no loss. Open learns from the
 * context, not from closed_, that the session is over, so the context has to end before Close
 * runs.
 */
#include "host/lane_set.h"

#include <algorithm>

#include "host/share_host.h"

namespace ottersend::host {

LaneSet::LaneSet(ScopePtr ctx, ottersend::Logger log, Hooks hooks)
    : ctx_(std::move(ctx)), log_(std::move(log)), hooks_(std::move(hooks)) {}

Result<std::string> LaneSet::Open(ShareHost& host, int64_t number, const types::Offer& offer,
                                  std::chrono::nanoseconds gatheringTimeout) {
  auto pc = host.CreatePeerConnection();
  if (!pc) return wrap("failed to create new peer connection", pc.error());
  auto dc = (*pc)->CreateDataChannel("fileTransferLane");
  if (!dc) {
    (*pc)->Close();
    return wrap("failed to create new data channel", dc.error());
  }
  {
    std::lock_guard lk(mu_);
    if (!closed_) lanes_.push_back({number, *pc, *dc, false});
  }
  if (ctx_->Done()) {
    // The session ended meanwhile: Close may have run before the lane was
    // listed.
    (*dc)->Close();
    (*pc)->Close();
    return Error("the download ended");
  }

  // The handlers hold the set weakly: the lanes belong to it.
  std::weak_ptr<LaneSet> weak = shared_from_this();
  rtc::DataChannelHandlers h;
  h.OnOpen = [weak, number] {
    if (auto self = weak.lock()) self->markOpen(number);
  };
  h.OnMessage = [weak](std::string_view, bool) {
    if (auto self = weak.lock(); self && self->hooks_.Stray) self->hooks_.Stray();
  };
  h.OnClose = [weak, number] {
    auto self = weak.lock();
    // markGone comes first, so the flag is cleared even when the session has ended. It gives true
    // once per opening: a failed connection whose channel then closes reports one loss, and a lane
    // that never opened reports none.
    if (self && self->markGone(number) && !self->ctx_->Done() && self->hooks_.Lost) self->hooks_.Lost();
  };
  (*dc)->SetHandlers(std::move(h));
  (*pc)->OnICEConnectionStateChange([weak, number](const std::string& state) {
    if (state != "failed") return;
    auto self = weak.lock();
    if (self && self->markGone(number) && !self->ctx_->Done() && self->hooks_.Lost) self->hooks_.Lost();
  });

  if (auto st = (*pc)->SetRemoteOffer(offer.SDP); !st) return wrap("failed to set remote description", st.error());
  auto answer = (*pc)->CreateAnswer();
  if (!answer) return wrap("failed to create answer", answer.error());
  *answer = types::AnswerAsDtlsServer(offer, std::move(*answer));
  if (auto st = (*pc)->SetLocalAnswer(*answer); !st) return wrap("failed to set local description", st.error());
  // The answer goes out with the candidates gathered within the limit.
  auto gathering = ctx_->WithTimeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(gatheringTimeout));
  (*pc)->WaitForGathering(gathering);
  gathering->Cancel();
  if (ctx_->Done()) return Error("the download ended");
  auto local = (*pc)->LocalDescription();
  // Read back after the wait, since the answer created above predates the gathering; it serves
  // only when there is no local description.
  return types::CompleteAnswer(offer, local ? *local : *answer);
}

std::vector<std::shared_ptr<rtc::DataChannel>> LaneSet::OpenChannels() const {
  std::vector<std::shared_ptr<rtc::DataChannel>> out;
  std::lock_guard lk(mu_);
  for (const auto& l : lanes_)
    if (l.open) out.push_back(l.dc);
  return out;
}

void LaneSet::Close() {
  std::vector<Lane> lanes;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Swapped out so that the channels are closed without mu_, which the close handlers take in
    // markGone.
    lanes.swap(lanes_);
  }
  for (auto& l : lanes) {
    l.dc->Close();
    l.pc->Close();
  }
}

void LaneSet::markOpen(int64_t number) {
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(lanes_.begin(), lanes_.end(), [&](const Lane& l) { return l.Number == number; });
    if (it == lanes_.end()) return;
    it->open = true;
  }
  log_.Info("lane opened", {{"lane", number}});
}

bool LaneSet::markGone(int64_t number) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(lanes_.begin(), lanes_.end(), [&](const Lane& l) { return l.Number == number; });
  if (it == lanes_.end()) return false;
  bool open = it->open;
  // The entry stays listed, so Close still closes its channel and connection.
  it->open = false;
  return open;
}

}  // namespace ottersend::host
