#include "host/share_server.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "host/settings.h"
#include "host/share_host.h"
#include "host/transfer.h"
#include "types/offer.h"

namespace ottersend::host {

using Clock = std::chrono::steady_clock;
using types::SignalingMessage;

namespace {

// The first tick time on the period grid (start + k * period) after `t`.
Clock::time_point NextGridPoint(Clock::time_point start, Clock::duration period, Clock::time_point t) {
  auto k = (t - start) / period + 1;
  return start + k * period;
}

// A lost registration is renewed at most this often per share.
constexpr auto kReRegisterInterval = std::chrono::minutes(1);
// The longest a refused poll waits as the service asks ("Retry-After").
// Well within the time after which the service stops counting a share that
// is not polled (5 minutes, its polls recorded once a minute).
constexpr auto kMaxRetryAfter = std::chrono::minutes(2);
// How long an answer the service could not take is sent again: half of
// what the download page waits for an online sender's answer (60 s); and
// how long between tries, unless the service asks for longer (at most
// kAnswerRetryMax).
constexpr auto kAnswerPatience = std::chrono::seconds(30);
constexpr auto kAnswerRetry = std::chrono::seconds(1);
constexpr auto kAnswerRetryMax = std::chrono::seconds(5);
// One try of it: a service that took the connection and says nothing is
// tried again.
constexpr auto kAnswerTryLimit = std::chrono::seconds(10);

// The address tag an offer came with: 16 hex digits, or none. It goes back
// to the service in a header, so nothing else is kept.
std::string AddressTagOf(const SignalingMessage& offer) {
  const auto& tag = offer.From;
  return tag.size() == 16 && tag.find_first_not_of("0123456789abcdef") == std::string::npos ? tag : std::string();
}

}  // namespace

Status ShareServer::armSpare(const ScopePtr& serving) {
  auto s = ReceiverSession::Make(share_.shared_from_this(), nextSession_.fetch_add(1), serving);
  if (!s) return s.error();
  bool installed = false;
  {
    // Decided under the lock: a share deleted, disabled or re-armed while
    // the connection was being made does not get it.
    std::lock_guard lk(mu_);
    if (ctx_ == serving && !serving->Done() && !spare_) {
      spare_ = *s;
      installed = true;
    }
  }
  if (!installed) (*s)->Close();
  return Ok();
}

Status ShareServer::Arm(Arming mode) {
  if (!share_.host->CanServe()) return Ok();  // no WebRTC engine: nothing to serve
  ScopePtr serving;
  {
    std::lock_guard lk(mu_);
    if (ctx_ && !ctx_->Done()) return Ok();  // already armed
    ctx_ = share_.host->Context()->Child();
    serving = ctx_;
  }
  auto st = armSpare(serving);
  if (!st && mode == Arming::kMustServe) {
    serving->Cancel();
    return st;
  }
  // The task keeps to this arming's context, whatever later happens to the
  // share.
  share_.host->tasks().Spawn([self = share_.shared_from_this(), serving] { self->Server().pollingTask(serving); });
  return st;
}

SessionPtr ShareServer::takeSpare(const ScopePtr& serving, const std::string& from) {
  std::lock_guard lk(mu_);
  if (ctx_ != serving || serving->Done() || !spare_) return nullptr;
  SessionPtr s = std::exchange(spare_, nullptr);
  s->From = from;
  sessions_[s->Number] = s;
  const int64_t now = Clock::now().time_since_epoch().count();
  s->Progress->WindowStartNs = now;
  return s;
}

void ShareServer::pollingTask(ScopePtr serving) {
  // A ticker: the first tick one period after arming; while a poll runs, at
  // most one tick is held, so polls never overlap and a slow poll is
  // followed at once by the next.
  const auto period = std::chrono::duration_cast<Clock::duration>(Settings().PollingPeriod);
  const auto start = Clock::now();
  auto due = start + period;
  std::optional<Clock::time_point> lastReRegister;
  const ottersend::Logger& log = share_.Logger;
  ShareHost& host = *share_.host;
  for (;;) {
    if (!serving->SleepUntil(due)) return;
    const auto fired = Clock::now();

    if (share_.TimeOutUTC < Time::Now()) {
      log.Info("transfer timed out", {{"timeOutUTC", share_.TimeOutUTC.Format()}});
      share_.Disable();
      return;
    }
    // Re-arming: a spare handed to the last receiver, or one that could not
    // be made, is made here, so a failure is retried at every tick.
    if (!Spare()) {
      if (auto st = armSpare(serving); !st) log.Error("failed to reset transfer", {{"error", st.error()}});
    }
    // Without a spare, or at a limit, the share takes no receiver now: the
    // service keeps the offers and tells receivers the sender is busy. The
    // process slot is taken before the poll, so an offer the service hands
    // over always finds one; it goes to the receiver or back after the poll.
    // Only this task adds sessions to the share, so its own count holds.
    // A share may always serve kDownloadsAlwaysPerShare receivers, whatever
    // the other shares' receivers hold: its slot is sure, and taken only
    // when a receiver comes. A poll that may take a receiver waits at the
    // service for one, up to a period (the next poll would follow at once),
    // while the process has fewer than kMaxWaitingPolls waiting: a receiver
    // is answered as soon as it comes. One beyond the sure slots holds the
    // slot it took while it waits, so it waits only while, as it starts,
    // the process has kMaxWaitingPolls more to spare, and while fewer than
    // kMaxWaitingPollsOfBusyShares wait: near the limit at most those few
    // slots sit idle at the service for a period, and shares serving nobody
    // keep the other waits.
    const size_t running = RunningSessions();
    const bool always = running < kDownloadsAlwaysPerShare;
    const bool free = Spare() && running < kMaxDownloadsPerShare && (always || host.TakeSessionSlot(false));
    const bool slotTaken = free && !always;
    bool slotUsed = false;
    const bool roomToSpare = always || host.FreeSessionSlots() >= kMaxWaitingPolls;
    const bool waits = free && roomToSpare && host.TakeWaitingPoll(/*busy=*/!always);
    const auto wait = waits ? std::chrono::ceil<std::chrono::seconds>(period) : std::chrono::seconds::zero();
    auto reply = host.signaling().sendPollMessage(share_.ID, share_.HostID, serving, !free, fullAddresses(), wait);
    if (waits) host.ReleaseWaitingPoll();
    // The list shows a share whose service cannot be reached or refuses
    // its polls; it hears of each change, not of every poll.
    const bool reached = reply.ok() && !reply->Refused;
    if (!serving->Done() && serviceReachable_.exchange(reached) != reached) host.OnTransferChanged(share_.ID);
    Clock::duration backOff{};
    if (!reply) {
      if (!serving->Done()) log.Error("polling failed", {{"error", reply.error()}});
    } else if (reply->Refused) {
      // A limit or an outage at the service: polling again at once would
      // only add to it.
      backOff = std::min<Clock::duration>(reply->RetryAfter, kMaxRetryAfter);
      log.Warn("poll refused by the signaling service",
                  {{"error", *reply->Refused}, {"retryAfter", FormatDuration(backOff)}});
    } else if (reply->UnknownShare) {
      // The service no longer knows the share (its database was reset, or
      // the registration expired there): register again, now and then.
      if (!lastReRegister || fired - *lastReRegister >= kReRegisterInterval) {
        lastReRegister = fired;
        log.Warn("share unknown to the signaling service, registering it again");
        if (auto st = registerAgain(serving); !st) log.Error("failed to init new transfer", {{"error", st.error()}});
      }
    } else if (reply->Reply && reply->Reply->Type == "offer") {
      // Anyone with the link can post an offer: only a description written
      // anew from its checked fields reaches the WebRTC stack.
      auto sdp = types::RebuildOffer(reply->Reply->SDP);
      if (!sdp) {
        log.Warn("offer refused", {{"client", reply->Reply->ClientID}, {"error", sdp.error()}});
      } else if (!free) {
        log.Warn("offer left unanswered: the sender is busy", {{"client", reply->Reply->ClientID}});
      } else if (auto s = takeSpare(serving, AddressTagOf(*reply->Reply))) {
        if (!slotTaken) host.TakeSessionSlot(/*always=*/true);
        slotUsed = true;
        // The receiver is answered on a task of its own; this one arms the
        // next spare and keeps polling.
        host.tasks().Spawn([self = share_.shared_from_this(), s, offer = *reply->Reply, rebuilt = std::move(*sdp)] {
          self->Server().answer(s, offer, rebuilt);
        });
        if (auto st = armSpare(serving); !st) log.Error("failed to reset transfer", {{"error", st.error()}});
      }
    }
    if (slotTaken && !slotUsed) host.ReleaseSessionSlot();
    if (serving->Done()) return;
    // Only a share that could take a receiver in a slot come free makes
    // room: without a spare, nobody would take it.
    const bool canMakeRoom = !free && Spare() && reply.ok() && !reply->Refused;
    makeRoomForWaiting(canMakeRoom ? reply->Waiting : 0, canMakeRoom ? reply->WaitingOthers : 0);
    // A receiver just taken may have come with others: the service hands
    // over one offer per poll, so the next poll goes out at once rather
    // than a period later.
    auto grid = NextGridPoint(start, period, fired);
    auto now = Clock::now();
    due = slotUsed || grid <= now ? now : grid;
    if (backOff > Clock::duration::zero()) due = std::max(due, now + backOff);
  }
}

std::vector<std::string> ShareServer::fullAddresses() const {
  std::map<std::string, size_t> held;
  {
    std::lock_guard lk(mu_);
    for (const auto& [n, s] : sessions_)
      if (!s->From.empty()) ++held[s->From];
  }
  std::vector<std::string> full;
  for (const auto& [from, n] : held)
    if (n >= kFairDownloadsPerAddress) full.push_back(from);
  return full;
}

void ShareServer::makeRoomForWaiting(int64_t waiting, int64_t waitingOthers) {
  bool othersWait = waiting > 0;
  // While the file is prepared nobody moves anything: the windows start
  // afresh once it is ready.
  const bool ready = share_.Preparing().State == Transfer::Preparation::kReady;
  const int64_t now = Clock::now().time_since_epoch().count();
  const int64_t window = std::chrono::duration_cast<Clock::duration>(kFairRateWindow).count();
  const int64_t grace = std::chrono::duration_cast<Clock::duration>(kConnectingGrace).count();
  SessionPtr slowest;
  int64_t slowestRate = kFairRate;
  const char* slowestState = "";  // connecting, not asked (for the file) or downloading
  // Per address tag: its sessions, and the one that got the least.
  std::map<std::string, std::pair<size_t, SessionPtr>> byAddress;
  {
    std::lock_guard lk(mu_);
    if (!ready) othersWait = false;
    for (const auto& [n, s] : sessions_) {
      auto& p = *s->Progress;
      // A rate's window starts once the file is ready and the receiver has
      // asked for it: a reader's time before the click is no slow download.
      if (!ready || !p.Asked) {
        p.WindowStartNs = now;
        p.WindowStartBytes = p.Moved();
        p.WindowStartHeldUpNs = p.HeldUpUntil(now);
        p.RecentRate = -1;
      } else if (const int64_t start = p.WindowStartNs; now - start >= window) {
        const int64_t bytes = p.Moved();
        const int64_t heldUp = p.HeldUpUntil(now);
        const double seconds = std::chrono::duration<double>(Clock::duration(now - start)).count();
        p.RecentRate = static_cast<int64_t>(static_cast<double>(bytes - p.WindowStartBytes) / seconds);
        p.RecentlyHeldUp = 2 * (heldUp - p.WindowStartHeldUpNs) >= now - start;
        p.WindowStartNs = now;
        p.WindowStartBytes = bytes;
        p.WindowStartHeldUpNs = heldUp;
      }
      // A receiver not answered yet is not let go: its page would never
      // hear of it.
      if (!othersWait || p.Complete || p.Acknowledged >= share_.FileSize || p.AnsweredNs == 0) continue;
      if (!s->From.empty()) {
        auto& [held, least] = byAddress[s->From];
        ++held;
        if (!least || p.Moved() < least->Progress->Moved()) least = s;
      }
      // Still connecting, or connected without asking for the file (a page
      // whose reader has not clicked yet), counts as moving nothing; a
      // download's rate is known after its first full window, and counts
      // only when the receiver held it up (not the sender's link).
      int64_t rate = s->Opened->Given() && p.Asked ? (p.RecentlyHeldUp ? p.RecentRate.load() : -1)
                                                   : (now - p.AnsweredNs >= grace ? 0 : -1);
      if (rate >= 0 && rate < slowestRate) {
        slowest = s;
        slowestRate = rate;
        slowestState = !s->Opened->Given() ? "connecting" : p.Asked ? "downloading" : "not asked";
      }
    }
  }
  // Receivers of addresses below their share wait: an address beyond its
  // share makes room first, whatever its receivers' rates.
  size_t most = kFairDownloadsPerAddress;
  SessionPtr beyondShare;
  for (const auto& [from, held] : byAddress) {
    if (waitingOthers == 0) break;
    if (held.first > most) {
      most = held.first;
      beyondShare = held.second;
    }
  }
  SessionPtr leaving;
  if (beyondShare) {
    leaving = beyondShare;
    leaving->Logger.Warn("receiver of an address beyond its share of the slots, giving its slot up",
                         {{"addressSessions", static_cast<int64_t>(most)},
                          {"fairShare", static_cast<int64_t>(kFairDownloadsPerAddress)}});
  } else if (slowest) {
    leaving = slowest;
    leaving->Logger.Warn("receiver too slow while others wait, giving its slot up",
                         {{"bytesPerSecond", slowestRate}, {"fairRate", kFairRate}, {"state", slowestState}});
  } else {
    return;
  }
  // The whole session goes, its connection too: a channel closed from this
  // side alone stays open at a receiver that does not play along, and would
  // keep the slot. The share stays registered and polled: nothing to renew,
  // and the polling goes on at once.
  EndSession(leaving, nullptr);
}

void ShareServer::answer(const SessionPtr& s, const SignalingMessage& offer, const types::Offer& rebuilt) {
  const ottersend::Logger& log = s->Logger;
  log.Info("received offer", {{"client", offer.ClientID}});
  const auto& pc = s->PeerConnection;

  std::weak_ptr<Transfer> weak = share_.weak_from_this();
  pc->OnICECandidate([log](const std::optional<std::string>& candidate) {
    if (candidate)
      log.Debug("Sender: ICE candidate check", {{"candidate", *candidate}});
    else
      log.Debug("Sender: ICE gathering completed");
  });

  // Ended by a failed connection; its time limit counts from the answer's
  // going out (below): a receiver has no connection to make before it.
  ScopePtr iceWait = s->ctx->Child();
  auto connected = std::make_shared<Signal>();
  std::weak_ptr<ReceiverSession> weakSession = s;
  pc->OnICEConnectionStateChange([weak, weakSession, iceWait, connected](const std::string& state) {
    onICEStateChange(weak, weakSession, iceWait, connected, state);
  });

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

  // A failure before the answer went out drops this receiver only: the
  // share keeps polling with its spare.
  if (auto st = pc->SetRemoteOffer(rebuilt.SDP); !st) {
    log.Error("failed to set remote description", {{"error", st.error()}});
    return EndSession(s, nullptr);
  }
  log.Info("Create answer");
  auto answer = pc->CreateAnswer();
  if (!answer) {
    log.Error("failed to create answer", {{"error", answer.error()}});
    return EndSession(s, nullptr);
  }
  *answer = types::AnswerAsDtlsServer(rebuilt, std::move(*answer));
  // Gathering is bounded by its own limit and by the session's end.
  gathering = s->ctx->WithTimeout(std::chrono::duration_cast<Clock::duration>(Settings().GatheringTimeout));
  if (auto st = pc->SetLocalAnswer(*answer); !st) {
    log.Error("failed to set local description", {{"error", st.error()}});
    return EndSession(s, nullptr);
  }

  pc->WaitForGathering(gathering);
  if (s->ctx->Done()) return EndSession(s, nullptr);  // deleted, disabled or shut down meanwhile

  auto local = pc->LocalDescription();

  log.Info("Send answer to signaling server");
  SignalingMessage reply;
  reply.ClientID = offer.ClientID;
  reply.TransferID = share_.ID;
  reply.Type = "answer";
  reply.SDP = types::CompleteAnswer(rebuilt, local ? *local : *answer);
  // The receiver waits for this answer, and its offer was handed out only
  // once: a service that is away for a moment (a restart, a proxy failing
  // over: no reply, 5xx or 429) is asked again within the receiver's
  // patience.
  // The service takes the same answer twice, so a reply lost on the way
  // back does no harm.
  const auto giveUp = Clock::now() + kAnswerPatience;
  for (;;) {
    SignalingClient::ReplyStatus status;
    // No try outlasts the patience, nor one round of it.
    const auto tryFor = std::min<Clock::duration>(std::max<Clock::duration>(giveUp - Clock::now(), kAnswerRetry),
                                                  kAnswerTryLimit);
    auto trying = s->ctx->WithTimeout(tryFor);
    auto sent = share_.host->signaling().sendToSignalingServer(reply, share_.HostID, {trying, {}}, &status);
    trying->Cancel();
    if (sent) break;
    // No reply, 5xx, or "too many requests": the service may take it in a
    // moment. Any other refusal stands.
    const bool passing = status.Code == 0 || status.Code == 429 || status.Code >= 500;
    const auto wait = status.RetryAfter > std::chrono::seconds(0)
                          ? std::min<Clock::duration>(status.RetryAfter, kAnswerRetryMax)
                          : Clock::duration(kAnswerRetry);
    if (!passing || Clock::now() + wait > giveUp || s->ctx->Done()) {
      log.Error("failed to send answer", {{"error", sent.error()}});
      return EndSession(s, nullptr);
    }
    log.Warn("failed to send answer, trying again", {{"error", sent.error()}, {"retryIn", FormatDuration(wait)}});
    if (!s->ctx->Sleep(wait)) return EndSession(s, nullptr);
  }
  s->Progress->AnsweredNs = Clock::now().time_since_epoch().count();

  log.Info("Wait for ICE connection to establish");
  // Ended with iceWait (a failed connection, every way out).
  ScopePtr connecting = iceWait->WithTimeout(std::chrono::duration_cast<Clock::duration>(Settings().ICEConnectionTimeout));
  if (connected->Wait(connecting)) {
    log.Info("ICE connection established successfully");
    // The channel must open within the same limit: a receiver that holds
    // the connection without it would hold a download slot for ever.
    if (s->Opened->Wait(connecting)) return;
    if (!connecting->DeadlineExceeded()) return;  // ended: disposed elsewhere
    log.Error("data channel did not open", {{"timeout", FormatDuration(Settings().ICEConnectionTimeout)}});
    return EndSession(s, nullptr);
  }
  if (connecting->DeadlineExceeded()) {
    log.Error("ICE connection timed out", {{"timeout", FormatDuration(Settings().ICEConnectionTimeout)}});
    return EndSession(s, "failed to init new transfer");
  }
  log.Error("ICE connection failed", {{"error", connecting->Err()}});
}

void ShareServer::onICEStateChange(const std::weak_ptr<Transfer>& weak,
                                   const std::weak_ptr<ReceiverSession>& weakSession,
                                const ScopePtr& iceWait, const std::shared_ptr<Signal>& connected,
                                const std::string& state) {
  auto self = weak.lock();
  auto s = weakSession.lock();
  if (!self || !s) return;
  const ottersend::Logger& log = s->Logger;
  log.Debug("ICE connection state changed", {{"state", state}});
  if (state == "connected") {
    log.Info("ICE connection established successfully");
    connected->Give();
  } else if (state == "disconnected") {
    log.Warn("ICE connection disconnected");
  } else if (state == "failed") {
    log.Error("ICE connection failed - STUN/TURN servers may be unavailable");
    iceWait->Cancel();
    // This runs on the WebRTC signaling thread: closing the connection and
    // the HTTP request go to an engine thread.
    self->host->tasks().Spawn(
        [self, s] { self->Server().EndSession(s, "failed to init new transfer with signaling server"); });
  }
}

ScopePtr ShareServer::Serving() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

SessionPtr ShareServer::Spare() const {
  std::lock_guard lk(mu_);
  return spare_;
}

size_t ShareServer::RunningSessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::vector<ShareServer::RunningDownload> ShareServer::RunningDownloads() const {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  std::vector<RunningDownload> out;
  std::lock_guard lk(mu_);
  for (const auto& [number, s] : sessions_) {
    const int64_t started = s->Progress->StartedNs;
    if (started == 0 || s->Progress->Complete) continue;  // connecting, or done
    out.push_back({number, s->Progress->Acknowledged, s->Progress->ResumedFrom,
                   static_cast<double>(now - started) / 1e9});
  }
  return out;
}

std::vector<ShareServer::WaitingDownload> ShareServer::WaitingToResume() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

void ShareServer::DownloadBrokeOff(const std::string& from, int64_t bytes) {
  std::lock_guard lk(mu_);
  if (!ctx_ || ctx_->Done()) return;  // closed because the share stopped serving
  waiting_.push_back({from, bytes});
  if (waiting_.size() > kMaxWaitingToResume) waiting_.erase(waiting_.begin());
}

void ShareServer::DownloadTakenUp(const std::string& from, int64_t offset) {
  std::lock_guard lk(mu_);
  // The download of that address it most likely continues: the newest
  // that had come as far as the offset (any, when it finished).
  for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
    if (it->From == from && (offset <= 0 || it->Bytes >= offset)) {
      waiting_.erase(std::next(it).base());
      return;
    }
  }
}

