/*
 * Keeps the signaling state of every share in four maps under one mutex and matches receivers'
 * offers with the answers hosts give. An offer enters a queue in AddOffer, moves to taken_ in
 * TakeOffer, and ends when Answer stores the SDP that GetAnswer then returns. The client entry,
 * not the queued copy, decides whether an offer still counts: its times and Taken flag are checked
 * wherever queues are read. Callers pass the current time in, and expired state goes partly during
 * their calls and otherwise in Sweep. News callbacks run only after the mutex is released.
 */
#include "service/memory_relay.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace ottersend::service {
std::string AddressTag(const std::string& hostDigest, const std::string& transferID, const std::string& address) {
  // The newlines keep the fields apart: "ab" and "c" hash differently from "a" and "bc". With the
  // share in the text, one address gets unrelated tags in different shares.
  const std::string text = hostDigest + '\n' + transferID + '\n' + address;
  std::array<unsigned char, 8> tag;
  crypto_generichash(tag.data(), tag.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     nullptr, 0);
  // Two hex digits for each of the 8 bytes and the closing NUL: 17.
  char hex[2 * tag.size() + 1];
  sodium_bin2hex(hex, sizeof hex, tag.data(), tag.size());
  return hex;
}

std::string NewClientID() {
  // A static's initializer runs once even when threads race here, so libsodium is set up before
  // the first random bytes are drawn.
  static const int ready = sodium_init();
  (void)ready;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, b, sizeof b);
  return hex;
}

Result<std::pair<Relay::Queueing, std::string>> MemoryRelay::AddOffer(const std::string& transferID,
                                                                      const std::string& sdp,
                                                                      const std::string& from,
                                                                      Clock::time_point now) {
  using Added = std::pair<Queueing, std::string>;
  std::string id;
  {
    std::lock_guard lk(mu_);
    auto& queue = offers_[transferID];
    // Gone receivers leave the queue first, so that they don't use up the share's or the address's
    // allowance below.
    std::erase_if(queue, [&](const Offer& o) { return !ReceiverThereLocked(o, now); });
    // The last two limits span all shares: offers still queued, and clients kept in any state,
    // taken and answered ones included.
    if (queue.size() >= kMaxOffersPerShare || WaitingLocked() >= kMaxClients || clients_.size() >= kMaxKept)
      return Added(Queueing::Full, "");
    auto fromAddress = std::count_if(queue.begin(), queue.end(), [&](const Offer& o) { return o.From == from; });
    if (static_cast<size_t>(fromAddress) >= kMaxOffersPerAddress) return Added(Queueing::AddressFull, "");
    id = NewClientID();
    queue.push_back({id, sdp, from, now});
    // Queue and client entry are made under the same lock: an offer without its client would count
    // as gone. LastSeen starts at now, so the receiver has the full ReceiverGone to make its first
    // poll.
    clients_[id] = {transferID, std::nullopt, false, now, now};
  }
  if (news_.Offered) news_.Offered(transferID);
  return Added(Queueing::Queued, std::move(id));
}

size_t MemoryRelay::WaitingLocked() const {
  size_t n = 0;
  for (const auto& [id, queue] : offers_) n += queue.size();
  return n;
}

// LastSeen is set by AddOffer and renewed by GetAnswer, so a receiver stays there by polling. A
// gap of exactly ReceiverGone still counts as there.
bool MemoryRelay::ReceiverThereLocked(const Offer& o, Clock::time_point now) const {
  auto c = clients_.find(o.ClientID);
  return c != clients_.end() && now - c->second.LastSeen <= times_.ReceiverGone;
}

// Once taken, a client lives by At and not by its polls. Answer sets At again, which gives the
// receiver a new AnswerWait to fetch the answer.
bool MemoryRelay::LiveLocked(const Client& c, Clock::time_point now) const {
  return c.Taken ? now - c.At <= times_.AnswerWait : now - c.LastSeen <= times_.ReceiverGone;
}

