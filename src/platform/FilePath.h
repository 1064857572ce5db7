#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace raziviz::platform {

// Paths are UTF-8 texts inside the program. These turn them into
// std::filesystem paths and back without the system's narrow code page, so
// a path with letters the ANSI code page of a Windows system cannot hold
// (a Chinese user name on a Western system, say) opens all the same: on
// Windows a std::filesystem path holds UTF-16 and the standard streams open
// it with the wide calls.

// PathFromUtf8 is the path named by the UTF-8 text utf8.
std::filesystem::path PathFromUtf8(std::string_view utf8);

// Utf8FromPath is path as UTF-8 text.
std::string Utf8FromPath(const std::filesystem::path& path);

// ReadFileContents is the whole content of the file named by the UTF-8
// text utf8Path. Fails with "cannot read <path>: <system reason>" ("no
// such file or directory"; the reason left out when the system gives none).
Result<std::string> ReadFileContents(std::string_view utf8Path);

}  // namespace raziviz::platform
