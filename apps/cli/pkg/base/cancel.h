// A one-shot signal from whoever learns that some work is no longer wanted (the gateway, when its
// client hangs up) to whoever does that work (an upstream transfer). Both ends live on one
// event-loop thread, so it needs no lock.
#pragma once

#include <functional>
#include <utility>

namespace kest {

class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Runs the connected slot once; later calls do nothing.
  void Fire() {
    if (fired_) return;
    fired_ = true;
    if (auto slot = std::exchange(slot_, nullptr)) slot();
  }
  bool fired() const { return fired_; }

  // One slot at a time: a new one replaces the old. A slot connected after the signal fired
  // never runs; check fired() first.
  void Connect(std::function<void()> slot) { slot_ = std::move(slot); }

 private:
  bool fired_ = false;
  std::function<void()> slot_;
};

}  // namespace kest
