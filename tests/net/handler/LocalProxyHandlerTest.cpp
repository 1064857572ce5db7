#include "net/handler/LocalProxyHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "net/handler/ChannelTable.h"
#include "support/SinkRecorder.h"

namespace raziviz::net::handler {
namespace {

// RecordingLocal is a local connection that counts what is done to it.
class RecordingLocal final : public Connection {
 public:
  Status Write(std::span<const std::uint8_t> buf) override {
    written += buf.size();
    return Status::Ok();
  }
  void Close() override { ++closes; }
  std::atomic<std::size_t> written{0};
  std::atomic<int> closes{0};
};

// A local dial runs on the stream's reader while any other thread may close
// the channel. A connection that arrives once the channel is closed must
// not stay open behind it: the local end closes it at once, the channel
// keeps none and relays nothing to it. A connection that arrives in time
// becomes the channel's local end, and the channel's close closes it.
TEST(LocalProxyHandler, ALocalConnectionArrivingAfterTheCloseIsClosedAtOnce) {
  struct Case {
    const char* name;
    bool udp;
    bool closedFirst;
  };
  const Case cases[] = {
      {"TCP, closed while dialling", false, true},
      {"UDP, closed while dialling", true, true},
      {"TCP, dialled in time", false, false},
      {"UDP, dialled in time", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SinkRecorder sink;
    auto channel = std::make_shared<ClientChannel>(ChannelKey(0, c.name), "c1", nullptr, nullptr, nullptr, sink.Sink());
    std::shared_ptr<LocalHandler> local;
    if (c.udp) {
      local = std::make_shared<LocalProxyUdpHandler>(channel);
    } else {
      local = std::make_shared<LocalProxyHandler>(channel);
    }
    auto conn = std::make_shared<RecordingLocal>();
    if (c.closedFirst) channel->End(ClientChannel::Tell::Nobody);
    local->ChannelActive(conn);
    EXPECT_EQ(conn->closes.load(), c.closedFirst ? 1 : 0);
    EXPECT_EQ(channel->Record().N() == nullptr, c.closedFirst);

    const std::string data = "to the local service";
    channel->writeInData({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    EXPECT_EQ(conn->written.load(), c.closedFirst ? 0u : data.size());

    if (!c.closedFirst) channel->End(ClientChannel::Tell::Nobody);
    EXPECT_EQ(conn->closes.load(), 1);
    EXPECT_TRUE(sink.Lines().empty()) << ::testing::PrintToString(sink.Lines());
  }
}

}  // namespace
}  // namespace raziviz::net::handler
