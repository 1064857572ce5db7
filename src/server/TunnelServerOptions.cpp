#include "server/TunnelServerOptions.h"

#include <utility>

namespace raziviz::server {

ChannelIdMaker SequenceChannelIds(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string&, std::uint64_t seq) { return prefix + std::to_string(seq); };
}

}  // namespace raziviz::server
