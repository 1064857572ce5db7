#include "platform/ExitNow.h"

#include <cstdio>
#include <cstdlib>

#include <windows.h>

namespace raziviz::platform {

// _Exit would be ExitProcess, which stops the other threads and then runs
// every DLL's detach code and TLS callbacks on this thread; under Wine the
// other threads are stopped asynchronously and may still run beside that
// code. Terminating the process runs none of it.
void ExitNow(int status) {
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  // Not reached; should the call fail, the ordinary way out.
  std::_Exit(status);
}

}  // namespace raziviz::platform
