/*
 * Builds the one-line texts for a connection's end. Both error texts share a shape: the kind, the
 * code in hex, the side, then the reason if there is one.
 */
#include "quic/CloseText.h"

#include <cstdio>

#include "quic/Tls.h"
#include "quic/Versions.h"

namespace raziviz::quic {

namespace {
const char* sideName(ConnectionEnd::Side side) { return side == ConnectionEnd::Side::Remote ? "remote" : "local"; }
}  // namespace

std::string HexCode(std::uint64_t code) {
  // The longest result is 19 bytes: "0x", 16 digits for a full 64-bit code and the terminating
  // null.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(code));
  return buf;
}

std::string ApplicationErrorText(std::uint64_t code, ConnectionEnd::Side side, const std::string& reason) {
  std::string text = "Application error " + HexCode(code) + " (" + sideName(side) + ")";
  if (!reason.empty()) text += ": " + reason;
  return text;
}

std::string TransportErrorText(std::uint64_t code, ConnectionEnd::Side side, const std::string& reason) {
  std::string text = "transport error " + HexCode(code) + " (" + sideName(side) + ")";
  // 0x100-0x1ff carry a TLS alert in the low byte.
  if (code >= 0x100 && code <= 0x1ff) {
    // Code 0x128, for example, passes 0x28 (alert 40) to AlertName; the name goes before the
    // reason.
    text += ": TLS alert: " + AlertName(static_cast<std::uint8_t>(code & 0xff));
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

std::string NoCompatibleVersionText(std::span<const std::uint32_t> ours, std::span<const std::uint32_t> offered) {
  return "no compatible QUIC version found (we support " + VersionList(ours) + ", server offered " +
         VersionList(offered) + ")";
}

}  // namespace raziviz::quic