Status ShareServer::registerAgain(const ScopePtr& serving) {
  auto st = share_.host->signaling().sendInitMessage(share_, serving);
  // A delete, disable or unreadable file that ended this arming while the
  // registration was on its way may have reached the service first; an
  // aborted request may still have landed. Either way the withdrawal is
  // sent again, last.
  if (serving->Done() && (share_.Withdrawn() || !share_.host->Holds(share_.ID)))
    (void)share_.host->signaling().sendDeleteMessage(share_, share_.host->Context());
  return st;
}

void ShareServer::EndSession(const SessionPtr& s, const char* initFailure) {
  bool armed;
  {
    std::lock_guard lk(mu_);
    if (sessions_.erase(s->Number) == 0) return;  // already disposed
    share_.host->ReleaseSessionSlot();
    armed = ctx_ == s->servingCtx && !ctx_->Done();
  }
  s->Logger.Debug("Reset the transfer");  // the line operators know for a receiver's end
  s->Close();
  // The share itself keeps serving with its spare. Registering again renews
  // the share at the service, but only while it is still armed: a share
  // deleted or disabled meanwhile must not come back there.
  if (!armed || !initFailure || share_.Withdrawn()) return;
  if (auto st = registerAgain(s->servingCtx); !st) share_.Logger.Error(initFailure, {{"error", st.error()}});
}

// The arming's context ends first, under no lock: from then on the polling
// task can neither install a spare nor hand one to a receiver, so what is
// taken out next is all there is.
void ShareServer::StopServing() {
  if (auto serving = Serving()) serving->Cancel();
  std::vector<SessionPtr> sessions;
  {
    std::lock_guard lk(mu_);
    if (spare_) sessions.push_back(std::exchange(spare_, nullptr));
    for (auto& [n, s] : sessions_) {
      sessions.push_back(std::move(s));
      share_.host->ReleaseSessionSlot();
    }
    sessions_.clear();
    waiting_.clear();
  }
  for (const auto& s : sessions) s->Close();
}

}  // namespace ottersend::host
