#include "platform/StandardStreams.h"

namespace raziviz::platform {

// POSIX streams carry bytes as written.
void WriteStandardStreamsAsIs() {}

}  // namespace raziviz::platform
