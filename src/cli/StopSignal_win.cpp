#include <windows.h>

#include "cli/StopSignal.h"

namespace raziviz::cli {

namespace {

// stopEvent is set by the console handler; manual reset, never closed (it
// lives as long as the process).
HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
volatile LONG stopKind = -1;

// The system calls this on a thread of its own.
BOOL WINAPI onConsoleEvent(DWORD event) {
  InterlockedCompareExchange(&stopKind, static_cast<LONG>(event), -1);
  SetEvent(stopEvent);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    // Handled: the main thread closes everything and returns 0.
    return TRUE;
  }
  // Closing the console, logging off or shutting down: the system ends the
  // process as soon as this handler returns (or after a few seconds). Hold
  // it here so that the main thread closes everything and its exit, with
  // status 0, ends the process first.
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void StopSignal::Block() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

int StopSignal::Wait() {
  WaitForSingleObject(stopEvent, INFINITE);
  return static_cast<int>(InterlockedCompareExchange(&stopKind, -1, -1));
}

}  // namespace raziviz::cli
