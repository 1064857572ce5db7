#include "platform/StandardStreams.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace raziviz::platform {

void WriteStandardStreamsAsIs() {
  // LF alone ends a line in the console as well.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace raziviz::platform
