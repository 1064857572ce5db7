#pragma once

#include "platform/Result.h"

namespace raziviz::quic {

// InitTlsLibrary initialises GnuTLS once per process before its first use.
// A shared GnuTLS does this from its own constructor; a static one (the
// Windows programs link GnuTLS statically) needs the call. Thread-safe;
// later calls return the first call's outcome. Returns an error naming the
// GnuTLS failure when the library cannot start (no random source).
Status InitTlsLibrary();

}  // namespace raziviz::quic
