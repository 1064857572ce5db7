#pragma once

namespace raziviz::platform {

// ConsoleOutputCodePage is the code page of the console the process writes
// to, or 0 when it has none or the platform has no such notion (Linux).
unsigned ConsoleOutputCodePage();

}  // namespace raziviz::platform
