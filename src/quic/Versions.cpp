/*
 * Turns protocol version numbers into short text, with the list form naming each entry through the
 * single form.
 */
#include "quic/Versions.h"

#include <cstdio>

namespace raziviz::quic {

std::string VersionName(std::uint32_t version) {
  if (version == kVersion1) return "v1";
  if (version == kVersion2) return "v2";
  char buf[16];
  // Zero-padded to eight digits: 26 gives 0x0000001a, ten characters plus the terminator.
  std::snprintf(buf, sizeof buf, "0x%08x", version);
  return buf;
}

std::string VersionList(std::span<const std::uint32_t> versions) {
  std::string out = "[";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) out += ' ';
    out += VersionName(versions[i]);
  }
  return out + "]";
}

}  // namespace raziviz::quic
