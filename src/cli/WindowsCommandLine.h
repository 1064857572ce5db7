#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace raziviz::cli {

// QuoteWindowsArgument quotes one argument so that the Windows C runtime
// (and CommandLineToArgvW) gives it back exactly: always in double quotes,
// a quote as \", and the backslashes before a quote or before the closing
// quote doubled. Backslashes elsewhere stay as they are (paths).
std::string QuoteWindowsArgument(std::string_view argument);

// JoinWindowsCommandLine quotes each argument and joins them with spaces.
std::string JoinWindowsCommandLine(const std::vector<std::string>& arguments);

}  // namespace raziviz::cli
