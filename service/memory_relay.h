// The relay in memory: one instance of the service.
#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "service/relay.h"

namespace ottersend::service {

class MemoryRelay : public Relay {
 public:
  explicit MemoryRelay(Times times) : times_(times) {}
  Result<std::pair<Queueing, std::string>> AddOffer(const std::string& transferID, const std::string& sdp,
                                                    const std::string& from, Clock::time_point now) override;
  Result<std::optional<Offer>> TakeOffer(const std::string& transferID, const std::vector<std::string>& full,
                                         Clock::time_point now) override;
  Result<bool> Answer(const std::string& clientID, const std::string& transferID, const std::string& sdp,
                      Clock::time_point now) override;
  AnswerReply GetAnswer(const std::string& clientID, Clock::time_point now) override;
  Result<bool> Withdraw(const std::string& clientID) override;
  Result<Waiting> SenderPolled(const std::string& transferID, bool busy, const std::vector<std::string>& full,
                               Clock::time_point now) override;
  Result<SenderState> Sender(const std::string& transferID, Clock::time_point now) override;
  void Forget(const std::string& transferID) override;
  void Sweep(Clock::time_point now) override;
  // News is made only by this instance's requests, and told as they make
  // it: set while no request runs.
  void Tell(News news) override { news_ = std::move(news); }
  bool Hears() override { return true; }

 private:
  struct Client {
    std::string TransferID;
    std::optional<std::string> AnswerSDP;
    bool Taken = false;          // a host has taken the offer: its answer is awaited
    Clock::time_point At;        // when its wait for the answer began, once taken
    Clock::time_point LastSeen;  // the receiver's last request
  };
  struct Presence {
    Clock::time_point LastPoll;
    bool Busy = false;
  };
  // Whether an offer's receiver is still waiting for it; mu_ held.
  bool ReceiverThereLocked(const Offer& o, Clock::time_point now) const;
  // Offers queued for a host, of every share.
  size_t WaitingLocked() const;
  // Sender with mu_ held.
  SenderState SenderLocked(const std::string& transferID, Clock::time_point now) const;
  // Whether a client is still known: waiting for its offer to be taken
  // while it keeps asking, or for its answer within times_.AnswerWait.
  bool LiveLocked(const Client& c, Clock::time_point now) const;

  const Times times_;
  News news_;  // set while no request runs, read by requests
  const Clock::time_point started_ = Clock::now();
  std::mutex mu_;  // guards offers_, taken_, clients_ and senders_
  std::map<std::string, std::deque<Offer>> offers_;  // by transfer ID, oldest first
  std::map<std::string, std::deque<Offer>> taken_;   // by transfer ID: handed out, not known answered
  std::map<std::string, Client> clients_;           // by client ID
  std::map<std::string, Presence> senders_;         // by transfer ID
};

}  // namespace ottersend::service
