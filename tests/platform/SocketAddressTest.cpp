/*
 * Pins down how address text is split, joined, checked and resolved, and how system error numbers
 * become texts and kinds. Most tests walk a table and name the current row with SCOPED_TRACE, so a
 * failure tells which input broke. The comparison tests get their addresses by resolving IP
 * literals, which needs no name lookup. The error tests at the end sweep the numbers 0 to 11999 on
 * whichever system runs them.
 */
#include "platform/SocketAddress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/DisplayWidth.h"
#include "platform/SocketProbe.h"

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
  // Brackets are what lets a host hold colons: "[::1]:443" gives host "::1" and port "443", while
  // "::1:80" is refused because the port could start at more than one colon. An empty host or port
  // is not an error here.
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
    // A failed split has no host or port to look at, so these rows check the error text and go no
    // further.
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
  // The numbers sit on both sides of the 16-bit limit, and the twenty-digit one exceeds 64 bits
  // too, so a parser that wraps around would be caught. Text that starts as a number must be one
  // to its end: "12a" and "1 " fail.
  const Case cases[] = {{"0", true},   {"65535", true}, {"65536", false}, {"99999999999999999999", false},
                        {"-1", false}, {"", false},     {"http", true},   {"12a", false},
                        {"1 ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(IsValidPort(c.port), c.valid);
  }
}

TEST(Resolve, GivesPrintableAddressesAndClearFailures) {
  auto r = Resolve(Transport::Tcp, "127.0.0.1", "6666");
  ASSERT_TRUE(r.ok()) << r.error().text;
  // The size is asserted before front() is called, since front() on an empty vector is undefined.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().ToString(), "127.0.0.1:6666");
  EXPECT_EQ(r->front().Port(), 6666);

  // The error names the port alone, not the host, even though the host is valid.
  auto bad = Resolve(Transport::Udp, "127.0.0.1", "70000");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "address 70000: invalid port");
}

TEST(Resolve, GivesANumericAddressBackAsWritten) {
  struct Case {
    const char* host;
    const char* port;
    const char* text;
    std::uint16_t portNumber;
  };
  // The port comes back as a number, not as its text: "080" is decimal 80 and prints without the
  // leading zero. An IPv6 host gains brackets when printed, so that its colons stay apart from the
  // port's.
  const Case cases[] = {
      {"0.0.0.0", "0", "0.0.0.0:0", 0},
      {"10.0.0.5", "7000", "10.0.0.5:7000", 7000},
      {"127.0.0.1", "080", "127.0.0.1:80", 80},
      {"192.168.100.200", "54321", "192.168.100.200:54321", 54321},
      {"255.255.255.255", "65535", "255.255.255.255:65535", 65535},
      {"::1", "80", "[::1]:80", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.port);
    // The transport must not change the result: both give exactly one address with the same text
    // and port.
    for (Transport t : {Transport::Tcp, Transport::Udp}) {
      auto r = Resolve(t, c.host, c.port);
      ASSERT_TRUE(r.ok()) << r.error().text;
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(r->front().ToString(), c.text);
      EXPECT_EQ(r->front().Port(), c.portNumber);
    }
  }
}

TEST(IsIpLiteral, TellsAddressesFromNames) {
  struct Case {
    const char* host;
    bool literal;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"::1", true},        {"fe80::1%eth0", true}, {"localhost", false},
      {"1.2.3", false},    {"256.1.1.1", false}, {"1.2.3.4.5", false},   {"10.0.0.x", false},
      {"", false},         {"1..2.3", false},    {"1.2.3.", false},      {"0001.2.3.4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsIpLiteral(c.host), c.literal);
  }
}

// resolved is the one address of a literal.
SocketAddress resolved(const char* host, const char* port) {
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and an empty address is returned in place of reading a result that does not exist.
  auto r = Resolve(Transport::Udp, host, port);
  EXPECT_TRUE(r.ok()) << r.error().text;
  return r.ok() ? r->front() : SocketAddress{};
}

