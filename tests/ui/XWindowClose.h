#pragma once

#include <string>

namespace raziviz::testing {

// SendWindowClose asks an X window to close as a window manager does
// (WM_PROTOCOLS / WM_DELETE_WINDOW). Kept apart: Xlib's macros (Status,
// None, ...) clash with our own names.
bool SendWindowClose(const std::string& display, unsigned long window);

}  // namespace raziviz::testing
