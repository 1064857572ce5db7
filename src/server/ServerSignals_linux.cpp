/*
 * Keeps a fixed set of signals blocked and takes them one at a time with sigwait, so Block has to
 * come before Wait.
 */
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "server/ServerSignals.h"

namespace raziviz::server {

namespace {

sigset_t serverSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void ServerSignals::Block() {
  sigset_t set = serverSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int ServerSignals::Wait() {
  sigset_t set = serverSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

// The signal goes to the whole process and, while blocked, stays pending until Wait takes it.
void ServerSignals::RaiseStop() { ::kill(::getpid(), SIGTERM); }

bool ServerSignals::IsReload(int signal) { return signal == SIGHUP; }

}  // namespace raziviz::server
