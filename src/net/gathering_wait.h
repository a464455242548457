// What an answer waits for before it goes out with its candidates (they are
// not trickled): the stack's word that gathering is complete, or, once the
// ICE servers that matter have answered, a short settling time more.
//
// A STUN or TURN server that never answers (down, or its port blocked by
// the network the app is on) keeps the stack's gathering going for tens of
// seconds, and every receiver would wait for the gathering limit. Once one
// server gave a candidate (and, when TURN servers are configured, one gave a
// relay candidate), what a receiver needs is in; slower servers mostly give
// the same mapping again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/cancel.h"

namespace ottersend::rtc {

class GatheringWait {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after the servers that matter answered the others are waited for.
  static constexpr Clock::duration kSettle = std::chrono::seconds(1);

  // `relayExpected`: TURN servers are configured, so a relay candidate is
  // waited for too.
  explicit GatheringWait(bool relayExpected, Clock::duration settle = kSettle)
      : relayExpected_(relayExpected), settle_(settle) {}

  // The kinds of local candidate the stack gives.
  enum class Candidate { Host, ServerReflexive, Relay };
  // From the stack's signaling thread; neither waits.
  void Gathered(Candidate kind);
  void Complete();

  // Waits until gathering is complete or settled, or until `limit` ends;
  // true when complete or settled. Never on the thread that calls the two
  // above.
  bool Wait(const ScopePtr& limit);

 private:
  // The moment gathering is settled, if the servers that matter answered;
  // mu_ must be held.
  std::optional<Clock::time_point> SettledAtLocked() const;

  const bool relayExpected_;
  const Clock::duration settle_;
  std::mutex mu_;  // guards the four below
  std::condition_variable cv_;
  bool complete_ = false;
  std::optional<Clock::time_point> serverHeard_;  // the first candidate a server gave
  std::optional<Clock::time_point> relayHeard_;   // the first relay candidate
};

}  // namespace ottersend::rtc
