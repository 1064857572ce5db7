#pragma once

#include <string_view>

namespace raziviz::platform {

// WriteStandardStreamsAsIs makes standard output and standard error carry
// exactly the bytes written to them: on Windows the C library's text mode
// would put a CR before every LF, so a console program's output, read
// through a pipe or a file, would differ from system to system. Call once
// at start, before anything is written. Does nothing where streams have no
// text mode.
void WriteStandardStreamsAsIs();

enum class StandardStream { Output, Error };

// WriteStandardStream writes text, UTF-8, to standard output or standard
// error in one piece, unbuffered, and is safe to call from any thread (one
// call's text never mixes with another's). To a pipe or a file the bytes go
// as they are, the same on every system. To a Windows console they go as
// UTF-16 text, which the console shows whatever its code page (bytes would
// be decoded in that code page: question marks or mojibake for Chinese).
// Errors are ignored: there is nowhere left to report them.
void WriteStandardStream(StandardStream stream, std::string_view text);

}  // namespace raziviz::platform
