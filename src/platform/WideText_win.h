#pragma once

// UTF-8 inside, UTF-16 at the Windows border: the conversions used by the
// Windows sources only. Every text the program keeps is UTF-8; a Windows call
// that takes or gives text is made in its wide (W) form with these.

#include <string>
#include <string_view>

namespace raziviz::platform {

// Widen is utf8 as UTF-16. Bytes that are not UTF-8 become U+FFFD; embedded
// NULs are kept.
std::wstring Widen(std::string_view utf8);

// Narrow is utf16 as UTF-8. A lone surrogate becomes U+FFFD, so the result
// is always valid UTF-8; embedded NULs are kept.
std::string Narrow(std::wstring_view utf16);

}  // namespace raziviz::platform
