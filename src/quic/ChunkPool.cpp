#include "quic/ChunkPool.h"

#include "platform/HeapTrim.h"

namespace raziviz::quic {

void ChunkPool::Return::operator()(std::uint8_t* block) const {
  if (block == nullptr) return;
  pool_->Give(block, Clock::now());
}

ChunkPool::~ChunkPool() {
  for (const Kept& k : kept_) delete[] k.block;
}

ChunkPool& ChunkPool::Shared() {
  static ChunkPool* p = new ChunkPool;
  return *p;
}

ChunkPool::Chunk ChunkPool::Get() { return Shared().Take(Clock::now()); }

ChunkPool::Chunk ChunkPool::Take(Clock::time_point now) {
  std::uint8_t* block = nullptr;
  std::vector<std::uint8_t*> idle;
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    if (!kept_.empty()) {
      block = kept_.back().block;
      kept_.pop_back();
    }
    trim = takeIdleLocked(now, idle);
  }
  release(idle, trim);
  if (block == nullptr) block = new std::uint8_t[kChunkSize];
  return Chunk(block, Return{this});
}

void ChunkPool::Give(std::uint8_t* block, Clock::time_point now) {
  std::vector<std::uint8_t*> out;
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    kept_.push_back(Kept{block, now});
    if (kept_.size() > kKeep) {
      // In the middle of a burst: no trim for this one.
      out.push_back(kept_.front().block);
      kept_.pop_front();
    }
    trim = takeIdleLocked(now, out);
  }
  release(out, trim);
}

bool ChunkPool::takeIdleLocked(Clock::time_point now, std::vector<std::uint8_t*>& out) {
  bool tookIdle = false;
  while (!kept_.empty() && now - kept_.front().since > kIdleLimit) {
    out.push_back(kept_.front().block);
    kept_.pop_front();
    tookIdle = true;
  }
  if (!tookIdle || now - lastTrim_ < kIdleLimit) return false;
  lastTrim_ = now;
  ++trims_;
  return true;
}

void ChunkPool::release(const std::vector<std::uint8_t*>& blocks, bool trim) {
  for (std::uint8_t* b : blocks) delete[] b;
  if (trim) platform::TrimHeap();
}

std::size_t ChunkPool::Idle() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

std::size_t ChunkPool::Trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

}  // namespace raziviz::quic
