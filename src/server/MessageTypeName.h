#pragma once

#include <string>

#include "cmdMessage/CmdMessage.pb.h"
#include "plixMessage/PlixMessage.pb.h"

namespace raziviz::server {

// TypeName is the name of a message's type for the log ("REGISTER",
// "TIPS", ...), "unknown" for a value the schema does not name.
std::string TypeName(const rzv::PlixMessage& message);
std::string TypeName(const rzv::CmdMessage& message);

}  // namespace raziviz::server
