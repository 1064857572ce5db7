#include "platform/ThreadSet.h"

#include <iterator>
#include <utility>

namespace raziviz::platform {

ThreadSet::~ThreadSet() { JoinAll(); }

Status ThreadSet::Spawn(std::function<void()> fn, std::size_t stackSize) {
  MutexLock lock(mu_);
  reapLocked();
  entries_.emplace_back();
  Entry* entry = &entries_.back();
  // The entry is marked done only after fn and everything it captured are
  // gone: a capture's destructor may itself spawn (and so take mu_), which
  // must not happen while a reaper holds mu_ and joins this thread.
  auto started = NativeThread::Start(
      [this, entry, f = std::move(fn)]() mutable {
        f();
        f = nullptr;
        MutexLock done(mu_);
        entry->done = true;
      },
      stackSize);
  if (!started) {
    entries_.pop_back();
    return started.error();
  }
  entry->thread = std::move(started.value());
  return Status::Ok();
}

void ThreadSet::reapLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done) {
      // A done thread no longer touches mu_: joining it here cannot block
      // on us.
      it->thread->Join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadSet::JoinAll() {
  for (;;) {
    std::list<Entry> batch;
    {
      MutexLock lock(mu_);
      // A worker of this set cannot join itself; it is left for the next
      // JoinAll (or the destructor) and everything else is joined.
      for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (!it->thread->IsCurrent()) batch.splice(batch.end(), entries_, it);
        it = next;
      }
      if (batch.empty()) return;
    }
    // Joined outside the lock: running threads still mark themselves done
    // (their nodes moved with the splice) and may spawn more.
    for (Entry& e : batch) e.thread->Join();
  }
}

std::size_t ThreadSet::Running() const {
  MutexLock lock(mu_);
  std::size_t n = 0;
  for (const Entry& e : entries_) n += e.done ? 0 : 1;
  return n;
}

}  // namespace raziviz::platform
