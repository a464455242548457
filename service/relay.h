// Waiting offers and answers of the development signaling service, and what
// it knows of each sender's presence. All of it is short-lived and held in
// memory only: a receiver that has not asked for its answer for a while has
// gone, and its offer with it; nothing waits longer than ten minutes.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"

namespace ottersend::service {

class Relay {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kStale = std::chrono::minutes(10);
  // A receiver that has not asked for its answer for this long has gone
  // (its page asks every half second): its offer is not handed out.
  static constexpr auto kReceiverGone = std::chrono::seconds(10);
  // A sender that has not polled a share for this long is offline.
  static constexpr auto kSenderGone = std::chrono::seconds(8);
  static constexpr size_t kMaxOffersPerShare = 16;
  static constexpr size_t kMaxClients = 4096;

  struct Offer {
    std::string ClientID;
    std::string SDP;
    Clock::time_point At;
  };

  // Queues a receiver's offer for a share and returns the receiver's new
  // client ID; fails when the share's queue or the relay is full.
  Result<std::string> AddOffer(const std::string& transferID, const std::string& sdp, Clock::time_point now);
  // The oldest fresh offer for a share, removed from its queue.
  std::optional<Offer> TakeOffer(const std::string& transferID, Clock::time_point now);
  // Stores the sender's answer for a waiting receiver of that share; false
  // when the receiver is unknown, stale, already answered or of another share.
  bool Answer(const std::string& clientID, const std::string& transferID, const std::string& sdp,
              Clock::time_point now);

  enum class AnswerState { Unknown, Pending, Ready };
  // The receiver's answer; asking also shows that the receiver is still there.
  std::pair<AnswerState, std::string> GetAnswer(const std::string& clientID, Clock::time_point now);
  // The share a waiting receiver asked for, or empty.
  std::string ShareOf(const std::string& clientID);
  // A receiver gave up or closed its page: its offer is dropped.
  bool Withdraw(const std::string& clientID);

  // A sender polled a share; `busy` when it takes no receiver now.
  void SenderPolled(const std::string& transferID, bool busy, Clock::time_point now);
  enum class SenderState { Waiting, Busy, Offline };
  SenderState Sender(const std::string& transferID, Clock::time_point now);

  // Drops everything waiting for a withdrawn share.
  void Forget(const std::string& transferID);
  // Drops stale offers and answers.
  void Sweep(Clock::time_point now);

 private:
  struct Client {
    std::string TransferID;
    std::optional<std::string> AnswerSDP;
    Clock::time_point At;
    Clock::time_point LastSeen;  // the receiver's last request
  };
  struct Presence {
    Clock::time_point LastPoll;
    bool Busy = false;
  };
  // Whether an offer's receiver is still waiting for it; mu_ held.
  bool ReceiverThereLocked(const Offer& o, Clock::time_point now) const;

  const Clock::time_point started_ = Clock::now();
  std::mutex mu_;  // guards offers_, clients_ and senders_
  std::map<std::string, std::deque<Offer>> offers_;  // by transfer ID, oldest first
  std::map<std::string, Client> clients_;           // by client ID
  std::map<std::string, Presence> senders_;         // by transfer ID
};

}  // namespace ottersend::service