Result<std::optional<Relay::Offer>> MemoryRelay::TakeOffer(const std::string& transferID,
                                                           const std::vector<std::string>& full, Clock::time_point now) {
  std::lock_guard lk(mu_);
  // Offers whose answer never came go back to the front of the queue while
  // their receivers still ask; answered or gone ones are forgotten here.
  if (auto t = taken_.find(transferID); t != taken_.end()) {
    auto& handedOut = t->second;
    // Walked from the back because each one is pushed to the front: A, B handed out before a
    // queued C become A, B, C again.
    for (auto o = handedOut.rbegin(); o != handedOut.rend(); ++o) {
      auto c = clients_.find(o->ClientID);
      if (c == clients_.end() || !c->second.Taken || c->second.AnswerSDP || !ReceiverThereLocked(*o, now)) continue;
      if (now - c->second.At < times_.AnswerLost) continue;
      c->second.Taken = false;
      offers_[transferID].push_front(*o);
      // The queue has its copy by now; the empty ID marks this one for removal below.
      o->ClientID.clear();
    }
    std::erase_if(handedOut, [&](const Offer& o) {
      auto c = clients_.find(o.ClientID);
      return o.ClientID.empty() || c == clients_.end() || !c->second.Taken || c->second.AnswerSDP;
    });
    if (handedOut.empty()) taken_.erase(t);
  }
  auto it = offers_.find(transferID);
  if (it == offers_.end()) return std::optional<Offer>();
  auto& queue = it->second;
  // Offers whose receivers have gone are dropped, not answered one by one.
  while (!queue.empty() && !ReceiverThereLocked(queue.front(), now)) {
    // Without its client entry, a receiver that polls after all gets the default reply, and a late
    // answer is refused.
    clients_.erase(queue.front().ClientID);
    queue.pop_front();
  }
  if (queue.empty()) {
    offers_.erase(it);
    return std::optional<Offer>();
  }
  // The oldest offer from an address not in `full` goes first. With offers from a, a, b and `full`
  // holding a, b's is taken; with both in `full`, the first of a's is. The fallback to the front
  // is sound because the loop above left a live offer there.
  auto next = std::find_if(queue.begin(), queue.end(), [&](const Offer& o) {
    return ReceiverThereLocked(o, now) && std::find(full.begin(), full.end(), o.From) == full.end();
  });
  if (next == queue.end()) next = queue.begin();
  Offer o = std::move(*next);
  queue.erase(next);
  // The receiver's wait for the answer starts now.
  if (auto c = clients_.find(o.ClientID); c != clients_.end()) {
    c->second.Taken = true;
    c->second.At = now;
  }
  // A copy stays behind so that a later call can put the offer back if no answer comes.
  taken_[transferID].push_back(o);
  return std::optional<Offer>(std::move(o));
}

Result<bool> MemoryRelay::Answer(const std::string& clientID, const std::string& transferID, const std::string& sdp,
                                 Clock::time_point now) {
  {
    std::lock_guard lk(mu_);
    auto it = clients_.find(clientID);
    if (it == clients_.end() || !LiveLocked(it->second, now)) return false;
    Client& c = it->second;
    if (c.TransferID != transferID) return false;
    // A host repeating the same answer is told it succeeded, without a second notification; a
    // different one is refused and the first stays.
    if (c.AnswerSDP) return *c.AnswerSDP == sdp;
    if (!c.Taken) {
      // Put back because its answer did not come, and now it did: it is
      // handed out no more.
      if (auto q = offers_.find(transferID); q != offers_.end())
        std::erase_if(q->second, [&](const Offer& o) { return o.ClientID == clientID; });
      c.Taken = true;
    }
    c.AnswerSDP = sdp;
    c.At = now;
  }
  if (news_.Answered) news_.Answered(clientID);
  return true;
}

// Reading an answer doesn't remove it, so a receiver that missed the reply can ask again while its
// client is live.
Relay::AnswerReply MemoryRelay::GetAnswer(const std::string& clientID, Clock::time_point now) {
  AnswerReply reply;
  std::string lost;  // the share of an offer taken whose answer is lost: to be handed out again
  {
    std::lock_guard lk(mu_);
    auto it = clients_.find(clientID);
    if (it == clients_.end() || !LiveLocked(it->second, now)) return {};
    Client& c = it->second;
    c.LastSeen = now;
    if (c.AnswerSDP) return {AnswerState::Ready, *c.AnswerSDP};
    reply = {AnswerState::Pending, "", SenderLocked(c.TransferID, now)};
    // The same limit as in TakeOffer: once this holds, the host's next take does put the offer
    // back.
    if (c.Taken && now - c.At >= times_.AnswerLost) lost = c.TransferID;
  }
  // Its host's next poll takes it again (TakeOffer puts it back): a poll
  // waiting now hears of it.
  if (!lost.empty() && news_.Offered) news_.Offered(lost);
  return reply;
}

