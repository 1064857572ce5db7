#include "quic/ChunkPool.h"

#include <mutex>
#include <vector>

namespace raziviz::quic {

namespace {

struct Pool {
  std::mutex mu;
  std::vector<std::uint8_t*> free;  // mu
};

Pool& pool() {
  // Never destroyed: blocks may come back from threads still running at exit.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void ChunkPool::Return::operator()(std::uint8_t* block) const {
  if (block == nullptr) return;
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.free.size() < kKeep) {
      p.free.push_back(block);
      return;
    }
  }
  delete[] block;
}

ChunkPool::Chunk ChunkPool::Get() {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.free.empty()) {
      std::uint8_t* block = p.free.back();
      p.free.pop_back();
      return Chunk(block);
    }
  }
  return Chunk(new std::uint8_t[kChunkSize]);
}

}  // namespace raziviz::quic
