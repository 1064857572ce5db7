/*
 * Queues the user's taps for a worker thread that creates, connects and closes the control client,
 * while a second thread reconnects a client whose status is false. A request only raises a counter
 * under mutex_, so its caller does not wait for the dial. Client calls that may be slow run under
 * opMutex_ with mutex_ released, which lets Snapshot and further requests proceed meanwhile.
 */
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
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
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
  std::lock_guard lock(mutex_);
  if (state_ != ButtonState::Idle || pendingTaps_ > 0) return false;
  entry_ = std::move(text);
  return true;
}

bool FrontEnd::RequestTap() {
  {
    std::lock_guard lock(mutex_);
    if (pendingTaps_ > kMaxPendingTaps || stopping_) return false;
    ++pendingTaps_;
  }
  wake_.notify_all();
  // Runs after mutex_ is released, because a hook that takes a Snapshot would otherwise lock it
  // twice.
  redraw();
  return true;
}

bool FrontEnd::RequestConnectTap() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != ButtonState::Idle || pendingTaps_ > 0 || stopping_) return false;
    ++pendingTaps_;
  }
  wake_.notify_all();
  redraw();
  return true;
}

void FrontEnd::Tap() {
  std::lock_guard op(opMutex_);
  std::shared_ptr<ControlClient> client;
  {
    std::lock_guard lock(mutex_);
    client = current_;
  }
  if (client) {
    client->Close();
    {
      std::lock_guard lock(mutex_);
      current_.reset();
      state_ = ButtonState::Idle;
    }
    redraw();
    return;
  }

  client = factory_(NewSink());
  // Without a client the state stays Idle, so the next tap tries the factory again.
  if (!client) return;
  std::string key;
  {
    std::lock_guard lock(mutex_);
    current_ = client;
    key = entry_;
  }
  // The label still reads "connect" while this dial runs, which keeps the
  // watchdog from starting a second dial beside it.
  client->Connect(settings_.Host, settings_.Port, key);
  {
    std::lock_guard lock(mutex_);
    state_ = ButtonState::ConnectionWanted;
  }
  redraw();
}

void FrontEnd::tapWorker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || pendingTaps_ > 0; });
    if (stopping_) return;
    lock.unlock();
    Tap();
    lock.lock();
    // Lowered only after the handler returns, which keeps the entry read-only for the whole tap.
    --pendingTaps_;
    lock.unlock();
    redraw();
    lock.lock();
  }
}

void FrontEnd::reconnectWatchdog() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    checkConnection();
    lock.lock();
    ++watchdogChecks_;
    // Taps notify the same condition variable, but the predicate tests only stopping_, so they
    // don't shorten the pause.
    wake_.wait_for(lock, watchdogPeriod_, [this] { return stopping_; });
  }
}

void FrontEnd::checkConnection() {
  std::shared_ptr<ControlClient> client;
  {
    std::lock_guard lock(mutex_);
    if (state_ != ButtonState::ConnectionWanted) return;
    client = current_;
  }
  // The status is read without opMutex_, so checking a live connection does not wait behind a tap.
  if (!client || client->GetStatus()) return;

  std::lock_guard op(opMutex_);
  std::string key;
  {
    // A tap may have closed or replaced the client while we waited for it.
    std::lock_guard lock(mutex_);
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
  std::lock_guard lock(mutex_);
  v.Button = state_;
  v.ButtonLabel = std::string(state_ == ButtonState::Idle ? kConnectLabel : kDisconnectLabel);
  v.EntryText = entry_;
  v.EntryEnabled = state_ == ButtonState::Idle && pendingTaps_ == 0;
  v.TapRunning = pendingTaps_ > 0;
  return v;
}

std::shared_ptr<ControlClient> FrontEnd::CurrentClient() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::uint64_t FrontEnd::WatchdogChecks() const {
  std::lock_guard lock(mutex_);
  return watchdogChecks_;
}

}  // namespace raziviz::ui
