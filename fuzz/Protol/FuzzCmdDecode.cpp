// Control frames from a hostile or broken server: CmdDecode over the whole
// stream, frame after frame, until it fails or meets another magic number.
// Every decoded message must encode again and decode to itself.

#include <cstddef>
#include <cstdint>

#include <google/protobuf/util/message_differencer.h>

#include "Protol/CmdProtol.h"
#include "Protol/FrameCodec.h"
#include "Protol/MemorySource.h"
#include "FuzzStream.h"

using raziviz::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  raziviz::fuzz::FuzzStream stream(data, size);
  for (int i = 0; i < raziviz::fuzz::kMaxFramesPerInput; ++i) {
    std::size_t before = stream.Consumed();
    auto decoded = raziviz::protol::CmdDecode(stream.reader);
    std::size_t consumed = stream.Consumed() - before;
    if (!decoded.message) {
      // Another magic number, too few bytes for a header or a length out of
      // range: nothing taken.
      if (!decoded.error || decoded.error->kind == raziviz::ErrorKind::EndOfInput ||
          decoded.error->text.starts_with(raziviz::protol::kInvalidLength)) {
        Check(consumed == 0);
      }
      return 0;
    }
    Check(!decoded.error);
    Check(consumed >= raziviz::protol::kFrameHeaderSize);

    std::vector<std::uint8_t> frame = raziviz::protol::CmdEncode(*decoded.message);
    raziviz::testing::MemorySource source(frame);
    raziviz::platform::BufferedReader reader(source);
    auto again = raziviz::protol::CmdDecode(reader);
    Check(again.message.has_value() && !again.error);
    Check(google::protobuf::util::MessageDifferencer::Equals(*again.message, *decoded.message));
  }
  return 0;
}