Result<bool> MemoryRelay::Withdraw(const std::string& clientID) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(clientID);
  if (it == clients_.end()) return false;
  // Only the queue is searched. A copy in taken_ is dropped later, when its client is no longer
  // found.
  if (auto q = offers_.find(it->second.TransferID); q != offers_.end())
    std::erase_if(q->second, [&](const Offer& o) { return o.ClientID == clientID; });
  clients_.erase(it);
  return true;
}

Result<Relay::Waiting> MemoryRelay::SenderPolled(const std::string& transferID, bool busy,
                                                 const std::vector<std::string>& full, Clock::time_point now) {
  std::lock_guard lk(mu_);
  // Noted even when nothing is queued: this is what keeps the share from turning Offline.
  senders_[transferID] = {now, busy};
  Waiting waiting;
  auto it = offers_.find(transferID);
  if (it == offers_.end()) return waiting;
  for (const Offer& o : it->second) {
    if (!ReceiverThereLocked(o, now)) continue;
    // With live offers from a, a, b and `full` holding a, All is 3 and Others is 1.
    ++waiting.All;
    if (std::find(full.begin(), full.end(), o.From) == full.end()) ++waiting.Others;
  }
  return waiting;
}

Result<Relay::SenderState> MemoryRelay::Sender(const std::string& transferID, Clock::time_point now) {
  std::lock_guard lk(mu_);
  return SenderLocked(transferID, now);
}

Relay::SenderState MemoryRelay::SenderLocked(const std::string& transferID, Clock::time_point now) const {
  auto it = senders_.find(transferID);
  // A share not polled since this service started counts from its start.
  Clock::time_point last = it == senders_.end() ? started_ : it->second.LastPoll;
  if (now - last > kSenderGone) return SenderState::Offline;
  return it != senders_.end() && it->second.Busy ? SenderState::Busy : SenderState::Waiting;
}

void MemoryRelay::Forget(const std::string& transferID) {
  std::lock_guard lk(mu_);
  offers_.erase(transferID);
  taken_.erase(transferID);
  senders_.erase(transferID);
  // Answered clients stay, so their receivers can still fetch the answer after the share is gone.
  std::erase_if(clients_, [&](const auto& kv) { return kv.second.TransferID == transferID && !kv.second.AnswerSDP; });
}

void MemoryRelay::Sweep(Clock::time_point now) {
  std::lock_guard lk(mu_);
  for (auto it = offers_.begin(); it != offers_.end();) {
    auto& q = it->second;
    std::erase_if(q, [&](const Offer& o) { return !ReceiverThereLocked(o, now); });
    it = q.empty() ? offers_.erase(it) : std::next(it);
  }
  std::erase_if(clients_, [&](const auto& kv) {
    // Even a live client goes once its receiver has been silent for over a fifth of AnswerWait: 12
    // s if that were 60 s.
    return !LiveLocked(kv.second, now) ||
           now - kv.second.LastSeen > std::chrono::duration_cast<std::chrono::milliseconds>(times_.AnswerWait) / 5;
  });
  std::erase_if(senders_, [&](const auto& kv) { return now - kv.second.LastPoll > times_.AnswerWait; });
  // Runs after the clients are pruned, so copies whose client has just gone leave in the same
  // sweep.
  for (auto it = taken_.begin(); it != taken_.end();) {
    std::erase_if(it->second, [&](const Offer& o) {
      auto c = clients_.find(o.ClientID);
      return c == clients_.end() || !c->second.Taken || c->second.AnswerSDP;
    });
    it = it->second.empty() ? taken_.erase(it) : std::next(it);
  }
}

}  // namespace ottersend::service
