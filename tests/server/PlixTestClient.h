#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Protol/Protol.h"
#include "platform/BufferedReader.h"
#include "plixMessage/PlixMessage.pb.h"
#include "quic/ClientConfig.h"
#include "quic/Connection.h"
#include "server/Watchdog.h"

namespace raziviz::server::testing {

inline rzv::PlixMessage Register(const std::string& key, rzv::PlixMessage::MessageType type) {
  rzv::PlixMessage m;
  m.set_type(rzv::PlixMessage::REGISTER);
  m.mutable_metadata()->set_key(key);
  m.mutable_metadata()->set_type(type);
  return m;
}

inline rzv::PlixMessage Data(const std::string& channelId, const std::string& bytes) {
  rzv::PlixMessage m;
  m.set_type(rzv::PlixMessage::DATA);
  m.mutable_metadata()->set_channelid(channelId);
  m.set_data(bytes);
  return m;
}

inline rzv::PlixMessage Disconnected(const std::string& channelId, const std::string& reason) {
  rzv::PlixMessage m;
  m.set_type(rzv::PlixMessage::DISCONNECTED);
  m.mutable_metadata()->set_channelid(channelId);
  m.mutable_metadata()->set_reason(reason);
  return m;
}

inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// PeerStream is one stream as the test client sees it, with its reader.
class PeerStream {
 public:
  explicit PeerStream(std::shared_ptr<quic::Stream> stream) : stream_(std::move(stream)), reader_(*stream_) {}

  // Next is the next message; none at the end of the stream or on a
  // failure (Error says which).
  std::optional<rzv::PlixMessage> Next() {
    auto d = protol::Decode(reader_);
    if (d.error) error_ = d.error->text;
    if (!d.message && !d.error) error_ = "wrong magic number";
    return d.message;
  }
  bool Send(const rzv::PlixMessage& m) { return stream_->Write(protol::Encode(m)).ok(); }
  bool SendRaw(const std::string& bytes) { return stream_->Write(Bytes(bytes)).ok(); }
  bool CloseWrite() { return stream_->CloseWrite().ok(); }
  const std::string& Error() const { return error_; }
  quic::Stream& Stream() { return *stream_; }

 private:
  std::shared_ptr<quic::Stream> stream_;
  platform::BufferedReader reader_;
  std::string error_;
};

// PlixTestClient is a tunnel client built straight on the QUIC layer, so the
// server is tested without the real client. A watchdog closes the
// connection after a generous deadline, so a server that never answers
// fails the test instead of hanging it.
class PlixTestClient {
 public:
  static std::unique_ptr<PlixTestClient> Dial(std::uint16_t port, const std::string& certPem) {
    quic::ClientConfig config;
    config.ExtraTrustPem = certPem;
    auto conn = quic::Connection::Dial("127.0.0.1", port, config);
    if (!conn) {
      ADD_FAILURE() << "dial: " << conn.error().text;
      return nullptr;
    }
    return std::unique_ptr<PlixTestClient>(new PlixTestClient(conn.value()));
  }

  // Open opens a stream of the client's own.
  std::unique_ptr<PeerStream> Open() {
    auto s = conn_->OpenStream();
    if (!s) {
      ADD_FAILURE() << "open stream: " << s.error().text;
      return nullptr;
    }
    return std::make_unique<PeerStream>(s.value());
  }

  // Register sends REGISTER on a stream of its own and ends the stream's
  // sending side, as the real client does.
  bool Register(const std::string& key, rzv::PlixMessage::MessageType type = rzv::PlixMessage::TCP) {
    auto s = Open();
    return s && s->Send(testing::Register(key, type)) && s->CloseWrite();
  }

  // Accept is the next stream the server opens; null once the connection
  // has ended (EndText then says how).
  std::unique_ptr<PeerStream> Accept() {
    auto s = conn_->AcceptStream();
    if (!s) return nullptr;
    return std::make_unique<PeerStream>(s.value());
  }

  // AcceptMessage accepts the next stream and reads its first message.
  std::optional<rzv::PlixMessage> AcceptMessage(std::unique_ptr<PeerStream>* keep = nullptr) {
    auto s = Accept();
    if (!s) return std::nullopt;
    auto m = s->Next();
    if (keep) *keep = std::move(s);
    return m;
  }

  std::string EndText() const { return conn_->CloseInfo().Text; }
  quic::Connection& Conn() { return *conn_; }

 private:
  explicit PlixTestClient(std::shared_ptr<quic::Connection> conn)
      : conn_(std::move(conn)), watchdog_([c = conn_] { c->Close(0, "test deadline"); }, std::chrono::seconds(60)) {}

  std::shared_ptr<quic::Connection> conn_;
  Watchdog watchdog_;
};

}  // namespace raziviz::server::testing
