#include "net/gathering_wait.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ottersend::rtc {
namespace {

using Candidate = GatheringWait::Candidate;

// Which candidates make the answer go out before the stack's gathering
// completes. With no settling time the wait ends as soon as the servers
// that matter answered; a limit that has already ended says whether it
// would wait on.
TEST(GatheringWaitTest, SettlesOnceTheServersThatMatterAnswered) {
  struct Case {
    const char* name;
    bool relayExpected;
    std::vector<Candidate> gathered;
    bool complete;
    bool settled;
  };
  const Case cases[] = {
      {"complete, nothing else", false, {}, true, true},
      {"host candidates only: an unanswered server may still give one", false, {Candidate::Host}, false, false},
      {"a STUN server answered", false, {Candidate::Host, Candidate::ServerReflexive}, false, true},
      {"a relay is expected, only STUN answered", true, {Candidate::ServerReflexive}, false, false},
      {"a relay is expected and came", true, {Candidate::ServerReflexive, Candidate::Relay}, false, true},
      {"a relay came, no STUN server configured", true, {Candidate::Relay}, false, true},
      {"a relay is expected, none came, but gathering completed", true, {Candidate::ServerReflexive}, true, true},
  };
  for (const auto& c : cases) {
    GatheringWait wait(c.relayExpected, std::chrono::seconds(0));
    for (auto kind : c.gathered) wait.Gathered(kind);
    if (c.complete) wait.Complete();
    auto ended = Scope::Root();
    ended->Cancel();
    EXPECT_EQ(wait.Wait(ended), c.settled) << c.name;
  }
}

// A waiter wakes for the candidate that settles gathering (here the relay
// after a STUN server's), and returns the settling time after it, not
// sooner. Limits far off: a lost wake-up fails instead of hanging.
TEST(GatheringWaitTest, WakesTheSettlingTimeAfterTheLastServerThatMatters) {
  constexpr auto kSettle = std::chrono::milliseconds(50);
  GatheringWait wait(true, kSettle);
  wait.Gathered(Candidate::ServerReflexive);
  auto limit = Scope::Root()->WithTimeout(std::chrono::seconds(60));
  bool settled = false;
  std::chrono::steady_clock::time_point returned;
  std::thread waiter([&] {
    settled = wait.Wait(limit);
    returned = std::chrono::steady_clock::now();
  });
  auto relayAt = std::chrono::steady_clock::now();
  wait.Gathered(Candidate::Relay);
  waiter.join();
  EXPECT_TRUE(settled);
  EXPECT_FALSE(limit->Done());
  EXPECT_GE(returned - relayAt, kSettle);
}

// Without the servers that matter, the wait lasts until its limit ends.
TEST(GatheringWaitTest, EndsWithItsLimitWhenNoServerAnswered) {
  GatheringWait wait(false);
  wait.Gathered(Candidate::Host);
  auto limit = Scope::Root()->WithTimeout(std::chrono::seconds(60));
  bool settled = true;
  std::thread waiter([&] { settled = wait.Wait(limit); });
  limit->Cancel();
  waiter.join();
  EXPECT_FALSE(settled);
  EXPECT_FALSE(wait.Wait(Scope::Root()->WithTimeout(std::chrono::milliseconds(1))));
}

}  // namespace
}  // namespace ottersend::rtc
