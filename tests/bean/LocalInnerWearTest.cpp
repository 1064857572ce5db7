#include "bean/LocalInnerWear.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace raziviz::bean {
namespace {

// Route is the expected content of one record.
struct Route {
  // The defaults let a case name just the members it sets, and the rest then check that the parser
  // left them empty or zero. The order matters: designated initializers must follow it, and kFull
  // fills the members by position.
  std::string serverIp{};
  std::int64_t serverPort = 0;
  std::string localIp{};
  std::int64_t localPort = 0;
  std::string configKey{};
  std::string connectType{};
  std::string md5{};
  std::int64_t inLimit = 0;
  std::int64_t outLimit = 0;
};

// A failed ASSERT in here returns from this helper alone, so the caller's loop goes on to its next
// case. The sizes are compared first because the loop indexes got by the length of want.
void ExpectRoutes(const RouteList& got, const std::vector<Route>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    // Elements are pointers, so a null one has to stop the check before the dereference below.
    ASSERT_NE(got[i], nullptr);
    const LocalInnerWear& r = *got[i];
    EXPECT_EQ(r.ServerIp, want[i].serverIp);
    EXPECT_EQ(r.ServerPort, want[i].serverPort);
    EXPECT_EQ(r.LocalIp, want[i].localIp);
    EXPECT_EQ(r.LocalPort, want[i].localPort);
    EXPECT_EQ(r.ConfigKey, want[i].configKey);
    EXPECT_EQ(r.ConnectType, want[i].connectType);
    EXPECT_EQ(r.Md5, want[i].md5);
    EXPECT_EQ(r.InLimit, want[i].inLimit);
    EXPECT_EQ(r.OutLimit, want[i].outLimit);
    // Status is expected false for every parsed record, even when the text holds "status":true, as
    // one case does: the flag is not taken from the JSON.
    EXPECT_FALSE(r.Status.load());
  }
}

const Route kFull{"203.0.113.5", 443, "127.0.0.1", 80, "k1", "TCP", "abc", 2048, 1024};

// An empty want means no records at all, while {{}} means one record with every member at its
// default, as in the minus zero case.
struct GoodCase {
  const char* name;
  std::string text;
  std::vector<Route> want;
};

