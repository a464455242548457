/*
 * Pairs receivers' offers with senders' answers in memory, under one mutex. AddOffer puts an offer
 * in its share's queue and a client record beside it; TakeOffer removes the offer but leaves the
 * record, which Answer fills and GetAnswer reads by client ID. Entries older than kStale are
 * ignored when met, and Sweep frees those nobody asks for.
 */
#include "service/relay.h"

#include <sodium.h>

namespace ottersend::service {
namespace {

std::string NewClientID() {
  // A function-local static runs sodium_init once, even when several threads make their first call
  // together.
  static const int ready = sodium_init();
  (void)ready;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // 16 bytes give 32 hex digits, plus the terminating NUL.
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, b, sizeof b);
  return hex;
}

}  // namespace

Result<std::string> Relay::AddOffer(const std::string& transferID, const std::string& sdp, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto& queue = offers_[transferID];
  while (!queue.empty() && now - queue.front().At > kStale) queue.pop_front();
  if (queue.size() >= kMaxOffersPerShare) return Error("too many receivers are waiting for this share");
  if (clients_.size() >= kMaxClients) return Error("too many receivers are waiting");
  std::string id = NewClientID();
  queue.push_back({id, sdp, now});
  // Offer and record start with the same time, so an untaken pair goes stale together.
  clients_[id] = {transferID, std::nullopt, now};
  return id;
}

std::optional<Relay::Offer> Relay::TakeOffer(const std::string& transferID, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = offers_.find(transferID);
  if (it == offers_.end()) return std::nullopt;
  auto& queue = it->second;
  while (!queue.empty() && now - queue.front().At > kStale) queue.pop_front();
  if (queue.empty()) {
    offers_.erase(it);
    return std::nullopt;
  }
  Offer o = std::move(queue.front());
  queue.pop_front();
  // The receiver's wait for the answer starts now.
  if (auto c = clients_.find(o.ClientID); c != clients_.end()) c->second.At = now;
  return o;
}

bool Relay::Answer(const std::string& clientID, const std::string& transferID, const std::string& sdp,
                   Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(clientID);
  if (it == clients_.end() || now - it->second.At > kStale) return false;
  Client& c = it->second;
  // The first answer stands: a second one, or one naming another share, is refused.
  if (c.TransferID != transferID || c.AnswerSDP) return false;
  c.AnswerSDP = sdp;
  c.At = now;
  return true;
}

std::pair<Relay::AnswerState, std::string> Relay::GetAnswer(const std::string& clientID, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(clientID);
  if (it == clients_.end() || now - it->second.At > kStale) return {AnswerState::Unknown, ""};
  if (!it->second.AnswerSDP) return {AnswerState::Pending, ""};
  // The answer is copied, not removed, so a receiver can fetch it again until it goes stale.
  return {AnswerState::Ready, *it->second.AnswerSDP};
}

void Relay::Forget(const std::string& transferID) {
  std::lock_guard lk(mu_);
  offers_.erase(transferID);
  // Answered records stay, so their receivers can still fetch the answer.
  std::erase_if(clients_, [&](const auto& kv) { return kv.second.TransferID == transferID && !kv.second.AnswerSDP; });
}

void Relay::Sweep(Clock::time_point now) {
  std::lock_guard lk(mu_);
  for (auto it = offers_.begin(); it != offers_.end();) {
    auto& q = it->second;
    while (!q.empty() && now - q.front().At > kStale) q.pop_front();
    // erase returns the next iterator; advancing the erased one would be undefined.
    it = q.empty() ? offers_.erase(it) : std::next(it);
  }
  std::erase_if(clients_, [&](const auto& kv) { return now - kv.second.At > kStale; });
}

}  // namespace ottersend::service
