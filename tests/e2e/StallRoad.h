#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/handler/LocalServices.h"
#include "net/plix/TunnelWorld.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "support/ProgramUnderTest.h"
#include "support/WaitFor.h"
#include "ui/ChildProcess.h"

// One route of raziviz-cli whose first channels stall: either the local
// service stops reading what remote users push, or remote users stop
// reading what the local service sends. Linux: the checks read the
// system's socket queues and the child's resident memory.
namespace raziviz::tunneltest {

using namespace std::chrono_literals;

// Stall says which end of the stalled channels stops reading.
enum class Stall { LocalService, RemoteUser };

inline void PrintTo(Stall s, std::ostream* os) { *os << (s == Stall::LocalService ? "LocalService" : "RemoteUser"); }

// kPushChunks bounds what one pusher sends: 64 KiB chunks, 256 MiB at most.
constexpr int kPushChunks = 4096;

// pushUntilEnd writes chunks to s until a write fails or the bound is reached.
inline void pushUntilEnd(platform::TcpSocket& s) {
  std::vector<std::uint8_t> chunk(64 * 1024, 'p');
  for (int i = 0; i < kPushChunks; ++i) {
    if (!s.Write(chunk).ok()) return;
  }
}

// kReadFirst is what the end of a stalled channel that stops reading reads
// first, at full speed: enough for the stream's windows to grow, as they do
// for a transfer that runs a while before its reader stops.
constexpr std::uint64_t kReadFirst = 16 * 1024 * 1024;

// Drain reads up to kReadFirst bytes from a socket on a thread of its own,
// then stops reading (the socket stays open). The destructor closes the
// socket and joins the thread.
class Drain {
 public:
  explicit Drain(std::shared_ptr<platform::TcpSocket> s) : socket_(std::move(s)) {
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(64 * 1024);
      while (read_.load() < kReadFirst) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), kReadFirst - read_.load()));
        auto r = socket_->Read(std::span(buf).first(want));
        if (!r.ok()) return;
        read_.fetch_add(r.n);
      }
    });
  }
  ~Drain() {
    socket_->Close();
    thread_.join();
  }
  // Done: everything it reads has been read; it reads no more.
  bool Done() const { return read_.load() >= kReadFirst; }

 private:
  std::shared_ptr<platform::TcpSocket> socket_;
  std::atomic<std::uint64_t> read_{0};
  std::thread thread_;
};

// StallingService is a local service whose first `stalled` connections
// stop reading: with Stall::LocalService each reads kReadFirst bytes and
// then nothing, with Stall::RemoteUser each is pushed data until the
// connection ends. Every later connection is echoed. The destructor closes
// everything and joins every thread.
class StallingService {
 public:
  StallingService(std::size_t stalled, Stall stall) : stalled_(stalled), stall_(stall) {
    auto listener = platform::TcpListener::Listen();
    if (!listener) {
      ADD_FAILURE() << listener.error().text;
      return;
    }
    listener_ = std::move(listener.value());
    acceptor_ = std::thread([this] {
      for (;;) {
        auto s = listener_->Accept();
        if (!s) return;
        std::shared_ptr<platform::TcpSocket> socket(std::move(s.value()));
        std::lock_guard lock(mutex_);
        const bool stalls = sockets_.size() < stalled_;
        sockets_.push_back(socket);
        if (stalls && stall_ == Stall::LocalService) {
          drains_.push_back(std::make_unique<Drain>(socket));
          continue;
        }
        if (stalls) {
          threads_.emplace_back([socket] { pushUntilEnd(*socket); });
          continue;
        }
        threads_.emplace_back([socket] {
          std::vector<std::uint8_t> buf(16 * 1024);
          for (;;) {
            auto r = socket->Read(buf);
            if (!r.ok() || !socket->Write({buf.data(), r.n}).ok()) break;
          }
          socket->Close();
        });
      }
    });
  }
  ~StallingService() {
    if (!listener_) return;
    listener_->Close();
    acceptor_.join();
    std::lock_guard lock(mutex_);
    drains_.clear();
    for (auto& s : sockets_) s->Close();
    for (auto& t : threads_) t.join();
  }

  std::int64_t Port() const { return listener_ ? listener_->Port() : 0; }
  // Drained: the i-th connection has read all it reads (Stall::LocalService).
  bool Drained(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return i < drains_.size() && drains_[i]->Done();
  }

