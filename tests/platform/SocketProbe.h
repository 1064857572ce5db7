#pragma once

#include "platform/Socket.h"

// What the system says about a socket, read back the system's way, so that
// a test checks what was really set rather than what the code meant to set.
namespace raziviz::platform::testing {

// TcpOptions are a TCP socket's options as the system reports them; -1
// where reading one failed.
struct TcpOptions {
  int NoDelay = -1;
  int KeepAlive = -1;
  int KeepAliveIdleSeconds = -1;
  int KeepAliveIntervalSeconds = -1;
};

TcpOptions ReadTcpOptions(NativeSocket handle);

// PendingBytes is how many received bytes wait to be read, or -1.
int PendingBytes(NativeSocket handle);

// ConnectionRefusedCode is the system's error number for a refused
// connection (ECONNREFUSED; WSAECONNREFUSED on Windows).
int ConnectionRefusedCode();

}  // namespace raziviz::platform::testing
