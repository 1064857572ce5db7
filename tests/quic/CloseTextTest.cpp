#include "quic/CloseText.h"

#include <gtest/gtest.h>

#include <vector>

#include "quic/Versions.h"

namespace raziviz::quic {
namespace {

using Side = ConnectionEnd::Side;

TEST(CloseText, ApplicationErrors) {
  struct Case {
    const char* name;
    std::uint64_t code;
    Side side;
    const char* reason;
    const char* text;
  } cases[] = {
      // Code 0 must read 0x0, not printf's bare 0.
      {"zero code, local", 0, Side::Local, "正常关闭", "Application error 0x0 (local): 正常关闭"},
      {"zero code, remote", 0, Side::Remote, "r", "Application error 0x0 (remote): r"},
      {"no reason", 0x1f, Side::Remote, "", "Application error 0x1f (remote)"},
      {"large code", 0x3fffffffffffffffULL, Side::Local, "x", "Application error 0x3fffffffffffffff (local): x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ApplicationErrorText(c.code, c.side, c.reason), c.text);
  }
}

TEST(CloseText, TransportErrorNamesTheTlsAlert) {
  EXPECT_EQ(TransportErrorText(0x178, Side::Remote, ""),
            "transport error 0x178 (remote): TLS alert: No supported application protocol could "
            "be negotiated");
  EXPECT_EQ(TransportErrorText(0xa, Side::Remote, "bad frame"), "transport error 0xa (remote): bad frame");
}

TEST(CloseText, NoCompatibleVersion) {
  // Neither number has a short name like v1, so both print in hex, in the order offered.
  std::vector<std::uint32_t> offered{0x1a2a3a4a, 0xff00001d};
  EXPECT_EQ(NoCompatibleVersionText(kClientVersions, offered),
            "no compatible QUIC version found (we support [v1 v2], server offered [0x1a2a3a4a "
            "0xff00001d])");
}

}  // namespace
}  // namespace raziviz::quic
