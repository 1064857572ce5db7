#pragma once

namespace raziviz::server {

// ServerSignals turns the signals that steer the server into return values
// of Wait: SIGHUP (reload), SIGINT and SIGTERM (stop).
class ServerSignals {
 public:
  // Block must run before any other thread starts, so that only the thread
  // in Wait ever takes these signals.
  static void Block();
  // Wait returns the next of the three signals.
  static int Wait();
  // RaiseStop makes Wait return a stop signal (SIGTERM), from any thread.
  static void RaiseStop();
  // IsReload is true for the reload signal.
  static bool IsReload(int signal);
};

}  // namespace raziviz::server
