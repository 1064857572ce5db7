/*
 * Runs two tables of literal cases through the address helpers, one splitting "host:port" text and
 * one telling IP literals from names. In the first table a null host marks a row that must fail,
 * and its error text is compared in full, including the echoed address. Each row is traced by name
 * or host, so a failure points at its input.
 */
#include "quic/HostPort.h"

#include <gtest/gtest.h>

namespace raziviz::quic {
namespace {

TEST(SplitHostPort, TakesAddressesApart) {
  struct Case {
    const char* name;
    const char* address;
    const char* host;   // nullptr: must fail
    std::uint16_t port;
    const char* error;  // the failure text
  } cases[] = {
      {"ipv4", "10.0.0.5:7000", "10.0.0.5", 7000, ""},
      {"name", "tunnel.example:443", "tunnel.example", 443, ""},
      {"bracketed ipv6", "[::1]:443", "::1", 443, ""},
      {"empty host", ":80", "", 80, ""},
      {"bare ipv6 is ambiguous", "::1:443", nullptr, 0,
       "address ::1:443: too many colons in address"},
      {"no port", "host", nullptr, 0, "address host: missing port in address"},
      {"bracket without port", "[::1]", nullptr, 0, "address [::1]: missing port in address"},
      {"junk after bracket", "[::1]x:443", nullptr, 0,
       "address [::1]x:443: missing port in address"},
      {"unclosed bracket", "[::1:443", nullptr, 0, "address [::1:443: missing ']' in address"},
      {"port too big", "host:65536", nullptr, 0, "address host:65536: invalid port"},
      {"negative port", "host:-1", nullptr, 0, "address host:-1: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SplitHostPort(c.address);
    if (c.host == nullptr) {
      // The assertion leaves the whole test, so error() is read on a failed result only, and later
      // rows do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->Host, c.host);
      EXPECT_EQ(r->Port, c.port);
    }
  }
}

TEST(IsIpLiteral, TellsAddressesFromNames) {
  struct Case {
    const char* host;
    bool literal;
  } cases[] = {
      {"127.0.0.1", true}, {"::1", true},      {"fe80::1%eth0", true}, {"localhost", false},
      {"1.2.3", false},    {"256.1.1.1", false}, {"1.2.3.4.5", false}, {"10.0.0.x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsIpLiteral(c.host), c.literal);
  }
}

}  // namespace
}  // namespace raziviz::quic
