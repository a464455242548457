/*
 * Implements scopes that end once, with a cause, and pass that end down to their children. Parents
 * hold children weakly while children own their parent, so there is no ownership cycle. No thread
 * watches the deadlines: each query or wait calls CheckDeadlineLocked, which goes through the same
 * End as a cancellation. Signal builds on this by registering an end callback that wakes its own
 * waiters.
 */
#include "base/cancel.h"

#include <algorithm>

namespace ottersend {

Scope::Scope(std::shared_ptr<Scope> parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

ScopePtr Scope::Root() { return std::make_shared<Scope>(nullptr, std::nullopt); }

// The maximum duration stands for no timeout of its own; WithTimeout never adds it to now, which
// would overflow.
ScopePtr Scope::Child() { return WithTimeout(Clock::duration::max()); }

ScopePtr Scope::WithTimeout(Clock::duration timeout) {
  std::optional<Clock::time_point> dl = deadline_;
  if (timeout != Clock::duration::max()) {
    auto mine = Clock::now() + timeout;
    dl = dl ? std::min(*dl, mine) : mine;
  }
  auto child = std::make_shared<Scope>(shared_from_this(), dl);
  std::string parentErr;
  {
    // The check and the registration share one hold of mu_, so a concurrent End either finds the
    // child in children_ or has already set err_, and the child is ended below.
    std::unique_lock lk(mu_);
    CheckDeadlineLocked(lk);
    if (err_.empty()) {
      // Drop entries of children that are gone so a long-lived parent does
      // not collect them for ever.
      std::erase_if(children_, [](const std::weak_ptr<Scope>& w) { return w.expired(); });
      children_.push_back(child);
    } else {
      parentErr = err_;
    }
  }
  if (!parentErr.empty()) child->End(parentErr == kDeadline ? kDeadline : kCanceled);
  return child;
}

void Scope::CheckDeadlineLocked(std::unique_lock<std::mutex>& lk) {
  if (err_.empty() && deadline_ && Clock::now() >= *deadline_) {
    // End locks cbMu_ and then mu_, so calling it with mu_ held would deadlock. Callers must look
    // at err_ again afterwards.
    lk.unlock();
    End(kDeadline);
    lk.lock();
  }
}

// The first cause wins. Callbacks are moved out under mu_ but run without it, so they may call
// Err(); children are ended after both locks are released.
void Scope::End(const char* cause) {
  std::vector<std::weak_ptr<Scope>> children;
  {
    std::lock_guard running(cbMu_);
    std::map<uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard lk(mu_);
      if (!err_.empty()) return;
      err_ = cause;
      children.swap(children_);
      callbacks.swap(onEnd_);
    }
    cv_.notify_all();
    for (auto& [id, fn] : callbacks) fn();
  }
  for (auto& w : children)
    if (auto c = w.lock()) c->End(cause);
}

bool Scope::Done() { return !Err().empty(); }

std::string Scope::Err() {
  std::unique_lock lk(mu_);
  CheckDeadlineLocked(lk);
  return err_;
}

bool Scope::Sleep(Clock::duration d) { return SleepUntil(Clock::now() + d); }

bool Scope::SleepUntil(Clock::time_point until) {
  std::unique_lock lk(mu_);
  for (;;) {
    CheckDeadlineLocked(lk);
    if (!err_.empty()) return false;
    auto now = Clock::now();
    // Tested after the deadline, so when both have passed the sleep reports false.
    if (now >= until) return true;
    auto wake = deadline_ ? std::min(until, *deadline_) : until;
    cv_.wait_until(lk, wake);
  }
}

void Scope::Wait() {
  std::unique_lock lk(mu_);
  for (;;) {
    CheckDeadlineLocked(lk);
    if (!err_.empty()) return;
    if (deadline_)
      cv_.wait_until(lk, *deadline_);
    else
      cv_.wait(lk);
  }
}

Scope::Registration Scope::OnEnd(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  CheckDeadlineLocked(lk);
  if (!err_.empty()) {
    // Run without mu_, on the caller's thread; the empty handle has nothing to unregister.
    lk.unlock();
    fn();
    return {};
  }
  uint64_t id = nextID_++;
  onEnd_.emplace(id, std::move(fn));
  return Registration(weak_from_this(), id);
}

Scope::Registration& Scope::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    scope_ = std::move(o.scope_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Scope::Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = scope_.lock()) {
    // Waits for callbacks in progress, so a callback that reset a registration of its own scope
    // would deadlock here.
    std::lock_guard running(s->cbMu_);
    std::lock_guard lk(s->mu_);
    s->onEnd_.erase(id_);
  }
  id_ = 0;
  scope_.reset();
}

bool Signal::Give() {
  {
    std::lock_guard lk(mu_);
    if (given_) return false;
    given_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Signal::Given() {
  std::lock_guard lk(mu_);
  return given_;
}

bool Signal::Wait(const ScopePtr& scope) {
  // The scope is asked outside mu_: noticing a passed deadline ends the
  // scope, which runs the callback below, which takes mu_.
  bool ended = false;
  // Declared after `ended`, so it is destroyed first and the callback cannot touch a dead
  // variable.
  auto wake = scope->OnEnd([this, &ended] {
    std::lock_guard lk(mu_);
    ended = true;
    cv_.notify_all();
  });
  for (;;) {
    {
      std::unique_lock lk(mu_);
      auto ready = [&] { return given_ || ended; };
      if (auto dl = scope->Deadline())
        cv_.wait_until(lk, *dl, ready);
      else
        cv_.wait(lk, ready);
      if (given_) return true;
      if (ended) return false;
    }
    // Reached when the timed wait ran out; Done() then ends the scope. given_ is read once more,
    // so a Give() in between still counts.
    if (scope->Done()) {
      std::lock_guard lk(mu_);
      return given_;
    }
  }
}

}  // namespace ottersend
