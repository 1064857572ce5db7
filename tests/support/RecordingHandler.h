#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "net/Handler.h"
#include "support/WaitFor.h"

namespace raziviz::testing {

// RecordingHandler records every call a connector or pump makes into it,
// with the calling thread, so tests can check order, payloads and threads.
// Payloads are kept as Stored (a copy of a payload that is only a view).
template <class Payload, class Stored = Payload>
class RecordingHandler : public net::Handler<Payload> {
 public:
  enum class Kind { Active, Read, Inactive };
  struct Event {
    Kind kind;
    std::thread::id thread;
  };

  // onActive, when set, runs inside ChannelActive (before the record).
  std::function<void(const std::shared_ptr<net::Connection>&)> onActive;
  // onRead, when set, runs inside ChannelRead after the record.
  std::function<void(const std::shared_ptr<net::Connection>&, const Payload&)> onRead;

  void ChannelActive(const std::shared_ptr<net::Connection>& conn) override {
    if (onActive) onActive(conn);
    std::lock_guard lock(mutex_);
    events_.push_back({Kind::Active, std::this_thread::get_id()});
  }
  void ChannelRead(const std::shared_ptr<net::Connection>& conn, Payload payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({Kind::Read, std::this_thread::get_id()});
      if constexpr (std::is_same_v<Payload, Stored>) {
        payloads_.push_back(payload);
      } else {
        payloads_.push_back(Stored(payload.begin(), payload.end()));
      }
    }
    if (onRead) onRead(conn, payload);
  }
  void ChannelInactive(const std::shared_ptr<net::Connection>&) override {
    std::lock_guard lock(mutex_);
    events_.push_back({Kind::Inactive, std::this_thread::get_id()});
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Stored> Payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  std::size_t Count(Kind kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Event& e : events_) n += e.kind == kind ? 1 : 0;
    return n;
  }
  bool WaitInactive() const {
    return WaitFor([this] { return Count(Kind::Inactive) > 0; });
  }
  bool WaitReads(std::size_t n) const {
    return WaitFor([this, n] { return Count(Kind::Read) >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<Stored> payloads_;
};

}  // namespace raziviz::testing
