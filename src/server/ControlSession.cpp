#include "server/ControlSession.h"

#include <chrono>
#include <utility>
#include <vector>

#include "Protol/CmdProtol.h"
#include "platform/BufferedReader.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "server/ControlServerOptions.h"
#include "server/MessageTypeName.h"

namespace raziviz::server {

namespace {

void log(const std::string& text) { platform::LogLine("control: " + text); }

}  // namespace

ControlSession::ControlSession(ControlHost& host, std::unique_ptr<platform::TcpSocket> socket, std::string name)
    : host_(host), socket_(std::move(socket)), name_(std::move(name)) {}

ControlSession::~ControlSession() = default;

Status ControlSession::Start() {
  auto self = shared_from_this();
  Status s = host_.Spawn([self] { self->writeLoop(); });
  if (!s) return s;
  s = host_.Spawn([self] { self->readLoop(); });
  if (!s) Close();
  return s;
}

std::optional<std::string> ControlSession::Device() const {
  platform::MutexLock lock(mu_);
  return device_;
}

void ControlSession::Queue(rzv::CmdMessage message) {
  {
    platform::MutexLock lock(mu_);
    if (closed_) return;
    if (out_.size() < host_.Options().MaxQueued) {
      out_.push_back(std::move(message));
      cv_.NotifyAll();
      return;
    }
  }
  drop("more than " + std::to_string(host_.Options().MaxQueued) + " messages waiting; client too slow");
}

void ControlSession::QueueRoutes() {
  platform::MutexLock lock(mu_);
  routesDirty_ = true;
  cv_.NotifyAll();
}

void ControlSession::Close() {
  {
    platform::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.NotifyAll();
  // Wakes the reader (it sees the end) and a writer stuck on a full socket.
  socket_->Close();
}

void ControlSession::drop(const std::string& why) {
  {
    platform::MutexLock lock(mu_);
    if (dropped_ || closed_) return;
    dropped_ = true;
  }
  log("connection " + name_ + ": " + why + "; closing the connection");
  host_.SessionDropped();
  Close();
}

void ControlSession::readLoop() { Read(*socket_); }

void ControlSession::Read(platform::ByteSource& source) {
  platform::BufferedReader reader(source);
  for (;;) {
    protol::Decoded<rzv::CmdMessage> d = protol::CmdDecode(reader);
    if (!d.message) {
      bool clean = d.error && d.error->kind == ErrorKind::EndOfInput && reader.Buffered() == 0;
      bool closedHere;
      {
        platform::MutexLock lock(mu_);
        closedHere = closed_;
      }
      if (clean || closedHere) {
        log("connection " + name_ + " closed");
      } else {
        drop(d.error ? "bad frame: " + d.error->text : "bad frame: wrong magic number");
      }
      break;
    }
    const rzv::CmdMessage& m = *d.message;
    std::optional<std::string> device = Device();
    if (!device) {
      if (m.type() != rzv::CmdMessage::CONNECT) {
        drop(std::string("first message is ") + TypeName(m) + ", not CONNECT");
        break;
      }
      {
        platform::MutexLock lock(mu_);
        device_ = m.key();
      }
      host_.SessionConnected(shared_from_this(), m);
      continue;
    }
    if (m.type() == rzv::CmdMessage::TIPS) {
      host_.TipsAnswered(*device, m);
    } else {
      log("connection " + name_ + " (" + *device + "): unexpected " + TypeName(m) + " ignored");
    }
  }
  Close();
  host_.SessionEnded(shared_from_this());
}

bool ControlSession::write(const rzv::CmdMessage& message) {
  std::vector<std::uint8_t> frame = protol::CmdEncode(message);
  return socket_->Write(frame).ok();
}

void ControlSession::writeLoop() {
  const auto connectBy = std::chrono::steady_clock::now() + host_.Options().ConnectTimeout;
  platform::MutexLock lock(mu_);
  for (;;) {
    auto ready = [&]() REQUIRES(mu_) { return closed_ || !out_.empty() || (routesDirty_ && device_); };
    if (device_) {
      cv_.Wait(lock, ready);
    } else if (!cv_.WaitUntil(lock, connectBy, ready) && !device_) {
      lock.Unlock();
      drop("no CONNECT within " + std::to_string(host_.Options().ConnectTimeout.count()) + " ms");
      return;
    }
    if (closed_) return;
    if (routesDirty_ && device_) {
      routesDirty_ = false;
      std::string device = *device_;
      lock.Unlock();
      std::string text = host_.RouteList(device);
      if (lastSent_ != text) {
        rzv::CmdMessage m;
        m.set_type(rzv::CmdMessage::LOCAL_INNER_WEAR);
        m.set_data(text);
        if (!write(m)) break;
        lastSent_ = text;
        host_.RouteListSent(device, text);
        log("connection " + name_ + " (" + device + "): route list sent: " + text);
      }
      lock.Lock();
      continue;
    }
    if (out_.empty()) continue;
    rzv::CmdMessage m = std::move(out_.front());
    out_.pop_front();
    lock.Unlock();
    if (!write(m)) break;
    lock.Lock();
  }
  // A failed write: the reader notices the broken connection too, but
  // closing here wakes it at once.
  Close();
}

}  // namespace raziviz::server
