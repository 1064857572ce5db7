#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/CallMsg.h"
#include "platform/Mutex.h"
#include "ui/ControlClient.h"
#include "ui/ControlSettings.h"
#include "ui/MessageLog.h"

namespace raziviz::ui {

enum class ButtonState { Idle, ConnectionWanted };

// FrontEndHooks lets a front end follow the model. Both are called from any
// thread and must not block for long.
struct FrontEndHooks {
  // Redraw asks for a new frame: a line was logged or the button changed.
  std::function<void()> Redraw;
  // Echo gets every line given to a sink, after it is in the log.
  std::function<void(const std::string&)> Echo;
};

// FrontEnd is the state behind the window and the console: the message log,
// the one control client, the button and the entry, the tap handler and the
// reconnectWatchdog. It draws nothing; a toolkit layer reads Snapshot() and
// forwards the user's input.
//
// Taps run on a worker thread of their own so a slow dial never stops the
// window from drawing. Taps made while one runs wait their turn, as input
// waits in a toolkit's event queue during a blocking handler, and the entry
// is read-only until they are done. Taps and the watchdog's reconnects are
// serialised: a
// disconnect waits for a reconnect in flight instead of racing it, so a
// forgotten client can never come back to life behind the user's back.
class FrontEnd {
 public:
  static constexpr std::string_view kConnectLabel = "连接云端";
  static constexpr std::string_view kDisconnectLabel = "断开连接";
  static constexpr std::chrono::milliseconds kWatchdogPeriod{10'000};

  struct View {
    std::vector<MessageLog::Row> Rows;
    std::uint64_t LogRevision = 0;
    ButtonState Button = ButtonState::Idle;
    std::string ButtonLabel;
    std::string EntryText;
    bool EntryEnabled = true;
    // TapRunning is true from a tap request until the handlers of all the
    // taps requested so far have returned.
    bool TapRunning = false;
  };

  // The constructor starts the watchdog (its first check runs at once) and
  // the tap worker. watchdogPeriod is the pause after each check.
  FrontEnd(ControlSettings settings, ControlClientFactory factory, FrontEndHooks hooks = {},
           std::chrono::milliseconds watchdogPeriod = kWatchdogPeriod);
  // The destructor stops and joins both threads; it waits for a dial in
  // flight. The program itself never runs it: closing the window ends the
  // process without closing anything.
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // NewSink makes a message sink that writes to this front end's log, to the
  // hooks and to the diagnostic log. It stays safe to call after the front
  // end is gone (lower layers may keep copies on their own threads).
  net::CallMsg NewSink();

  // SetEntryText is the user editing the entry; false (and no change) while
  // the entry is disabled.
  bool SetEntryText(std::string text);

  // kMaxPendingTaps bounds the taps waiting behind a slow one; more are
  // dropped.
  static constexpr int kMaxPendingTaps = 8;

  // RequestTap queues one tap for the worker; false when it was dropped
  // (kMaxPendingTaps are waiting, or the front end is ending).
  bool RequestTap();

  // RequestConnectTap is Enter in the entry: it queues a tap only when that
  // tap would connect (no connection wanted and no tap waiting or running),
  // never one that would disconnect. False when nothing was queued.
  bool RequestConnectTap();

  // Tap runs the tap handler on the calling thread: Close and forget the
  // current client, or create one, Connect with the entry's text exactly as
  // typed and wait for it; the button changes either way.
  void Tap();

  View Snapshot() const;
  const MessageLog& Log() const { return shared_->Log; }
  std::shared_ptr<ControlClient> CurrentClient() const;
  // WatchdogChecks counts the watchdog's finished checks (tests wait on it).
  std::uint64_t WatchdogChecks() const;

 private:
  // SinkTarget outlives the front end when a lower layer keeps a sink.
  struct SinkTarget {
    explicit SinkTarget(FrontEndHooks hooks) : Hooks(std::move(hooks)) {}
    MessageLog Log;
    const FrontEndHooks Hooks;
  };

  void reconnectWatchdog();
  void checkConnection();
  void tapWorker();
  void redraw() const;

  const ControlSettings settings_;
  const ControlClientFactory factory_;
  const std::chrono::milliseconds watchdogPeriod_;
  const std::shared_ptr<SinkTarget> shared_;

  // opMutex_ is held for a whole tap and for a watchdog reconnect, so the two
  // never call into the client at the same time. Taken before mutex_.
  platform::Mutex opMutex_ ACQUIRED_BEFORE(mutex_);

  mutable platform::Mutex mutex_;
  platform::CondVar wake_;
  std::shared_ptr<ControlClient> current_ GUARDED_BY(mutex_);
  ButtonState state_ GUARDED_BY(mutex_) = ButtonState::Idle;
  std::string entry_ GUARDED_BY(mutex_);
  // pendingTaps_ counts requested taps whose handler has not returned.
  int pendingTaps_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::uint64_t watchdogChecks_ GUARDED_BY(mutex_) = 0;

  // The threads come last: they start in the constructor and use every
  // member above.
  std::thread watchdog_;
  std::thread tapWorker_;
};

}  // namespace raziviz::ui
