// A gate for calls into an object that is about to stop: calls enter while it
// is open; Close() refuses new ones and waits until the calls inside have
// left. The owner closes it before it tears down what the calls use.
#pragma once

#include <condition_variable>
#include <mutex>

namespace ottersend {

class Gate {
 public:
  // A call's stay inside the gate; empty (false) when the gate was closed.
  class Pass {
   public:
    Pass() = default;
    explicit Pass(Gate* gate) : gate_(gate) {}
    Pass(Pass&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->Leave();
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    Gate* gate_ = nullptr;
  };

  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  Pass Enter() {
    std::lock_guard lk(mu_);
    if (closed_) return Pass();
    ++inside_;
    return Pass(this);
  }

  // Refuses new calls and waits for the ones inside. Must not be called from
  // inside (it would wait for itself). Later calls return at once.
  void Close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    left_.wait(lk, [this] { return inside_ == 0; });
  }

  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  void Leave() {
    std::lock_guard lk(mu_);
    if (--inside_ == 0) left_.notify_all();
  }

  std::mutex mu_;  // guards inside_ and closed_
  std::condition_variable left_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace ottersend
