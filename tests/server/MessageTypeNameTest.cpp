#include <gtest/gtest.h>

#include "server/MessageTypeName.h"

namespace raziviz::server {
namespace {

// The log names a message's type by the schema; a number the schema does
// not know (a client may send any) reads "unknown", never an empty name.
TEST(MessageTypeName, NamesTheSchemasTypesAndUnknownNumbers) {
  struct Case {
    const char* name;
    int type;
    const char* plix;
    const char* cmd;
  };
  const Case cases[] = {
      {"first value", 0, "REGISTER", "CONNECT"},
      {"last value of the smaller enum", 3, "DISCONNECTED", "TIPS"},
      {"past the smaller enum", 5, "KEEPALIVE", "unknown"},
      {"past both", 99, "unknown", "unknown"},
      {"negative", -1, "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rzv::PlixMessage plix;
    plix.set_type(static_cast<rzv::PlixMessage::PlixMessageType>(c.type));
    EXPECT_EQ(TypeName(plix), c.plix);
    rzv::CmdMessage cmd;
    cmd.set_type(static_cast<rzv::CmdMessage::CmdMessageType>(c.type));
    EXPECT_EQ(TypeName(cmd), c.cmd);
  }
}

}  // namespace
}  // namespace raziviz::server
