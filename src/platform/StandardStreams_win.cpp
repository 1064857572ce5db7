#include "platform/StandardStreams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <mutex>

#include "platform/WideText_win.h"

namespace raziviz::platform {

namespace {

// kConsoleChunk is the most UTF-16 units given to one WriteConsoleW: older
// consoles refuse larger writes (their buffer is 64 KiB).
constexpr std::size_t kConsoleChunk = 8192;

// writeMutex keeps a text written in several chunks together, and one
// text from mixing with another: the console's chunks and a pipe's or
// file's partial writes alike.
std::mutex writeMutex;

void writeConsole(HANDLE handle, std::string_view text) {
  const std::wstring wide = Widen(text);
  std::lock_guard lock(writeMutex);
  std::size_t at = 0;
  while (at < wide.size()) {
    std::size_t n = std::min(kConsoleChunk, wide.size() - at);
    // Never split a surrogate pair between two writes.
    if (at + n < wide.size() && IS_HIGH_SURROGATE(wide[at + n - 1])) --n;
    DWORD written = 0;
    if (!WriteConsoleW(handle, wide.data() + at, static_cast<DWORD>(n), &written, nullptr) || written == 0) {
      return;
    }
    at += written;
  }
}

void writeBytes(HANDLE handle, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  std::lock_guard lock(writeMutex);
  while (left > 0) {
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    if (!WriteFile(handle, p, n, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

}  // namespace

void WriteStandardStreamsAsIs() {
  // LF alone ends a line in the console as well.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void WriteStandardStream(StandardStream stream, std::string_view text) {
  if (text.empty()) return;
  HANDLE handle = GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  // GetConsoleMode succeeds exactly for a console screen buffer.
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    writeConsole(handle, text);
  } else {
    writeBytes(handle, text);
  }
}

}  // namespace raziviz::platform
