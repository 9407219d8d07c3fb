// How a transfer is reached from outside while it runs: a CancelSignal's slot, a timer's handler
// or a task posted to the loop may run after the transfer has gone, so they reach it only
// through a link that the transfer empties in its destructor.
#pragma once

#include <memory>

#include "base/cancel.h"
#include "base/result.h"

namespace kest::httpclient {

inline constexpr const char* kCancelled = "request cancelled: the client went away";

inline Error cancelledError() { return Error{kCancelled}; }

// Owned by one transfer, which it points back to. What it hands out stays valid after the
// transfer has gone, and then reaches nothing. Made on first use: a transfer that nothing outside
// reaches costs no allocation.
template <class Transfer>
class Link {
 public:
  explicit Link(Transfer* transfer) : transfer_(transfer) {}
  ~Link() {
    if (shared_) *shared_ = nullptr;
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // For a callback: `*handle` is the transfer while it lives, null after.
  std::shared_ptr<Transfer* const> handle() {
    if (!shared_) shared_ = std::make_shared<Transfer*>(transfer_);
    return shared_;
  }

 private:
  Transfer* transfer_;
  std::shared_ptr<Transfer*> shared_;
};

// Makes `signal` call the transfer's Cancel() when it fires, unless the transfer has gone by
// then. False, and nothing connected, when the signal has fired already.
template <class Transfer>
bool connectCancel(CancelSignal& signal, Link<Transfer>& link) {
  if (signal.fired()) return false;
  signal.Connect([to = link.handle()] {
    if (*to) (*to)->Cancel();
  });
  return true;
}

}  // namespace kest::httpclient
