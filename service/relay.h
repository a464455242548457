// Waiting offers and answers of the development signaling service. They are
// short-lived and held in memory only: an offer or answer older than two
// minutes is gone.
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
  static constexpr auto kStale = std::chrono::minutes(2);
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
  std::pair<AnswerState, std::string> GetAnswer(const std::string& clientID, Clock::time_point now);

  // Drops everything waiting for a withdrawn share.
  void Forget(const std::string& transferID);
  // Drops stale offers and answers.
  void Sweep(Clock::time_point now);

 private:
  struct Client {
    std::string TransferID;
    std::optional<std::string> AnswerSDP;
    Clock::time_point At;
  };
  std::mutex mu_;  // guards offers_ and clients_
  std::map<std::string, std::deque<Offer>> offers_;  // by transfer ID, oldest first
  std::map<std::string, Client> clients_;           // by client ID
};

}  // namespace ottersend::service
