#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Protol/CmdProtol.h"
#include "cmdMessage/CmdMessage.pb.h"
#include "platform/BufferedReader.h"
#include "platform/TcpSocket.h"
#include "server/Watchdog.h"

namespace raziviz::server::testing {

inline rzv::CmdMessage CmdMessage(rzv::CmdMessage::CmdMessageType type, const std::string& key,
                                  const std::string& data) {
  rzv::CmdMessage m;
  m.set_type(type);
  m.set_key(key);
  m.set_data(data);
  m.set_version("plix-pro:5.0");
  return m;
}

// ControlTestClient is a control client made of a socket and the codec. A
// watchdog closes the socket after a generous deadline, so a server that
// never answers fails the test instead of hanging it.
class ControlTestClient {
 public:
  static std::unique_ptr<ControlTestClient> Dial(std::uint16_t port) {
    auto s = platform::TcpSocket::Dial("127.0.0.1", std::to_string(port));
    if (!s) {
      ADD_FAILURE() << "dial: " << s.error().text;
      return nullptr;
    }
    return std::unique_ptr<ControlTestClient>(new ControlTestClient(std::move(s.value())));
  }

  // Connect sends CONNECT for device with a report.
  bool Connect(const std::string& device, const std::string& report = R"({"total":1})") {
    return Send(CmdMessage(rzv::CmdMessage::CONNECT, device, report));
  }
  bool Send(const rzv::CmdMessage& m) { return socket_->Write(protol::CmdEncode(m)).ok(); }
  bool SendRaw(const std::string& bytes) {
    return socket_->Write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).ok();
  }

  // Next is the next message from the server; none at the end (Error says
  // how it ended: "EOF" for a clean close).
  std::optional<rzv::CmdMessage> Next() {
    auto d = protol::CmdDecode(reader_);
    if (d.error) error_ = d.error->text;
    return d.message;
  }
  const std::string& Error() const { return error_; }
  void Close() { socket_->Close(); }

 private:
  explicit ControlTestClient(std::unique_ptr<platform::TcpSocket> socket)
      : socket_(std::move(socket)),
        reader_(*socket_),
        watchdog_([s = socket_.get()] { s->Close(); }, std::chrono::seconds(60)) {}

  std::unique_ptr<platform::TcpSocket> socket_;
  platform::BufferedReader reader_;
  std::string error_;
  // watchdog_ is declared last: it closes socket_.
  Watchdog watchdog_;
};

}  // namespace raziviz::server::testing