 private:
  const std::size_t stalled_;
  const Stall stall_;
  std::unique_ptr<platform::TcpListener> listener_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<platform::TcpSocket>> sockets_;  // guarded by mutex_
  std::list<std::thread> threads_;                             // guarded by mutex_
  std::vector<std::unique_ptr<Drain>> drains_;                 // guarded by mutex_
  std::thread acceptor_;
};

// kMemoryIsOurs is false in a sanitizer build, where the programs' memory
// is mostly the sanitizer's (shadow, quarantine) and bounds of ours mean
// nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsOurs = false;
#else
constexpr bool kMemoryIsOurs = true;
#endif

// ResidentBytes is the resident memory of process pid, or 0.
inline std::uint64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// StalledRoad is raziviz-cli with one route to a StallingService, and the
// remote users of its stalled channels.
class StalledRoad : public LoopbackServersTest {
 protected:
  static constexpr auto kWait = 20s;

  // start runs the program with the route "stall" to service; false (with a
  // failure) when the route never registers.
  bool start(const StallingService& service) {
    tunnel_->SetRoute("stall", server::PublicRoute{});
    control_->SetRoutes("stall-device", std::vector<bean::LocalInnerWear>{*Route(*tunnel_, "stall", service.Port())});
    cli_ = testing::ChildProcess::Start(
        {testing::ProgramUnderTest("RAZIVIZ_TEST_CLI", RAZIVIZ_CLI_PATH), "--device-id", "stall-device"},
        {{"RAZIVIZ_CONTROL_HOST", "127.0.0.1"}, {"RAZIVIZ_CONTROL_PORT", std::to_string(control_->Port())}});
    if (!cli_) {
      ADD_FAILURE() << "raziviz-cli did not start";
      return false;
    }
    if (!tunnel_->WaitRegistered("stall", kWait)) {
      ADD_FAILURE() << "the route never registered\n" << cli_->Stdout() << cli_->Stderr();
      return false;
    }
    return true;
  }

  // stallChannels opens n channels one after another, each stalled once
  // the end that stops reading has read what it reads first, and returns
  // how many did within perChannel each. It stops at the first that does
  // not unless told to go on (the rest are then opened and pushed all the
  // same).
  std::size_t stallChannels(const StallingService& service, Stall stall, std::size_t n,
                            std::chrono::milliseconds perChannel, bool goOn = false) {
    std::size_t stalled = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto user = RemoteUser(*tunnel_, "stall");
      if (!user) break;
      users_.push_back(user);
      if (stall == Stall::LocalService) {
        pushers_.emplace_back([user] { pushUntilEnd(*user); });
      } else {
        drains_.push_back(std::make_unique<Drain>(user));
      }
      const bool reached = raziviz::testing::WaitFor(
          [&] { return stall == Stall::LocalService ? service.Drained(i) : drains_.back()->Done(); }, perChannel);
      if (reached) ++stalled;
      if (!reached && !goOn) break;
    }
    return stalled;
  }

  // echoes is true when a new remote user of the route gets its bytes back
  // within the wait; elapsed is how long that took.
  bool echoes(std::chrono::steady_clock::duration& elapsed) {
    const auto began = std::chrono::steady_clock::now();
    auto user = RemoteUser(*tunnel_, "stall");
    if (!user) return false;
    const std::string text = "past the stalled channels";
    if (!user->Write(Bytes(text)).ok()) return false;
    const bool back = ReadExactly(*user, text.size(), user.get(), 10s) == text;
    elapsed = std::chrono::steady_clock::now() - began;
    return back;
  }

  void TearDown() override {
    for (auto& u : users_) u->Close();  // ends the pushers' writes
    for (auto& t : pushers_) t.join();
    drains_.clear();
    if (cli_) {
      cli_->Signal(SIGINT);
      EXPECT_EQ(cli_->WaitExit(kWait), 0);
    }
  }

  std::unique_ptr<testing::ChildProcess> cli_;
  std::vector<std::shared_ptr<platform::TcpSocket>> users_;
  std::vector<std::thread> pushers_;
  std::vector<std::unique_ptr<Drain>> drains_;
};

}  // namespace raziviz::tunneltest
