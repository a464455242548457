// Cancellation scopes: a tree of scopes where ending a parent ends every
// descendant. A scope ends when cancelled or when its deadline (or an
// ancestor's) passes. Waiting functions return early when their scope ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ottersend {

class Scope;
using ScopePtr = std::shared_ptr<Scope>;

class Scope : public std::enable_shared_from_this<Scope> {
 public:
  using Clock = std::chrono::steady_clock;

  // A root scope without deadline.
  static ScopePtr Root();
  // A child that ends with this scope, or earlier by its own cancellation.
  ScopePtr Child();
  // A child that also ends by itself after `timeout`.
  ScopePtr WithTimeout(Clock::duration timeout);

  // Ends the scope and its descendants. Later calls do nothing.
  void Cancel() { End(kCanceled); }

  // Whether the scope has ended (cancelled, or its deadline passed).
  bool Done();
  // The cause of the end: "context canceled" or "context deadline exceeded";
  // empty while the scope is live.
  std::string Err();
  // Whether it ended by its deadline rather than by a cancellation.
  bool DeadlineExceeded() { return Err() == kDeadline; }

  // Sleeps for `d` or until the scope ends; true when the full time passed.
  bool Sleep(Clock::duration d);
  // Sleeps until `t` or until the scope ends; true when `t` was reached.
  bool SleepUntil(Clock::time_point t);
  // Blocks until the scope ends.
  void Wait();

  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs fn once when the scope is cancelled (at once when it has already
  // ended); after the handle is reset or destroyed, fn is not running and
  // will not run. A deadline has no timer of its own: it is noticed by Done(), Err()
  // and the waits, so a waiter on another condition also waits until
  // Deadline().
  // The returned handle unregisters on destruction. fn must not block nor
  // touch this scope's registrations: it runs on the thread that ends it.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<Scope> s, uint64_t id) : scope_(std::move(s)), id_(id) {}
    Registration(Registration&& o) noexcept : scope_(std::move(o.scope_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { Reset(); }
    void Reset();

   private:
    std::weak_ptr<Scope> scope_;
    uint64_t id_ = 0;
  };
  Registration OnEnd(std::function<void()> fn);

  static constexpr const char* kCanceled = "context canceled";
  static constexpr const char* kDeadline = "context deadline exceeded";

  Scope(std::shared_ptr<Scope> parent, std::optional<Clock::time_point> deadline);

 private:
  void End(const char* cause);
  // Ends the scope by its deadline when that has passed; mu_ must be held.
  void CheckDeadlineLocked(std::unique_lock<std::mutex>& lk);

  const std::shared_ptr<Scope> parent_;
  const std::optional<Clock::time_point> deadline_;  // the earliest along the ancestry

  // Held while end callbacks run, so that once a Registration is reset none
  // of its callback is still running. Taken before mu_.
  std::mutex cbMu_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::string err_;
  std::vector<std::weak_ptr<Scope>> children_;
  std::map<uint64_t, std::function<void()>> onEnd_;
  uint64_t nextID_ = 1;
};

// A one-shot signal: given at most once, waited for under a scope.
class Signal {
 public:
  // True the first time only.
  bool Give();
  bool Given();
  // Waits until given or until `scope` ends; true when given.
  bool Wait(const ScopePtr& scope);

 private:
  std::mutex mu_;  // guards given_
  std::condition_variable cv_;
  bool given_ = false;
};

}  // namespace ottersend