TEST(SocketAddress, ComparesFamilyAddressAndPortAndKnowsTheWildcard) {
  const SocketAddress v4 = resolved("127.0.0.1", "80");
  const SocketAddress v6 = resolved("::1", "80");
  EXPECT_EQ(v4, resolved("127.0.0.1", "80"));
  EXPECT_FALSE(v4 == resolved("127.0.0.1", "81"));
  EXPECT_FALSE(v4 == resolved("127.0.0.2", "80"));
  EXPECT_FALSE(v4 == v6);
  EXPECT_EQ(v6, resolved("::1", "80"));
  EXPECT_FALSE(v6 == resolved("::2", "80"));

  // The families come from the resolved addresses, which spares the test the system's own family
  // constants.
  const SocketAddress any4 = AnyAddress(v4.Family(), 7);
  const SocketAddress any6 = AnyAddress(v6.Family(), 7);
  EXPECT_EQ(any4.ToString(), "0.0.0.0:7");
  EXPECT_EQ(any6.ToString(), "[::]:7");
  EXPECT_TRUE(any4.IsWildcard());
  EXPECT_TRUE(any6.IsWildcard());
  EXPECT_FALSE(v4.IsWildcard());
  EXPECT_FALSE(v6.IsWildcard());
  // An empty address has family 0, and belonging to no family it does not count as a wildcard.
  EXPECT_FALSE(SocketAddress{}.IsWildcard());
  EXPECT_EQ(SocketAddress{}.Family(), 0);
}

TEST(PreferIpv4, TakesTheFirstIpv4AddressOrElseTheFirst) {
  const SocketAddress a6 = resolved("::1", "1");
  const SocketAddress b6 = resolved("::2", "1");
  const SocketAddress a4 = resolved("10.0.0.1", "1");
  const SocketAddress b4 = resolved("10.0.0.2", "1");
  EXPECT_EQ(PreferIpv4({a6, a4, b4}), a4);
  EXPECT_EQ(PreferIpv4({b4, a6}), b4);
  // With no IPv4 address the list order decides: ::2 stands before ::1 and is taken, so the
  // addresses are not sorted.
  EXPECT_EQ(PreferIpv4({b6, a6}), b6);
}

TEST(SystemErrorText, StartsWithASmallLetter) {
  EXPECT_EQ(SystemErrorText(testing::ConnectionRefusedCode()), "connection refused");
  EXPECT_EQ(SystemErrorKind(testing::ConnectionRefusedCode()), ErrorKind::Refused);
}

// The tunnel connector turns ECN off on a dial failure whose text says
// "invalid argument", and decides it by the kind: the two must agree for
// every error number the system has (errno values on Linux, Win32 and
// Winsock codes on Windows).
TEST(SystemErrorKind, InvalidArgumentIsTheKindOfExactlyTheTextsThatSayIt) {
  EXPECT_EQ(SystemErrorText(testing::InvalidArgumentCode()), "invalid argument");
  EXPECT_EQ(SystemErrorKind(testing::InvalidArgumentCode()), ErrorKind::InvalidArgument);
  // Counts the texts that match, because the comparison in the loop would also hold if no text and
  // no kind ever did.
  int sayIt = 0;
  for (int code = 0; code < 12000; ++code) {
    const std::string text = SystemErrorText(code);
    const bool says = text.find("invalid argument") != std::string::npos;
    sayIt += says ? 1 : 0;
    // EXPECT lets the sweep go on, so one run lists every number where text and kind disagree.
    EXPECT_EQ(says, SystemErrorKind(code) == ErrorKind::InvalidArgument) << code << ": " << text;
  }
  EXPECT_GE(sayIt, 1);
}

// The texts go into the UTF-8 log and the user's messages: in the system's
// language (Chinese on a Chinese Windows) and valid UTF-8 for every error
// number, never the bytes of another code page.
// RAZIVIZ_TEST_SYSTEM_LANGUAGE=zh says the system speaks Chinese, so that
// texts in Chinese must be among them.
TEST(SystemErrorText, EveryTextIsUtf8InTheSystemsLanguage) {
  // Counts texts with at least one Chinese character, not the characters themselves.
  int chinese = 0;
  for (int code = 0; code < 12000; ++code) {
    const std::string text = SystemErrorText(code);
    ASSERT_FALSE(text.empty()) << code;
    bool hasChinese = false;
    // The step's own length moves the position on, as a character takes one to four bytes in
    // UTF-8. An invalid step ends the test before its length is used.
    for (std::size_t at = 0; at < text.size();) {
      const Utf8Step step = DecodeUtf8(text, at);
      ASSERT_TRUE(step.valid) << code << ": byte " << at << " of " << ::testing::PrintToString(text);
      // The range is Unicode's main block of CJK ideographs; one hit marks the whole text.
      hasChinese = hasChinese || (step.codePoint >= 0x4E00 && step.codePoint <= 0x9FFF);
      at += step.length;
    }
    chinese += hasChinese ? 1 : 0;
  }
  const char* language = std::getenv("RAZIVIZ_TEST_SYSTEM_LANGUAGE");
  // The null check must come first, since building a std::string from a null pointer is undefined.
  if (language != nullptr && std::string(language) == "zh") {
    EXPECT_GE(chinese, 100);
  }
  // The count goes into the test report even when no language was demanded.
  RecordProperty("texts_in_chinese", chinese);
}

}  // namespace
}  // namespace raziviz::platform
