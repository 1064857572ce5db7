#pragma once

#include <string>

#include "platform/Result.h"

namespace raziviz::quic {

// CertificatePem is a certificate and its private key as PEM text.
struct CertificatePem {
  std::string CertPem;
  std::string KeyPem;
};

// MakeSelfSignedCert makes a fresh ECDSA P-256 key and a self-signed
// certificate for it, valid for the names localhost, 127.0.0.1 and ::1.
// For tests and the reference server: trusting CertPem (as an extra anchor
// or through SSL_CERT_FILE) makes clients accept a server using it.
Result<CertificatePem> MakeSelfSignedCert();

}  // namespace raziviz::quic
