// Shares known to have no offer a host could take, so that their hosts'
// polls need not ask the database. Every instance of the service hears of
// each offer queued (and of each one handed out whose answer is lost)
// through the database's notifications; a share is known quiet only once
// the database found none for it and nothing was heard meanwhile. While
// nothing can be heard, no share is known quiet.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ottersend::service {

class QuietShares {
 public:
  // Whether the share is known to have no offer waiting.
  bool Quiet(const std::string& transferID);
  // Taken before asking the database about a share; given to Found after.
  uint64_t Mark();
  // The database found no offer waiting for the share, as of a moment
  // after `mark`: it is quiet unless an offer was heard of since.
  void Found(const std::string& transferID, uint64_t mark);
  // An offer for the share was queued, or is to be handed out again.
  void Heard(const std::string& transferID);
  // Listening began or ended: whatever was known may have changed unheard.
  void Listening(bool on);
  // Forgets the shares not asked about since the last sweep: the set holds
  // only shares whose hosts still poll.
  void Sweep();

 private:
  std::mutex mu_;           // guards all below: requests and the listener's thread
  bool listening_ = false;
  uint64_t news_ = 0;       // counts what was heard, and listening's beginnings and ends
  std::unordered_map<std::string, bool> quiet_;  // each quiet share, and whether it was asked about since the sweep
};

}  // namespace ottersend::service
