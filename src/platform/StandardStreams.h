#pragma once

namespace raziviz::platform {

// WriteStandardStreamsAsIs makes standard output and standard error carry
// exactly the bytes written to them: on Windows the C library's text mode
// would put a CR before every LF, so a console program's output, read
// through a pipe or a file, would differ from system to system. Call once
// at start, before anything is written. Does nothing where streams have no
// text mode.
void WriteStandardStreamsAsIs();

}  // namespace raziviz::platform
