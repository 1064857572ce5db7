#pragma once

#include <string>
#include <string_view>

namespace raziviz::platform {

// The diagnostic log: standard error, one record per call, each prefixed with
// the local date and time ("YYYY/MM/DD HH:MM:SS "), a line feed added when the
// text has none. A record is written with a single write so records from
// different threads never mix.
void LogLine(std::string_view text);

// WriteStderr writes text to standard error in one piece (a console shows
// it as text whatever its code page: platform/StandardStreams.h).
void WriteStderr(std::string_view text);

// LogPrefix is the "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string LogPrefix();

}  // namespace raziviz::platform
