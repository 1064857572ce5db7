#pragma once

#include <string>
#include <string_view>

namespace raziviz::util {

// TerminalText returns text fit to be written to a terminal: a carriage
// return directly before a line feed is dropped (CR LF ends a line like LF
// alone); every other control character but line feed and tab (C0, DEL, and
// the C1 range U+0080..U+009F) becomes a visible escape such as "\x1b". The log carries
// texts from the servers unchanged; printed raw, an escape sequence in one
// could retitle the terminal, set its clipboard or disguise other lines.
std::string TerminalText(std::string_view text);

}  // namespace raziviz::util