TEST(NewLocalInnerWear, DecodesRouteLists) {
  const std::string full = R"({"serverIp":"203.0.113.5","serverPort":443,"localIp":"127.0.0.1","localPort":80,)"
                           R"("configKey":"k1","connectType":"TCP","md5":"abc","inLimit":2048,"outLimit":1024})";
  const GoodCase cases[] = {
      {"empty array", "[]", {}},
      {"null", "null", {}},
      {"white space around", " \t\r\n[ ]\n ", {}},
      {"every field", "[" + full + "]", {kFull}},
      {"keys in capitals",
       R"([{"SERVERIP":"203.0.113.5","SERVERPORT":443,"LOCALIP":"127.0.0.1","LOCALPORT":80,)"
       R"("CONFIGKEY":"k1","CONNECTTYPE":"TCP","MD5":"abc","INLIMIT":2048,"OUTLIMIT":1024}])",
       {kFull}},
      {"keys as field names",
       R"([{"ServerIp":"203.0.113.5","ServerPort":443,"LocalIp":"127.0.0.1","LocalPort":80,)"
       R"("ConfigKey":"k1","ConnectType":"TCP","Md5":"abc","InLimit":2048,"OutLimit":1024}])",
       {kFull}},
      // U+017F folds to "s", U+212A to "k" under simple case folding.
      {"keys folding from outside ASCII",
       "[{\"\xC5\xBF"
       "erverIp\":\"h\",\"config\xE2\x84\xAA"
       "ey\":\"k\"}]",
       {{.serverIp = "h", .configKey = "k"}}},
      {"keys naming no field are ignored, Status included",
       R"([{"status":true,"Status":true,"extra":{"a":[1,{"serverPort":9}]},"serverPort":7}])",
       {{.serverPort = 7}}},
      {"missing members keep defaults", R"([{"configKey":"k"}])", {{.configKey = "k"}}},
      {"null members keep defaults",
       R"([{"serverIp":null,"serverPort":null,"connectType":null,"configKey":"k"}])",
       {{.configKey = "k"}}},
      {"the later duplicate wins, whatever its spelling",
       R"([{"serverPort":1,"SERVERPORT":2,"serverPort":3,"localPort":1,"LocalPort":2}])",
       {{.serverPort = 3, .localPort = 2}}},
      {"a later null does not reset a duplicate", R"([{"inLimit":5,"inLimit":null}])", {{.inLimit = 5}}},
      {"negative, zero and the 64-bit limits",
       R"([{"inLimit":-5,"outLimit":0,"serverPort":9223372036854775807,"localPort":-9223372036854775808}])",
       {{.serverPort = INT64_MAX, .localPort = INT64_MIN, .inLimit = -5}}},
      {"minus zero is a whole number", R"([{"serverPort":-0}])", {{}}},
      {"escapes are decoded",
       R"([{"localIp":"a\u0041\n\"\\\/","md5":"\ud83d\ude00"}])",
       {{.localIp = "aA\n\"\\/", .md5 = "\xF0\x9F\x98\x80"}}},
      {"ill-formed UTF-8 becomes U+FFFD per maximal subpart",
       "[{\"md5\":\"a\xFF"
       "b\xE4\xB8\",\"localIp\":\"\xED\xA0\x80\",\"serverIp\":\"\xF0\x9F\x98\"}]",
       {{.serverIp = "\xEF\xBF\xBD",
         .localIp = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         .md5 = "a\xEF\xBF\xBD"
                "b\xEF\xBF\xBD"}}},
      {"an unpaired surrogate escape becomes U+FFFD",
       R"([{"md5":"\ud800x\udc00"}])",
       {{.md5 = "\xEF\xBF\xBDx\xEF\xBF\xBD"}}},
      {"null elements are skipped", R"([null,{"configKey":"a"},null])", {{.configKey = "a"}}},
      {"same key twice gives two records in order",
       R"([{"configKey":"a","localPort":1},{"configKey":"a","localPort":2}])",
       {{.localPort = 1, .configKey = "a"}, {.localPort = 2, .configKey = "a"}}},
      {"any md5 text and any connect type", R"([{"md5":"","connectType":"tcp"}])", {{.connectType = "tcp"}}},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RouteList> got = NewLocalInnerWear(c.text);
    ASSERT_TRUE(got.ok()) << got.error().text;
    ExpectRoutes(got.value(), c.want);
  }
}

// The mention is matched case-sensitively as a substring, so it also fixes the spelling: for
// SERVERPORT the error must show the key as the input wrote it, not the field's name.
struct BadCase {
  const char* name;
  std::string text;
  // mention is a piece the error must contain (empty: any text).
  std::string mention;
};

