#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Protol/Protol.h"
#include "platform/BufferedReader.h"
#include "platform/Environment.h"
#include "plixMessage/PlixMessage.pb.h"
#include "quic/Connection.h"
#include "quic/Listener.h"
#include "quic/SelfSignedCert.h"
#include "quic/Stream.h"
#include "support/SinkRecorder.h"

// The tunnel server's side of one tunnel connection, driven by hand from a
// test: every frame it sends and every frame it reads is the test's choice,
// so the client's handler can be fed what no well-behaved server would send.
namespace raziviz::tunneltest {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kDeadline = 15s;

// TrustTestCertificate makes one self-signed certificate for the process
// and makes every dial trust it, through SSL_CERT_FILE as in production.
inline const quic::CertificatePem& TrustTestCertificate() {
  static const quic::CertificatePem pem = [] {
    auto made = quic::MakeSelfSignedCert();
    if (!made) {
      ADD_FAILURE() << made.error().text;
      return quic::CertificatePem{};
    }
    // A name of this process's own: test programs may run side by side.
    const std::string path =
        ::testing::TempDir() + "rzv-tunnel-cert-" + std::to_string(std::random_device{}()) + ".pem";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << made.value().CertPem;
    out.close();
    if (!out) {
      ADD_FAILURE() << "cannot write " << path;
      return made.value();
    }
    platform::SetEnvironment("SSL_CERT_FILE", path.c_str());
    return made.value();
  }();
  return pem;
}

// LastingSink records every line like SinkRecorder, but each sink it hands
// out keeps the record alive: connection threads may still report the end
// of a connection after the test that made it has returned.
class LastingSink {
 public:
  net::CallMsg Sink() const {
    return [record = record_](const std::string& line) { record->Sink()(line); };
  }
  std::vector<std::string> Lines() const { return record_->Lines(); }
  bool WaitLines(std::size_t n) const { return record_->WaitLines(n); }

 private:
  std::shared_ptr<testing::SinkRecorder> record_ = std::make_shared<testing::SinkRecorder>();
};

inline rzv::PlixMessage Message(rzv::PlixMessage::PlixMessageType type, const std::string& channelId = {},
                                const std::string& data = {}) {
  rzv::PlixMessage m;
  m.set_type(type);
  if (!channelId.empty()) m.mutable_metadata()->set_channelid(channelId);
  if (!data.empty()) m.set_data(data);
  return m;
}

// PeerStream is one stream seen from the server: frames out, frames in.
class PeerStream {
 public:
  explicit PeerStream(std::shared_ptr<quic::Stream> stream) : stream_(std::move(stream)), reader_(*stream_) {}

  quic::Stream& stream() { return *stream_; }

  bool Send(const rzv::PlixMessage& message) { return stream_->Write(protol::Encode(message)).ok(); }
  bool SendRaw(const std::string& bytes) {
    return stream_->Write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).ok();
  }

  // Next is the next message the client wrote, or nothing when the stream
  // ended (End() then tells a clean end from a failure) or nothing came
  // within the deadline (the stream is then reset).
  std::optional<rzv::PlixMessage> Next(std::chrono::milliseconds deadline = kDeadline) {
    auto read = std::async(std::launch::async, [this] { return protol::Decode(reader_); });
    if (read.wait_for(deadline) != std::future_status::ready) {
      timedOut_ = true;
      stream_->Reset(99);
    }
    auto decoded = read.get();
    if (decoded.error) lastError_ = decoded.error->text;
    return decoded.message;
  }

  // AtEnd reads on and is true when the client has closed its sending side
  // cleanly with nothing more before it.
  bool AtEnd(std::chrono::milliseconds deadline = kDeadline) {
    auto m = Next(deadline);
    return !m && !timedOut_ && lastError_ == platform::BufferedReader::kEof;
  }

  bool TimedOut() const { return timedOut_; }
  const std::string& LastError() const { return lastError_; }

 private:
  std::shared_ptr<quic::Stream> stream_;
  platform::BufferedReader reader_;
  bool timedOut_ = false;
  std::string lastError_;
};

// TunnelPeer is a QUIC listener on loopback serving the test certificate,
// and the one connection the test accepts from it.
class TunnelPeer {
 public:
  explicit TunnelPeer(quic::ServerConfig config = {}) {
    config.CertPem = TrustTestCertificate().CertPem;
    config.KeyPem = TrustTestCertificate().KeyPem;
    auto listener = quic::Listener::Listen("127.0.0.1", 0, config);
    if (!listener) {
      ADD_FAILURE() << "listen: " << listener.error().text;
      return;
    }
    listener_ = std::move(listener.value());
  }

  std::int64_t Port() const { return listener_ ? listener_->Port() : 0; }
  quic::Listener& listener() { return *listener_; }
  const std::shared_ptr<quic::Connection>& conn() const { return conn_; }

  // Accept takes the next connection whose handshake has completed; the
  // client's dial has returned by then, so this does not wait long.
  bool Accept() {
    auto accepted = std::async(std::launch::async, [this] { return listener_->Accept(); });
    if (accepted.wait_for(kDeadline) != std::future_status::ready) listener_->Close();
    auto c = accepted.get();
    if (!c) return false;
    conn_ = c.value();
    return true;
  }

  // AcceptStream takes the next stream the client opens.
  std::unique_ptr<PeerStream> AcceptStream() {
    auto accepted = std::async(std::launch::async, [this] { return conn_->AcceptStream(); });
    if (accepted.wait_for(kDeadline) != std::future_status::ready) conn_->Close(98, "test deadline");
    auto s = accepted.get();
    if (!s) return nullptr;
    return std::make_unique<PeerStream>(s.value());
  }

  // Registration reads the client's REGISTER stream: one frame, then the end.
  std::optional<rzv::PlixMessage> Registration() {
    auto s = AcceptStream();
    if (!s) return std::nullopt;
    auto m = s->Next();
    if (!m || !s->AtEnd()) return std::nullopt;
    return m;
  }

  std::unique_ptr<PeerStream> Open() {
    auto s = conn_->OpenStream();
    if (!s) {
      ADD_FAILURE() << "open stream: " << s.error().text;
      return nullptr;
    }
    return std::make_unique<PeerStream>(s.value());
  }

  // OpenChannel opens a stream and announces channel id on it.
  std::unique_ptr<PeerStream> OpenChannel(const std::string& id,
                                          rzv::PlixMessage::MessageType type = rzv::PlixMessage::TCP) {
    auto s = Open();
    if (!s) return nullptr;
    auto connected = Message(rzv::PlixMessage::CONNECTED, id);
    connected.mutable_metadata()->set_type(type);
    if (!s->Send(connected)) {
      ADD_FAILURE() << "CONNECTED not sent";
      return nullptr;
    }
    return s;
  }

 private:
  std::unique_ptr<quic::Listener> listener_;
  std::shared_ptr<quic::Connection> conn_;
};

}  // namespace raziviz::tunneltest
