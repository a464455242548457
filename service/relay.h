#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace ottersend::service {

// Waiting offers and answers, and what the service knows of each sender's
// presence. All of it is short-lived: a receiver that has not asked for its
// answer for a while has gone, and its offer with it. An offer waits in its
// share's queue for as long as its receiver keeps asking (a busy sender may
// take long to come to it); once a host has taken it, the answer and its
// fetching each have ten minutes. In memory for one instance of the
// service, or in PostgreSQL for several. All methods may be called from
// several threads.
class Relay {
 public:
  using Clock = std::chrono::steady_clock;
  // How long what waits is kept (tests shorten them).
  struct Times {
    // A host answers an offer it took within this long, and the receiver
    // fetches the answer within this long after.
    std::chrono::seconds AnswerWait = std::chrono::minutes(10);
    // A receiver that has not asked for its answer for this long has gone
    // (its page asks every half second): its offer is not handed out.
    std::chrono::seconds ReceiverGone{10};
    // A taken offer whose answer has not come for this long, while its
    // receiver still asks, is handed out again: the host that took it
    // failed to answer (after trying for 30 s) or went away, and its
    // receiver waits 60 s in all.
    std::chrono::seconds AnswerLost{45};
  };
  // A sender that has not polled a share for this long is offline.
  static constexpr auto kSenderGone = std::chrono::seconds(8);
  static constexpr size_t kMaxOffersPerShare = 16;
  // Offers of one client address waiting for one share: a few receivers
  // behind one router wait their turn, and one address cannot fill the
  // share's queue ahead of everyone else.
  static constexpr size_t kMaxOffersPerAddress = 2;
  // Addresses a host names as holding their share of its slots: at most
  // this many are heard.
  static constexpr size_t kMaxFullAddresses = 16;
  // Offers waiting for a host, of all shares: those taken, answered or
  // withdrawn do not count.
  static constexpr size_t kMaxClients = 4096;
  // Receivers kept in all, waiting or answered (each holds an offer or an
  // answer): a bound on memory above what kMaxClients lets wait.
  static constexpr size_t kMaxKept = 4 * kMaxClients;

  // An address is known by its tag (`AddressTag`): one address, one tag
  // per share.
  struct Offer {
    std::string ClientID;
    std::string SDP;
    std::string From;  // the tag of the address it came from
    Clock::time_point At;
  };
  enum class AnswerState { Unknown, Pending, Ready, Unavailable };  // Unavailable: the database cannot tell
  // What became of an offer: queued, or turned away because the share's
  // queue or the relay is full, or because its address has
  // kMaxOffersPerAddress waiting for the share.
  enum class Queueing { Queued, Full, AddressFull };
  enum class SenderState { Waiting, Busy, Offline };

  // Every method that asks the store answers an error when it cannot tell
  // (its database is unavailable): never a plain "no" in its place.
  virtual ~Relay() = default;
  // Queues a receiver's offer for a share, from the address tagged `from`;
  // the receiver's new client ID when it is queued.
  virtual Result<std::pair<Queueing, std::string>> AddOffer(const std::string& transferID, const std::string& sdp,
                                                            const std::string& from, Clock::time_point now) = 0;
  // The oldest fresh offer for a share, removed from its queue; one from an
  // address in `full` (which holds its share of the host's slots) only when
  // no other waits. An offer taken Times::AnswerLost ago and still not
  // answered is queued again first.
  virtual Result<std::optional<Offer>> TakeOffer(const std::string& transferID, const std::vector<std::string>& full,
                                                 Clock::time_point now) = 0;
  // Stores the sender's answer for a waiting receiver of that share; false
  // when the receiver is unknown, stale, answered otherwise or of another
  // share. The same answer again is taken (true): a host that did not hear
  // the reply sends it again.
  virtual Result<bool> Answer(const std::string& clientID, const std::string& transferID, const std::string& sdp,
                              Clock::time_point now) = 0;
  // The receiver's answer, and while it is pending, what its share's sender
  // is doing: read at once. Asking also shows that the receiver is still
  // there.
  struct AnswerReply {
    AnswerState State = AnswerState::Unknown;
    std::string SDP;                            // when Ready
    SenderState Sender = SenderState::Offline;  // when Pending
  };
  virtual AnswerReply GetAnswer(const std::string& clientID, Clock::time_point now) = 0;
  // A receiver gave up or closed its page: its offer is dropped; false when
  // there was none.
  virtual Result<bool> Withdraw(const std::string& clientID) = 0;
  // How many receivers wait for a share, and how many of them are of
  // addresses the host did not name as full.
  struct Waiting {
    size_t All = 0, Others = 0;
  };
  // A sender polled a share; `busy` when it takes no receiver now. Gives
  // who waits for it when `busy` (a busy sender then makes room by letting
  // a receiver go); a sender that is not may hear none.
  virtual Result<Waiting> SenderPolled(const std::string& transferID, bool busy, const std::vector<std::string>& full,
                                       Clock::time_point now) = 0;
  virtual Result<SenderState> Sender(const std::string& transferID, Clock::time_point now) = 0;
  // Drops everything waiting for a withdrawn share (what a failure leaves
  // goes stale and is swept).
  virtual void Forget(const std::string& transferID) = 0;
  // Drops stale offers and answers.
  virtual void Sweep(Clock::time_point now) = 0;

  // What the relay tells as it happens, on whichever instance: an offer
  // queued for a share (or one to be handed out again), an answer stored
  // for a receiver. So a host's poll and a receiver's ask for its answer
  // can wait for it instead of asking again and again.
  struct News {
    std::function<void(const std::string& transferID)> Offered;
    std::function<void(const std::string& clientID)> Answered;
    // News may have gone unheard (a shared relay stopped listening): all
    // that waits for any should look again.
    std::function<void()> Missed;
  };
  // Set before the relay is used, and set empty before what they call
  // goes (which then waits for any running). Its functions run on the
  // thread that made the news or on one of the relay's own, and must not
  // block.
  virtual void Tell(News news) = 0;
  // Whether news made anywhere is heard now (a relay shared by instances
  // hears of the others' only while it listens): only then is waiting for
  // it sound.
  virtual bool Hears() = 0;
};

// A new client ID: 128 random bits in hex.
std::string NewClientID();

// The tag of a client address (its rate limits' key) among the receivers of
// one share: 64 bits of a hash of the share's host digest, the share and
// the address, in hex. The host tells its receivers' addresses apart by it
// without learning them from the service, and tags of one address differ
// from share to share.
std::string AddressTag(const std::string& hostDigest, const std::string& transferID, const std::string& address);

}  // namespace ottersend::service
