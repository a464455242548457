// The serving session: the polling task that waits for a receiver's offer,
// answers it with the complete local description and waits for ICE.
#include <chrono>

#include "host/settings.h"
#include "host/transfer.h"
#include "host/transfer_manager.h"

namespace ottersend::host {

using Clock = std::chrono::steady_clock;
using types::SignalingMessage;

namespace {

// The first tick time on the period grid (start + k * period) after `t`.
Clock::time_point NextGridPoint(Clock::time_point start, Clock::duration period, Clock::time_point t) {
  auto k = (t - start) / period + 1;
  return start + k * period;
}

}  // namespace

void Transfer::StartPolling() {
  auto [pc, dc, scope] = CurrentArming();
  if (!pc || !scope) return;  // no WebRTC engine: nothing to serve
  // The task keeps to the connection and context of this arming, whatever a
  // later Reset writes into the transfer.
  manager->tasks().Spawn([self = shared_from_this(), pc, scope] { self->pollingTask(pc, scope); });
}

void Transfer::pollingTask(std::shared_ptr<rtc::PeerConnection> pc, ScopePtr scope) {
  // A ticker: the first tick one period after arming; while a poll runs, at
  // most one tick is held, so polls never overlap and a slow poll is
  // followed at once by the next.
  const auto period = std::chrono::duration_cast<Clock::duration>(Settings().PollingPeriod);
  const auto start = Clock::now();
  auto due = start + period;
  for (;;) {
    if (!scope->SleepUntil(due)) return;
    const auto fired = Clock::now();

    if (TimeOutUTC < Time::Now()) {
      Logger.Info("transfer timed out", {{"timeOutUTC", TimeOutUTC.Format()}});
      Disable();
      return;
    }
    auto reply = manager->signaling().sendPollMessage(ID, scope);
    if (!reply) {
      if (scope->Done()) return;
      Logger.Error("polling failed", {{"error", reply.error()}});
    } else if (reply->Reply && reply->Reply->Type == "offer") {
      handleOffer(pc, scope, *reply->Reply);
      return;
    }
    auto grid = NextGridPoint(start, period, fired);
    auto now = Clock::now();
    due = grid <= now ? now : grid;
  }
}

void Transfer::handleOffer(const std::shared_ptr<rtc::PeerConnection>& pc, const ScopePtr& scope,
                           const SignalingMessage& offer) {
  Logger.Info("received offer", {{"client", offer.ClientID}});

  std::weak_ptr<Transfer> weak = weak_from_this();
  const ottersend::Logger log = Logger;
  pc->OnICECandidate([log](const std::optional<std::string>& candidate) {
    if (candidate)
      log.Debug("Sender: ICE candidate check", {{"candidate", *candidate}});
    else
      log.Debug("Sender: ICE gathering completed");
  });

  ScopePtr iceWait = scope->WithTimeout(std::chrono::duration_cast<Clock::duration>(Settings().ICEConnectionTimeout));
  auto connected = std::make_shared<Signal>();
  pc->OnICEConnectionStateChange(
      [weak, iceWait, connected](const std::string& state) { onICEStateChange(weak, iceWait, connected, state); });

  ScopePtr gathering;
  // Every way out ends the scopes this offer opened.
  struct EndScopes {
    ScopePtr& ice;
    ScopePtr& gathering;
    ~EndScopes() {
      ice->Cancel();
      if (gathering) gathering->Cancel();
    }
  } endScopes{iceWait, gathering};

  if (auto st = pc->SetRemoteOffer(offer.SDP); !st) {
    Logger.Error("failed to set remote description", {{"error", st.error()}});
    return;
  }
  Logger.Info("Create answer");
  auto answer = pc->CreateAnswer();
  if (!answer) {
    Logger.Error("failed to create answer", {{"error", answer.error()}});
    return;
  }
  // Gathering is bounded by its own limit, on a fresh root: ending the
  // transfer context does not cut it short.
  gathering = Scope::Root()->WithTimeout(std::chrono::duration_cast<Clock::duration>(Settings().GatheringTimeout));
  if (auto st = pc->SetLocalAnswer(*answer); !st) {
    Logger.Error("failed to set local description", {{"error", st.error()}});
    return;
  }

  // The gathering watcher reads the state every 100 ms.
  auto gatheringDone = std::make_shared<Signal>();
  manager->tasks().Spawn([pc, gathering, gatheringDone] {
    while (!gathering->Done() && pc->ICEGatheringState() != rtc::GatheringState::Complete)
      gathering->Sleep(std::chrono::milliseconds(100));
    gatheringDone->Give();
  });
  gatheringDone->Wait(Scope::Root());

  auto local = pc->LocalDescription();
  std::string sdp = local ? *local : *answer;

  Logger.Info("Send answer to signaling server");
  SignalingMessage reply;
  reply.ClientID = offer.ClientID;
  reply.TransferID = ID;
  reply.Type = "answer";
  reply.SDP = sdp;
  if (auto sent = manager->signaling().sendToSignalingServer(reply); !sent) {
    Logger.Error("failed to send answer", {{"error", sent.error()}});
    return;
  }

  Logger.Info("Wait for ICE connection to establish");
  if (connected->Wait(iceWait)) {
    Logger.Info("ICE connection established successfully");
    return;
  }
  if (iceWait->DeadlineExceeded()) {
    Logger.Error("ICE connection timed out", {{"timeout", FormatDuration(Settings().ICEConnectionTimeout)}});
    if (auto st = Reset(); !st) Logger.Error("failed to reset transfer", {{"error", st.error()}});
    if (auto st = manager->signaling().sendInitMessage(*this); !st)
      Logger.Error("failed to init new transfer", {{"error", st.error()}});
    return;
  }
  Logger.Error("ICE connection failed", {{"error", iceWait->Err()}});
}

void Transfer::onICEStateChange(const std::weak_ptr<Transfer>& weak, const ScopePtr& iceWait,
                                const std::shared_ptr<Signal>& connected, const std::string& state) {
  auto self = weak.lock();
  if (!self) return;
  self->Logger.Debug("ICE connection state changed", {{"state", state}});
  if (state == "connected") {
    self->Logger.Info("ICE connection established successfully");
    connected->Give();
  } else if (state == "disconnected") {
    self->Logger.Warn("ICE connection disconnected");
  } else if (state == "failed") {
    self->Logger.Error("ICE connection failed - STUN/TURN servers may be unavailable");
    iceWait->Cancel();
    // This runs on the WebRTC signaling thread: the reset and the HTTP
    // request go to an engine thread.
    self->manager->tasks().Spawn([self] {
      if (auto st = self->Reset(); !st) self->Logger.Error("failed to reset transfer", {{"error", st.error()}});
      if (auto st = self->manager->signaling().sendInitMessage(*self); !st)
        self->Logger.Error("failed to init new transfer with signaling server", {{"error", st.error()}});
    });
  }
}

}  // namespace ottersend::host
