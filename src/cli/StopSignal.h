#pragma once

namespace raziviz::cli {

// StopSignal is the console's request to stop: SIGINT or SIGTERM (on Windows,
// Ctrl+C, Ctrl+Break or the console closing).
class StopSignal {
 public:
  // Block must run before any other thread starts, so that no thread but
  // the one in Wait ever receives the signals.
  static void Block();
  // Wait returns once a stop has been requested; returns the signal number.
  static int Wait();
};

}  // namespace raziviz::cli