TEST(NewLocalInnerWear, RejectsWhatIsNotARouteList) {
  const BadCase cases[] = {
      {"empty text", "", "parse error"},
      {"only white space", "  \n", "parse error"},
      {"an object", "{}", "object"},
      {"a number", "5", "number"},
      {"a string", R"("[]")", "string"},
      {"array followed by a comma", "[],", "parse error"},
      {"garbage after the array", "[] x", "parse error"},
      {"two arrays", "[][]", "parse error"},
      {"unterminated array", "[{}", "parse error"},
      {"trailing comma inside", "[{},]", "parse error"},
      {"number element", "[1]", "element 0"},
      {"string element", R"([{},"a"])", "element 1"},
      {"boolean element", "[true]", "element 0"},
      {"array element", "[[]]", "element 0"},
      {"quoted port", R"([{"serverPort":"443"}])", "serverPort"},
      {"port with a fraction", R"([{"serverPort":443.5}])", "serverPort"},
      {"whole number written with a fraction", R"([{"localPort":1.0}])", "localPort"},
      {"exponent", R"([{"inLimit":1e2}])", "inLimit"},
      {"just above the signed range", R"([{"outLimit":9223372036854775808}])", "out of range"},
      {"just below the signed range", R"([{"outLimit":-9223372036854775809}])", "out of range"},
      {"above the unsigned range", R"([{"outLimit":18446744073709551616}])", "out of range"},
      {"boolean port", R"([{"SERVERPORT":true}])", "SERVERPORT"},
      {"number as text", R"([{"serverIp":5}])", "serverIp"},
      {"object as text", R"([{"localIp":{}}])", "localIp"},
      {"array as text", R"([{"md5":["x"]}])", "md5"},
      {"type error in a later element", R"([{},{"configKey":1}])", "element 1"},
      {"raw control character in a string", "[{\"md5\":\"a\x01\"}]", "parse error"},
      {"ill-formed UTF-8 outside strings", "[\xFF]", "parse error"},
      {"single quotes", "[{'md5':'x'}]", "parse error"},
      {"comment", "[/* x */]", "parse error"},
      // The whole text is read first: a syntax error wins over an earlier
      // type error.
      {"syntax error after a type error", R"([{"serverPort":"x"}]])", "parse error"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RouteList> got = NewLocalInnerWear(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().text.find(c.mention), std::string::npos) << got.error().text;
    EXPECT_EQ(got.error().text.find('\n'), std::string::npos) << "one line: " << got.error().text;
  }
}

// A route key is what lets a tunnel register: a list that breaks inside or
// after one must not put the key into the error, which goes to the log.
TEST(NewLocalInnerWear, SyntaxErrorsDoNotRepeatTheInput) {
  const char* lists[] = {
      "[{\"configKey\":\"SECRET-KEY-9f8e\x01\"}]",
      "[{\"configKey\":\"SECRET-KEY-9f8e\"} x]",
      "[{\"configKey\":\"SECRET-KEY-9f8e",
  };
  for (const char* list : lists) {
    SCOPED_TRACE(list);
    Result<RouteList> got = NewLocalInnerWear(list);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().text.find("parse error"), std::string::npos) << got.error().text;
    EXPECT_EQ(got.error().text.find("SECRET"), std::string::npos) << got.error().text;
  }
}

// Covers copy construction and copy assignment separately, since each must carry the flag along
// with the other members.
TEST(LocalInnerWear, CopiesCarryStatus) {
  LocalInnerWear a;
  a.ConfigKey = "k";
  a.Status = true;
  LocalInnerWear b(a);
  EXPECT_TRUE(b.Status.load());
  EXPECT_EQ(b.ConfigKey, "k");
  a.Status = false;
  EXPECT_TRUE(b.Status.load()) << "a copy's flag is its own";
  // At this point b holds true and a holds false, so the assignment must overwrite a set flag, not
  // merely keep or add one.
  b = a;
  EXPECT_FALSE(b.Status.load());
}

TEST(MessageTypeOf, MapsOnlyTheExactTexts) {
  const struct {
    const char* text;
    std::int32_t want;
  } cases[] = {{"TCP", 0}, {"UDP", 1}, {"TCP_UDP", 2}, {"", 0}, {"udp", 0}, {"Udp", 0}, {"TCP_UDP ", 0}, {"UDP\n", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MessageTypeOf(c.text), c.want);
  }
}

TEST(NewLocalInnerWear, ReturnsTheParsedList) {
  Result<RouteList> routes = NewLocalInnerWear(R"([{"configKey":"a"},{"configKey":"b","connectType":"UDP"}])");
  ASSERT_TRUE(routes.ok()) << routes.error().text;
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ(routes.value()[0]->ConfigKey, "a");
  EXPECT_EQ(routes.value()[1]->ConnectType, "UDP");
}

}  // namespace
}  // namespace raziviz::bean
