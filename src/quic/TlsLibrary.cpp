#include "quic/TlsLibrary.h"

#include <gnutls/gnutls.h>

#include <string>

namespace raziviz::quic {

Status InitTlsLibrary() {
  // rv is the outcome of the one call; gnutls_global_init counts its
  // callers, and the process never deinitialises.
  static const int rv = gnutls_global_init();
  if (rv < 0) return Error{std::string("TLS library: ") + gnutls_strerror(rv)};
  return Status::Ok();
}

}  // namespace raziviz::quic
