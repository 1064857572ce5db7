#include "net/cmd/CmdClient.h"

#include <utility>

#include "net/cmd/CmdClientHandler.h"
#include "net/cmd/TcpConnection.h"
#include "net/plix/RouterTable.h"

namespace raziviz::net::cmd {

CmdClient::CmdClient(net::CallMsg sink, StopHandler onStop) : CallMsg(std::move(sink)), onStop_(std::move(onStop)) {}

CmdClient::~CmdClient() {
  platform::MutexLock lock(mutex_);
  std::shared_ptr<Connection> current = conn;
  lock.Unlock();
  if (current) current->Close();
  lock.Lock();
  handlersDone_.Wait(lock, [this]() REQUIRES(mutex_) { return liveHandlers_ == 0; });
  lock.Unlock();
  // Every pump has finished with its handler by now; the threads may still
  // be on their way out.
  pumps_.JoinAll();
}

void CmdClient::Connect(const std::string& host, int port, const std::string& key) {
  auto fresh = std::make_shared<CmdClientHandler>(key, this);
  std::shared_ptr<Connection> old;
  std::uint64_t closesBefore = 0;
  {
    platform::MutexLock lock(mutex_);
    old = std::exchange(conn, nullptr);
    handler = fresh;
    closesBefore = closes_;
    ++liveHandlers_;
  }
  // The old pump ends on its own and makes only its own handler inactive.
  if (old) old->Close();

  std::shared_ptr<Connection> made = TcpConnection::Connect(host, port, fresh, CallMsg, pumps_);
  if (!made) fresh->Finish();  // no pump will call the handler (any more)

  std::shared_ptr<Connection> overtaken;
  {
    platform::MutexLock lock(mutex_);
    if (handler == fresh) {
      conn = made;
      if (closes_ != closesBefore) overtaken = made;
    } else {
      overtaken = made;
    }
  }
  if (overtaken) overtaken->Close();
}

bool CmdClient::GetStatus() const {
  std::shared_ptr<CmdClientHandler> current;
  {
    platform::MutexLock lock(mutex_);
    current = handler;
  }
  return current && current->Active.load();
}

void CmdClient::Close() {
  plix::CloseTunnel();
  std::shared_ptr<Connection> current;
  {
    platform::MutexLock lock(mutex_);
    ++closes_;
    current = conn;
  }
  if (current) current->Close();
}

void CmdClient::stopped(ControlStop why) const {
  if (onStop_) onStop_(why);
}

void CmdClient::handlerFinished() {
  platform::MutexLock lock(mutex_);
  --liveHandlers_;
  handlersDone_.NotifyAll();
}

}  // namespace raziviz::net::cmd
