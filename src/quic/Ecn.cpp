/*
 * One process-wide flag, atomic so that any thread may set or read it without a lock.
 */
#include "quic/Ecn.h"

#include <atomic>

namespace raziviz::quic {

namespace {
std::atomic<bool> ecnDisabled{false};
}  // namespace

void SetEcnDisabled() { ecnDisabled.store(true, std::memory_order_relaxed); }

bool EcnDisabled() { return ecnDisabled.load(std::memory_order_relaxed); }

}  // namespace raziviz::quic
