#include "platform/SocketAddress.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace raziviz::platform {
namespace {

TEST(SplitHostPort, SplitsLikeTheUsualNotation) {
  struct Case {
    const char* name;
    const char* address;
    const char* host;  // nullptr: an error is expected
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"ipv4", "127.0.0.1:80", "127.0.0.1", "80", nullptr},
      {"name", "example.com:http", "example.com", "http", nullptr},
      {"empty host", ":6666", "", "6666", nullptr},
      {"empty port", "host:", "host", "", nullptr},
      {"ipv6", "[::1]:443", "::1", "443", nullptr},
      {"ipv6 zone", "[fe80::1%eth0]:1", "fe80::1%eth0", "1", nullptr},
      {"no port", "127.0.0.1", nullptr, nullptr, "address 127.0.0.1: missing port in address"},
      {"bare ipv6", "::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"bracket no port", "[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"bracket unclosed", "[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"colons after bracket", "[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"stray bracket", "a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SplitHostPort(c.address);
    if (c.host == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    // Joining gives back the text we split.
    EXPECT_EQ(JoinHostPort(r->host, r->port), c.address);
  }
}

TEST(IsValidPort, AcceptsNumbersUpTo65535AndServiceNames) {
  struct Case {
    const char* port;
    bool valid;
  };
  const Case cases[] = {{"0", true},      {"65535", true}, {"65536", false}, {"99999999999999999999", false},
                        {"-1", false},    {"", false},     {"http", true},   {"12a", false},
                        {"1 ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(IsValidPort(c.port), c.valid);
  }
}

TEST(Resolve, GivesPrintableAddressesAndClearFailures) {
  auto r = Resolve(Transport::Tcp, "127.0.0.1", "6666");
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().ToString(), "127.0.0.1:6666");
  EXPECT_EQ(r->front().Port(), 6666);

  auto bad = Resolve(Transport::Udp, "127.0.0.1", "70000");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "address 70000: invalid port");
}

TEST(SystemErrorText, StartsWithASmallLetter) {
  EXPECT_EQ(SystemErrorText(ECONNREFUSED), "connection refused");
}

}  // namespace
}  // namespace raziviz::platform
