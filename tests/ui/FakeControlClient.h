#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/CallMsg.h"
#include "ui/ControlClient.h"

namespace raziviz::ui::testing {

// FakeWorld is a control server as the front end sees it through its
// clients: up or down, and a gate that holds dials in flight. It records
// every call the clients get, in order.
struct FakeWorld {
  std::mutex Mutex;
  std::condition_variable Changed;
  bool ServerUp = false;
  bool HoldDials = false;
  int DialsInFlight = 0;
  int HeldDials = 0;                // dials waiting at the gate
  std::vector<std::string> Keys;    // one per Connect
  std::vector<std::string> Events;  // "connect", "connected", "close"
  int Clients = 0;

  int Count(const std::string& event) {
    std::lock_guard lock(Mutex);
    int n = 0;
    for (const auto& e : Events) n += e == event;
    return n;
  }
  void Set(bool FakeWorld::*field, bool value) {
    {
      std::lock_guard lock(Mutex);
      this->*field = value;
    }
    Changed.notify_all();
  }
};

class FakeControlClient : public ControlClient {
 public:
  FakeControlClient(std::shared_ptr<FakeWorld> world, net::CallMsg sink)
      : world_(std::move(world)), sink_(std::move(sink)) {}

  void Connect(const std::string& host, int port, const std::string& key) override {
    bool up = false;
    {
      std::unique_lock lock(world_->Mutex);
      world_->Keys.push_back(key);
      world_->Events.push_back("connect");
      ++world_->DialsInFlight;
      bool held = world_->HoldDials;
      world_->HeldDials += held;
      world_->Changed.notify_all();
      world_->Changed.wait(lock, [this] { return !world_->HoldDials; });
      world_->HeldDials -= held;
      up = world_->ServerUp;
      active_ = up;
    }
    if (!up) sink_("不能能连到服务器：" + host + ":" + std::to_string(port) + " 原因：refused");
    std::lock_guard lock(world_->Mutex);
    --world_->DialsInFlight;
    world_->Events.push_back("connected");
    world_->Changed.notify_all();
  }

  bool GetStatus() override {
    std::lock_guard lock(world_->Mutex);
    return active_ && world_->ServerUp;
  }

  void Close() override {
    std::lock_guard lock(world_->Mutex);
    active_ = false;
    world_->Events.push_back("close");
    world_->Changed.notify_all();
  }

  static ControlClientFactory Factory(std::shared_ptr<FakeWorld> world) {
    return [world](net::CallMsg sink) -> std::shared_ptr<ControlClient> {
      {
        std::lock_guard lock(world->Mutex);
        ++world->Clients;
      }
      return std::make_shared<FakeControlClient>(world, std::move(sink));
    };
  }

 private:
  std::shared_ptr<FakeWorld> world_;
  net::CallMsg sink_;
  bool active_ = false;  // guarded by world_->Mutex
};

}  // namespace raziviz::ui::testing
