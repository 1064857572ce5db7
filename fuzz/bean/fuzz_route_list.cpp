// Feeds arbitrary text to the route-list parser. Besides memory errors it
// checks what the parser promises: a list of present records whose texts are
// valid UTF-8, or a one-line error; and that a decoded list, written back as
// JSON, decodes to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bean/LocalInnerWear.h"
#include "platform/DisplayWidth.h"

namespace {

using raziviz::bean::LocalInnerWear;
using raziviz::bean::NewLocalInnerWear;
using raziviz::bean::RouteList;

// Aborts rather than using assert, so a broken promise still ends the run in builds that define
// NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Walks the text by the length of each decoded step and stops at the first invalid one; an empty
// text counts as valid.
bool validUtf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    raziviz::platform::Utf8Step step = raziviz::platform::DecodeUtf8(s, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

// The keys must be the ones the parser reads, or the round trip loses a field and same() fails.
// Status is left out.
nlohmann::json toJson(const LocalInnerWear& r) {
  return {
      {"serverIp", r.ServerIp},   {"serverPort", r.ServerPort},   {"localIp", r.LocalIp}, {"localPort", r.LocalPort},
      {"configKey", r.ConfigKey}, {"connectType", r.ConnectType}, {"md5", r.Md5},         {"inLimit", r.InLimit},
      {"outLimit", r.OutLimit}};
}

// Not symmetric: b must be the reparsed record, since only its Status is tested, and it has to be
// false.
bool same(const LocalInnerWear& a, const LocalInnerWear& b) {
  return a.ServerIp == b.ServerIp && a.ServerPort == b.ServerPort && a.LocalIp == b.LocalIp &&
         a.LocalPort == b.LocalPort && a.ConfigKey == b.ConfigKey && a.ConnectType == b.ConnectType && a.Md5 == b.Md5 &&
         a.InLimit == b.InLimit && a.OutLimit == b.OutLimit && !b.Status.load();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  raziviz::Result<RouteList> routes = NewLocalInnerWear(text);
  if (!routes.ok()) {
    const std::string& error = routes.error().text;
    check(!error.empty() && error.find('\n') == std::string::npos);
    return 0;
  }
  // Starts as an explicit array so that an empty list dumps as "[]"; a default json value would
  // dump as "null".
  nlohmann::json again = nlohmann::json::array();
  for (const auto& route : routes.value()) {
    check(route != nullptr);
    // Must come before dump(), which by default throws on a string that is not valid UTF-8.
    for (const std::string* field :
         {&route->ServerIp, &route->LocalIp, &route->ConfigKey, &route->ConnectType, &route->Md5}) {
      check(validUtf8(*field));
    }
    again.push_back(toJson(*route));
  }
  raziviz::Result<RouteList> reparsed = NewLocalInnerWear(again.dump());
  // Equal sizes keep the index below in range for both lists.
  check(reparsed.ok() && reparsed.value().size() == routes.value().size());
  for (std::size_t i = 0; i < reparsed.value().size(); ++i) {
    check(same(*routes.value()[i], *reparsed.value()[i]));
  }
  return 0;
}
