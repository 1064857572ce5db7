#pragma once

#include <functional>
#include <string>

namespace raziviz::net {

// CallMsg is the message sink: one line of text for the user's message log
// (and the diagnostic log). Callable from any thread; never fails.
using CallMsg = std::function<void(const std::string&)>;

}  // namespace raziviz::net
