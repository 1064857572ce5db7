#include "server/TunnelLink.h"

#include <utility>

namespace raziviz::server {

namespace {

class QuicLink final : public TunnelLink {
 public:
  explicit QuicLink(std::shared_ptr<quic::Connection> conn) : conn_(std::move(conn)) {}

  Result<std::shared_ptr<quic::Stream>> AcceptStream() override { return conn_->AcceptStream(); }
  Result<std::shared_ptr<quic::Stream>> OpenStream() override { return conn_->OpenStream(); }
  void Close(std::uint64_t code, const std::string& reason) override { conn_->Close(code, reason); }
  bool Ended() const override { return conn_->CloseInfo().Ended(); }
  void Forget() override { conn_->Forget(); }

 private:
  // Shared ownership keeps the connection alive for as long as the link exists.
  const std::shared_ptr<quic::Connection> conn_;
};

}  // namespace

std::unique_ptr<TunnelLink> LinkOf(std::shared_ptr<quic::Connection> conn) {
  return std::make_unique<QuicLink>(std::move(conn));
}

}  // namespace raziviz::server
