#include "server/MessageTypeName.h"

#include <string_view>

namespace raziviz::server {

namespace {

// named is the schema's name, or "unknown" where it has none (a client may
// send any number).
std::string named(std::string_view name) { return name.empty() ? "unknown" : std::string(name); }

}  // namespace

std::string TypeName(const rzv::PlixMessage& message) {
  return named(rzv::PlixMessage::PlixMessageType_Name(message.type()));
}

std::string TypeName(const rzv::CmdMessage& message) {
  return named(rzv::CmdMessage::CmdMessageType_Name(message.type()));
}

}  // namespace raziviz::server
