/*
 * Builds a key and a certificate in memory with GnuTLS and returns both as PEM text.
 * MakeSelfSignedCert generates the key, fills in the certificate's fields, signs it with that same
 * key and then exports the two. GnuTLS reports failure as a negative code, which certError turns
 * into a message naming the step. Key and Cert own the raw handles, so an early return releases
 * them.
 */
#include "quic/SelfSignedCert.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>
#include <type_traits>

#include "quic/TlsLibrary.h"

namespace raziviz::quic {

namespace {

using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, decltype(&gnutls_x509_privkey_deinit)>;
using Cert = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, decltype(&gnutls_x509_crt_deinit)>;

Error certError(const char* step, int rv) {
  return Error{std::string("self-signed certificate: ") + step + ": " + gnutls_strerror(rv)};
}

// The export call that fills out is itself an argument here, so out is taken by reference and read
// only in the body, after that call has run. GnuTLS allocates the data, hence the copy and
// gnutls_free.
Result<std::string> exportPem(int rv, gnutls_datum_t& out, const char* step) {
  if (rv < 0) return certError(step, rv);
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

}  // namespace

Result<CertificatePem> MakeSelfSignedCert() {
  if (Status init = InitTlsLibrary(); !init) return init.error();
  gnutls_x509_privkey_t rawKey = nullptr;
  int rv = gnutls_x509_privkey_init(&rawKey);
  if (rv < 0) return certError("key", rv);
  // Owned before the key is generated, so a failed generation still frees the handle.
  Key key(rawKey, gnutls_x509_privkey_deinit);
  // The macro packs the curve into the bits argument, which selects a curve instead of a key size.
  rv = gnutls_x509_privkey_generate(rawKey, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return certError("key generation", rv);

  gnutls_x509_crt_t rawCert = nullptr;
  rv = gnutls_x509_crt_init(&rawCert);
  if (rv < 0) return certError("certificate", rv);
  Cert cert(rawCert, gnutls_x509_crt_deinit);

  unsigned char serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  // DER integers are signed, so a leading 0x9c, which would read as negative, becomes 0x1c.
  serial[0] &= 0x7f;  // a positive number
  std::time_t now = std::time(nullptr);
  const char cn[] = "localhost";
  const unsigned char ipv4[] = {127, 0, 0, 1};
  const unsigned char ipv6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The || chain stops at the first failing call and leaves its code in rv. Activation lies an
  // hour back so that a peer whose clock runs slightly behind accepts the certificate. Lengths of
  // cn leave out the terminating NUL, and the IP names are raw bytes in network order, not text.
  // The basic constraints mark it as not a CA.
  if ((rv = gnutls_x509_crt_set_version(rawCert, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(rawCert, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(rawCert, now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(rawCert, now + 10L * 365 * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(rawCert, GNUTLS_OID_X520_COMMON_NAME, 0, cn, sizeof cn - 1)) < 0 ||
      (rv = gnutls_x509_crt_set_key(rawCert, rawKey)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(rawCert, GNUTLS_SAN_DNSNAME, cn, sizeof cn - 1, GNUTLS_FSAN_APPEND)) <
          0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(rawCert, GNUTLS_SAN_IPADDRESS, ipv4, sizeof ipv4,
                                                 GNUTLS_FSAN_APPEND)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(rawCert, GNUTLS_SAN_IPADDRESS, ipv6, sizeof ipv6,
                                                 GNUTLS_FSAN_APPEND)) < 0 ||
      (rv = gnutls_x509_crt_set_basic_constraints(rawCert, 0, -1)) < 0 ||
      (rv = gnutls_x509_crt_set_key_usage(rawCert, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rv = gnutls_x509_crt_set_key_purpose_oid(rawCert, GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0) {
    return certError("fields", rv);
  }
  // Signing comes last because the signature covers the fields set above; passing rawCert as its
  // own issuer makes it self-signed.
  if ((rv = gnutls_x509_crt_sign2(rawCert, rawCert, rawKey, GNUTLS_DIG_SHA256, 0)) < 0) {
    return certError("signing", rv);
  }

  gnutls_datum_t out{};
  auto certPem = exportPem(gnutls_x509_crt_export2(rawCert, GNUTLS_X509_FMT_PEM, &out), out, "certificate export");
  if (!certPem) return certPem.error();
  // exportPem has freed the first buffer, so the stale pointer is cleared before reuse.
  out = gnutls_datum_t{};
  auto keyPem = exportPem(gnutls_x509_privkey_export2(rawKey, GNUTLS_X509_FMT_PEM, &out), out, "key export");
  if (!keyPem) return keyPem.error();
  return CertificatePem{std::move(certPem.value()), std::move(keyPem.value())};
}

}  // namespace raziviz::quic
