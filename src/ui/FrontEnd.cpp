#include "ui/FrontEnd.h"

#include <utility>

#include "platform/Log.h"

namespace raziviz::ui {

FrontEnd::FrontEnd(ControlSettings settings, ControlClientFactory factory, FrontEndHooks hooks,
                   std::chrono::milliseconds watchdogPeriod)
    : settings_(std::move(settings)),
      factory_(std::move(factory)),
      watchdogPeriod_(watchdogPeriod),
      shared_(std::make_shared<SinkTarget>(std::move(hooks))) {
  watchdog_ = std::thread([this] { reconnectWatchdog(); });
  tapWorker_ = std::thread([this] { tapWorker(); });
}

FrontEnd::~FrontEnd() {
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  watchdog_.join();
  tapWorker_.join();
}

net::CallMsg FrontEnd::NewSink() {
  // Captures the shared target, not this, so the sink holds no pointer to the front end. The line
  // is appended before Redraw so that the new frame can find it.
  return [target = shared_](const std::string& line) {
    target->Log.Append(line);
    if (target->Hooks.Echo) target->Hooks.Echo(line);
    if (target->Hooks.Redraw) target->Hooks.Redraw();
    platform::LogLine(line);
  };
}

bool FrontEnd::SetEntryText(std::string text) {
  platform::MutexLock lock(mutex_);
  if (state_ != ButtonState::Idle || pendingTaps_ > 0) return false;
  entry_ = std::move(text);
  return true;
}

bool FrontEnd::RequestTap() {
  {
    platform::MutexLock lock(mutex_);
    if (pendingTaps_ > kMaxPendingTaps || stopping_) return false;
    ++pendingTaps_;
  }
  wake_.NotifyAll();
  redraw();
  return true;
}

bool FrontEnd::RequestConnectTap() {
  {
    platform::MutexLock lock(mutex_);
    if (state_ != ButtonState::Idle || pendingTaps_ > 0 || stopping_) return false;
    ++pendingTaps_;
  }
  wake_.NotifyAll();
  redraw();
  return true;
}

void FrontEnd::Tap() {
  platform::MutexLock op(opMutex_);
  std::shared_ptr<ControlClient> client;
  {
    platform::MutexLock lock(mutex_);
    client = current_;
  }
  if (client) {
    client->Close();
    {
      platform::MutexLock lock(mutex_);
      current_.reset();
      state_ = ButtonState::Idle;
    }
    redraw();
    return;
  }

  client = factory_(NewSink());
  if (!client) return;
  std::string key;
  {
    platform::MutexLock lock(mutex_);
    current_ = client;
    key = entry_;
  }
  // The label still reads "connect" while this dial runs, which keeps the
  // watchdog from starting a second dial beside it.
  client->Connect(settings_.Host, settings_.Port, key);
  {
    platform::MutexLock lock(mutex_);
    state_ = ButtonState::ConnectionWanted;
  }
  redraw();
}

void FrontEnd::tapWorker() {
  platform::MutexLock lock(mutex_);
  for (;;) {
    wake_.Wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || pendingTaps_ > 0; });
    if (stopping_) return;
    lock.Unlock();
    Tap();
    lock.Lock();
    --pendingTaps_;
    lock.Unlock();
    redraw();
    lock.Lock();
  }
}

void FrontEnd::reconnectWatchdog() {
  platform::MutexLock lock(mutex_);
  while (!stopping_) {
    lock.Unlock();
    checkConnection();
    lock.Lock();
    ++watchdogChecks_;
    wake_.WaitFor(lock, watchdogPeriod_, [this]() REQUIRES(mutex_) { return stopping_; });
  }
}

void FrontEnd::checkConnection() {
  std::shared_ptr<ControlClient> client;
  {
    platform::MutexLock lock(mutex_);
    if (state_ != ButtonState::ConnectionWanted) return;
    client = current_;
  }
  if (!client || client->GetStatus()) return;

  platform::MutexLock op(opMutex_);
  std::string key;
  {
    // A tap may have closed or replaced the client while we waited for it.
    platform::MutexLock lock(mutex_);
    if (stopping_ || current_ != client || state_ != ButtonState::ConnectionWanted) return;
    key = entry_;
  }
  client->Connect(settings_.Host, settings_.Port, key);
}

void FrontEnd::redraw() const {
  if (shared_->Hooks.Redraw) shared_->Hooks.Redraw();
}

FrontEnd::View FrontEnd::Snapshot() const {
  View v;
  v.Rows = shared_->Log.Rows(&v.LogRevision);
  platform::MutexLock lock(mutex_);
  v.Button = state_;
  v.ButtonLabel = std::string(state_ == ButtonState::Idle ? kConnectLabel : kDisconnectLabel);
  v.EntryText = entry_;
  v.EntryEnabled = state_ == ButtonState::Idle && pendingTaps_ == 0;
  v.TapRunning = pendingTaps_ > 0;
  return v;
}

std::shared_ptr<ControlClient> FrontEnd::CurrentClient() const {
  platform::MutexLock lock(mutex_);
  return current_;
}

std::uint64_t FrontEnd::WatchdogChecks() const {
  platform::MutexLock lock(mutex_);
  return watchdogChecks_;
}

}  // namespace raziviz::ui
