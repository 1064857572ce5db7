// Tunnel frames from a hostile or broken server: Decode over the whole stream,
// frame after frame, until it fails or meets another magic number. Each
// message's JSON form (shown in the log for unknown types) must be valid JSON
// that says what the message holds, with no raw markup characters.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Protol/FrameCodec.h"
#include "Protol/Protol.h"
#include "FuzzStream.h"

using raziviz::fuzz::Check;

namespace {

// base64Decode reads standard base64 with '=' fill; "!" on malformed input.
std::string base64Decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return "!";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return "!";
      }
    }
    std::uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<char>(n));
  }
  return out;
}

template <class T>
T member(const nlohmann::json& object, const char* name, T absent) {
  auto it = object.find(name);
  return it == object.end() ? absent : it->template get<T>();
}

void checkJson(const rzv::PlixMessage& message) {
  std::string text = raziviz::protol::ToJson(message);
  for (char c : text) Check(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&');
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  Check(j.is_object());
  Check(member<int>(j, "type", 0) == message.type());
  Check(j.contains("type") == (message.type() != 0));
  Check(base64Decode(member<std::string>(j, "data", "")) == message.data());
  Check(j.contains("metaData") == message.has_metadata());
  if (!message.has_metadata()) return;
  const nlohmann::json& m = j["metaData"];
  const auto& meta = message.metadata();
  Check(m.is_object());
  Check(member<std::string>(m, "key", "") == meta.key());
  Check(member<int>(m, "type", 0) == meta.type());
  Check(member<std::string>(m, "channelId", "") == meta.channelid());
  Check(member<bool>(m, "success", false) == meta.success());
  Check(member<std::string>(m, "reason", "") == meta.reason());
  Check(m.size() == static_cast<std::size_t>(!meta.key().empty() + (meta.type() != 0) + !meta.channelid().empty() +
                                             meta.success() + !meta.reason().empty()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  raziviz::fuzz::FuzzStream stream(data, size);
  for (int i = 0; i < raziviz::fuzz::kMaxFramesPerInput; ++i) {
    std::size_t before = stream.Consumed();
    auto decoded = raziviz::protol::Decode(stream.reader);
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
    checkJson(*decoded.message);
  }
  return 0;
}
