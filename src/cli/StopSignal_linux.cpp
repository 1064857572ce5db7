/*
 * Blocks SIGINT and SIGTERM in the calling thread, whose later threads inherit the mask, so a
 * signal stays pending until Wait takes it with sigwait.
 */
#include <csignal>

#include <pthread.h>

#include "cli/StopSignal.h"

namespace raziviz::cli {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void StopSignal::Block() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int StopSignal::Wait() {
  sigset_t set = stopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace raziviz::cli
