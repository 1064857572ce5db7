#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/ConcurrentMap.h"

namespace raziviz::net::handler {

class ClientChannel;

// ChannelTable is the process-wide channelTable: every open channel of every
// tunnel, keyed by ChannelKey. Channel ids are chosen by the tunnel servers,
// and two servers (or two connections to one) may well pick the same id, so
// the key carries the tunnel as well: a message can only ever reach the
// channels of the tunnel connection it arrived on.
util::ConcurrentMap<std::shared_ptr<ClientChannel>>& ChannelTable();

// ChannelKey is the table key of channel channelId of tunnel tunnelId:
// ChannelPrefix(tunnelId) followed by the id.
std::string ChannelKey(std::uint64_t tunnelId, std::string_view channelId);

// ChannelPrefix is what every key of one tunnel begins with. The decimal
// tunnel id ends at the first '/', so no prefix is the beginning of another
// tunnel's key whatever the channel ids hold.
std::string ChannelPrefix(std::uint64_t tunnelId);

}  // namespace raziviz::net::handler
