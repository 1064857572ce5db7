#include "quic/Inbox.h"

namespace raziviz::quic {

bool Inbox::Schedule(std::shared_ptr<Session> session, bool wake) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    ready_.push_back(std::move(session));
  }
  if (wake) Wake();
  return true;
}

void Inbox::Wake() {
  if (!signalled_.exchange(true, std::memory_order_acq_rel)) wakeup_.Signal();
}

void Inbox::Take(std::vector<std::shared_ptr<Session>>& out) {
  signalled_.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> lock(mu_);
  out.swap(ready_);
}

void Inbox::Close() {
  std::vector<std::shared_ptr<Session>> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    left.swap(ready_);
  }
  // Sessions scheduled after the I/O thread's last Take are let go here:
  // each holds this inbox, so keeping them would keep both for ever. Their
  // work is the session's Finish to settle. Dropped outside the lock, as a
  // session's last reference may go with them.
}

}  // namespace raziviz::quic
