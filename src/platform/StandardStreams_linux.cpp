#include "platform/StandardStreams.h"

#include <unistd.h>

#include <cerrno>

namespace raziviz::platform {

// POSIX streams carry bytes as written.
void WriteStandardStreamsAsIs() {}

// A terminal takes UTF-8 as it is. One write per text (a loop only for
// short writes), so records written from several threads stay whole.
void WriteStandardStream(StandardStream stream, std::string_view text) {
  const int fd = stream == StandardStream::Output ? 1 : 2;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace raziviz::platform
