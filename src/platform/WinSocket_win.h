#pragma once

// Helpers shared by the Windows socket sources only.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>

namespace raziviz::platform {

// EnsureWinsock starts Winsock once per process; every path that makes a
// socket resolves an address first, and Resolve calls this.
bool EnsureWinsock();

// WaitReadable blocks until the socket has something to read (a datagram, a
// byte, the end, an error, a connection to accept) or closed is set.
// Returns 0 when readable, -1 when closed, or the WSA error of select.
//
// Windows gives no reliable way to wake a thread blocked in recv or accept
// from another thread short of closing the handle, which would race with the
// reader; so the wait is done in short slices that look at closed between
// them. A Close therefore takes effect within one slice.
int WaitReadable(SOCKET handle, const std::atomic<bool>& closed);

}  // namespace raziviz::platform
