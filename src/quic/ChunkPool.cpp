/*
 * Recycles buffer blocks: Take pops the newest from kept_, and the chunk's deleter brings it back
 * through Give with the time of its return. A background thread runs Tidy, then sleeps until the
 * time nextWorkLocked names. mu_ guards the shared state, but blocks are allocated and freed, and
 * the heap trimmed, outside it, so those slow steps hold up no other thread.
 */
#include "quic/ChunkPool.h"

#include <system_error>
#include <utility>
#include <vector>

#include "platform/HeapTrim.h"

namespace raziviz::quic {

void ChunkPool::Return::operator()(std::uint8_t* block) const {
  if (block == nullptr) return;
  pool_->Give(block, Clock::now());
}

ChunkPool::ChunkPool(Clock::duration idleLimit, std::function<void()> trim)
    : idleLimit_(idleLimit), trim_(trim ? std::move(trim) : std::function<void()>(platform::TrimHeap)) {}

ChunkPool::~ChunkPool() {
  // Joined first, because the tidier works on the same kept_ that is freed next without the lock.
  StopTidier();
  for (const Kept& k : kept_) delete[] k.block;
}

namespace {

// SharedPool owns the process-wide pool's tidier for the process's
// lifetime: it is joined at exit. The pool itself stays, for the blocks
// that threads still running then give back.
struct SharedPool {
  SharedPool() : pool(new ChunkPool) {
    // Without a tidier the pool only keeps its blocks.
    (void)pool->StartTidier();
  }
  ~SharedPool() { pool->StopTidier(); }
  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;

  ChunkPool* pool;
};

}  // namespace

ChunkPool& ChunkPool::Shared() {
  static SharedPool shared;
  return *shared.pool;
}

ChunkPool::Chunk ChunkPool::Get() { return Shared().Take(); }

ChunkPool::Chunk ChunkPool::Take() {
  std::uint8_t* block = nullptr;
  {
    platform::MutexLock lock(mu_);
    if (!kept_.empty()) {
      block = kept_.back().block;
      kept_.pop_back();
    }
  }
  if (block == nullptr) block = new std::uint8_t[kChunkSize];
  return Chunk(block, Return{this});
}

void ChunkPool::Give(std::uint8_t* block, Clock::time_point now) {
  std::uint8_t* surplus = nullptr;
  bool wake = false;
  {
    platform::MutexLock lock(mu_);
    kept_.push_back(Kept{block, now});
    // With 512 blocks kept, the 513th pushes out the oldest and not itself.
    if (kept_.size() > kKeep) {
      surplus = kept_.front().block;
      kept_.pop_front();
    }
    wake = parked_;
  }
  if (wake) wake_.NotifyOne();
  delete[] surplus;
}

std::optional<ChunkPool::Clock::time_point> ChunkPool::Tidy(Clock::time_point now) {
  std::vector<std::uint8_t*> idle;
  bool trim = false;
  std::optional<Clock::time_point> next;
  {
    platform::MutexLock lock(mu_);
    while (!kept_.empty() && now - kept_.front().since >= idleLimit_) {
      idle.push_back(kept_.front().block);
      kept_.pop_front();
    }
    if (!idle.empty()) trimWaiting_ = true;
    // With a 10 s limit and a trim at 14 s, a block freed at 22 s leaves trimWaiting_ set, and the
    // next trim is due at 24 s.
    if (trimWaiting_ && (!lastTrim_ || now - *lastTrim_ >= idleLimit_)) {
      trimWaiting_ = false;
      lastTrim_ = now;
      ++trims_;
      trim = true;
    }
    next = nextWorkLocked();
  }
  // Freed before the trim, so that their memory is part of what it can return.
  for (std::uint8_t* b : idle) delete[] b;
  if (trim) trim_();
  return next;
}

std::optional<ChunkPool::Clock::time_point> ChunkPool::nextWorkLocked() const {
  std::optional<Clock::time_point> next;
  if (!kept_.empty()) next = kept_.front().since + idleLimit_;
  if (trimWaiting_ && lastTrim_) {
    const Clock::time_point due = *lastTrim_ + idleLimit_;
    if (!next || due < *next) next = due;
  }
  return next;
}

Status ChunkPool::StartTidier() {
  platform::MutexLock lock(mu_);
  if (tidier_.joinable()) return Status::Ok();
  stopping_ = false;
  try {
    tidier_ = std::thread([this] { runTidier(); });
  } catch (const std::system_error& e) {
    return Error{std::string("cannot start the block pool's tidier: ") + e.what()};
  }
  return Status::Ok();
}

void ChunkPool::StopTidier() {
  std::thread tidier;
  {
    platform::MutexLock lock(mu_);
    stopping_ = true;
    // Moved out under the lock but joined without it: runTidier needs mu_ to see stopping_ and
    // leave, so joining while holding it would deadlock. A second call finds an empty thread and
    // skips the join.
    tidier = std::move(tidier_);
  }
  wake_.NotifyAll();
  if (tidier.joinable()) tidier.join();
}

void ChunkPool::runTidier() {
  platform::MutexLock lock(mu_);
  while (!stopping_) {
    // Tidy locks mu_ itself, so it must be free here.
    lock.Unlock();
    const std::optional<Clock::time_point> next = Tidy(Clock::now());
    lock.Lock();
    if (next) {
      // Blocks given back meanwhile turn idle later than *next.
      wake_.WaitUntil(lock, *next, [this]() REQUIRES(mu_) { return stopping_; });
    } else {
      parked_ = true;
      // A Give since Tidy found parked_ false and sent no wake; the condition, tested before
      // sleeping, still sees its block.
      wake_.Wait(lock, [this]() REQUIRES(mu_) { return stopping_ || !kept_.empty(); });
      parked_ = false;
    }
  }
}

std::size_t ChunkPool::Idle() const {
  platform::MutexLock lock(mu_);
  return kept_.size();
}

std::size_t ChunkPool::Trims() const {
  platform::MutexLock lock(mu_);
  return trims_;
}

}  // namespace raziviz::quic
