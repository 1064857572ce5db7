#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace raziviz::quic {

// QUIC version numbers on the wire.
inline constexpr std::uint32_t kVersion1 = 0x00000001u;
inline constexpr std::uint32_t kVersion2 = 0x6b3343cfu;

// kClientVersions are the versions a client speaks, preferred first: it
// offers v1 and accepts v2.
inline constexpr std::uint32_t kClientVersions[] = {kVersion1, kVersion2};

// VersionName is "v1", "v2" or the number in hexadecimal.
std::string VersionName(std::uint32_t version);

// VersionList renders versions as "[v1 v2]".
std::string VersionList(std::span<const std::uint32_t> versions);

}  // namespace raziviz::quic
