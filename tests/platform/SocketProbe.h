#pragma once

#include "platform/Socket.h"

// What the system says about a socket, read back the system's way, so that
// a test checks what was really set rather than what the code meant to set;
// and what a test sets on a socket the code under test never sets.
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

// Buffer names one of a socket's two buffers in the system.
enum class Buffer { Send, Receive };

// SetBufferSize asks the system for a buffer of bytes (it may round it);
// false when it refuses.
bool SetBufferSize(NativeSocket handle, Buffer which, int bytes);

// ConnectionRefusedCode is the system's error number for a refused
// connection (ECONNREFUSED; WSAECONNREFUSED on Windows).
int ConnectionRefusedCode();

// InvalidArgumentCode is the system's error number for an argument it
// refuses (EINVAL; WSAEINVAL on Windows).
int InvalidArgumentCode();

}  // namespace raziviz::platform::testing
