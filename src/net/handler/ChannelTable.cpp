#include "net/handler/ChannelTable.h"

namespace raziviz::net::handler {

util::ConcurrentMap<std::shared_ptr<ClientChannel>>& ChannelTable() {
  // Never destroyed: stream readers and pumps may still be finishing while
  // the process exits.
  static auto* table = new util::ConcurrentMap<std::shared_ptr<ClientChannel>>();
  return *table;
}

std::string ChannelPrefix(std::uint64_t tunnelId) { return std::to_string(tunnelId) + "/"; }

std::string ChannelKey(std::uint64_t tunnelId, std::string_view channelId) {
  std::string key = ChannelPrefix(tunnelId);
  key.append(channelId);
  return key;
}

}  // namespace raziviz::net::handler
