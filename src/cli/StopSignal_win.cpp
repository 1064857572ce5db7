#include <windows.h>

#include "cli/StopSignal.h"

namespace raziviz::cli {

namespace {

// stopEvent is set by the console handler; manual reset, never closed (it
// lives as long as the process).
HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
volatile LONG stopKind = -1;

BOOL WINAPI onConsoleEvent(DWORD event) {
  InterlockedExchange(&stopKind, static_cast<LONG>(event));
  SetEvent(stopEvent);
  // Handled: the main thread ends the process with status 0.
  return TRUE;
}

}  // namespace

void StopSignal::Block() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

int StopSignal::Wait() {
  WaitForSingleObject(stopEvent, INFINITE);
  return static_cast<int>(InterlockedCompareExchange(&stopKind, 0, 0));
}

}  // namespace raziviz::cli
