#include "ui/FrontEnd.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/WaitFor.h"
#include "ui/FakeControlClient.h"

namespace raziviz::ui {
namespace {

using namespace std::chrono_literals;
using raziviz::testing::WaitFor;
using testing::FakeControlClient;
using testing::FakeWorld;

// A period long enough that the watchdog never checks twice within a test
// that does not want it to, short enough not to matter if it did.
constexpr auto kQuietPeriod = std::chrono::milliseconds(60'000);
constexpr auto kBusyPeriod = std::chrono::milliseconds(5);

class FrontEndTest : public ::testing::Test {
 protected:
  // make returns a front end whose watchdog has made its first check (on
  // the idle front end, at its start): a first check that came late, after
  // a test's taps, would find a dial that failed and dial again.
  std::unique_ptr<FrontEnd> make(std::chrono::milliseconds period) {
    auto fe = std::make_unique<FrontEnd>(ControlSettings{"127.0.0.1", 6666}, FakeControlClient::Factory(world_),
                                         FrontEndHooks{[this] { ++redraws_; }, {}}, period);
    EXPECT_TRUE(WaitFor([&] { return fe->WatchdogChecks() >= 1; }));
    return fe;
  }
  std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
  std::atomic<int> redraws_{0};
};

TEST_F(FrontEndTest, StartsIdle) {
  auto fe = make(kQuietPeriod);
  auto v = fe->Snapshot();
  EXPECT_EQ(v.Button, ButtonState::Idle);
  EXPECT_EQ(v.ButtonLabel, "连接云端");
  EXPECT_TRUE(v.EntryEnabled);
  EXPECT_FALSE(v.TapRunning);
  EXPECT_TRUE(v.Rows.empty());
  EXPECT_EQ(fe->CurrentClient(), nullptr);
}

TEST_F(FrontEndTest, TapConnectsWithTheEntryAsTypedThenTapCloses) {
  struct Case {
    const char* name;
    std::string entry;
    bool serverUp;
    std::size_t logLines;  // the fake logs one line per failed dial
  };
  const Case cases[] = {
      {"device ID with spaces kept", "  dev 42 ", true, 0},
      {"empty entry gives an empty key", "", true, 0},
      {"failed dial still switches the button", "dev-1", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_ = std::make_shared<FakeWorld>();
    world_->ServerUp = c.serverUp;
    auto fe = make(kQuietPeriod);
    ASSERT_TRUE(fe->SetEntryText(c.entry));

    fe->Tap();
    ASSERT_EQ(world_->Keys, std::vector<std::string>{c.entry});
    auto v = fe->Snapshot();
    EXPECT_EQ(v.Button, ButtonState::ConnectionWanted);
    EXPECT_EQ(v.ButtonLabel, "断开连接");
    EXPECT_FALSE(v.EntryEnabled);
    EXPECT_FALSE(fe->SetEntryText("changed"));
    EXPECT_EQ(fe->Snapshot().EntryText, c.entry);
    EXPECT_NE(fe->CurrentClient(), nullptr);
    EXPECT_EQ(v.Rows.size(), c.logLines);

    fe->Tap();
    EXPECT_EQ(world_->Count("close"), 1);
    EXPECT_EQ(world_->Count("connect"), 1);
    v = fe->Snapshot();
    EXPECT_EQ(v.Button, ButtonState::Idle);
    EXPECT_EQ(v.ButtonLabel, "连接云端");
    EXPECT_TRUE(v.EntryEnabled);
    EXPECT_EQ(fe->CurrentClient(), nullptr);
    EXPECT_TRUE(fe->SetEntryText("next"));
  }
}

TEST_F(FrontEndTest, EveryConnectTapMakesANewClient) {
  world_->ServerUp = true;
  auto fe = make(kQuietPeriod);
  fe->Tap();
  auto first = fe->CurrentClient();
  fe->Tap();
  fe->Tap();
  EXPECT_NE(fe->CurrentClient(), first);
  std::lock_guard lock(world_->Mutex);
  EXPECT_EQ(world_->Clients, 2);
}

// While a tap's dial is in flight the window keeps drawing: the tap runs on
// the worker, the entry is read-only, and further taps wait their turn.
TEST_F(FrontEndTest, TapsDuringASlowDialWaitTheirTurn) {
  world_->ServerUp = true;
  world_->HoldDials = true;
  auto fe = make(kQuietPeriod);
  ASSERT_TRUE(fe->SetEntryText("dev"));
  int redrawsBefore = redraws_;
  ASSERT_TRUE(fe->RequestTap());

  ASSERT_TRUE(WaitFor([&] { return world_->Count("connect") == 1; }));
  auto v = fe->Snapshot();
  EXPECT_TRUE(v.TapRunning);
  EXPECT_FALSE(v.EntryEnabled);
  EXPECT_EQ(v.ButtonLabel, "连接云端");  // changes only when Connect returns
  EXPECT_FALSE(fe->SetEntryText("typed during the dial"));
  EXPECT_GT(redraws_, redrawsBefore);
  ASSERT_TRUE(fe->RequestTap());  // the user presses again: disconnect next

  world_->Set(&FakeWorld::HoldDials, false);
  ASSERT_TRUE(WaitFor([&] { return !fe->Snapshot().TapRunning; }));
  {
    std::lock_guard lock(world_->Mutex);
    EXPECT_EQ(world_->Events, (std::vector<std::string>{"connect", "connected", "close"}));
    EXPECT_EQ(world_->Keys, std::vector<std::string>{"dev"});
  }
  v = fe->Snapshot();
  EXPECT_EQ(v.ButtonLabel, "连接云端");
  EXPECT_TRUE(v.EntryEnabled);
}

// Enter in the entry taps only when the tap would connect: not during a
// dial (the label still says connect, but a second tap would disconnect),
// and not while a connection is wanted.
TEST_F(FrontEndTest, EnterConnectsButNeverDisconnects) {
  world_->ServerUp = true;
  world_->HoldDials = true;
  auto fe = make(kQuietPeriod);
  ASSERT_TRUE(fe->SetEntryText("dev-enter"));
  ASSERT_TRUE(fe->RequestConnectTap());
  ASSERT_TRUE(WaitFor([&] { return world_->Count("connect") == 1; }));
  EXPECT_FALSE(fe->RequestConnectTap()) << "Enter again during the dial";

  world_->Set(&FakeWorld::HoldDials, false);
  ASSERT_TRUE(WaitFor([&] { return !fe->Snapshot().TapRunning; }));
  EXPECT_EQ(fe->Snapshot().Button, ButtonState::ConnectionWanted);
  EXPECT_FALSE(fe->RequestConnectTap()) << "Enter while connected";
  EXPECT_FALSE(fe->Snapshot().TapRunning);
  {
    std::lock_guard lock(world_->Mutex);
    EXPECT_EQ(world_->Events, (std::vector<std::string>{"connect", "connected"}));
    EXPECT_EQ(world_->Keys, std::vector<std::string>{"dev-enter"});
  }

  // After a disconnect by the button, Enter connects again.
  ASSERT_TRUE(fe->RequestTap());
  ASSERT_TRUE(WaitFor([&] { return fe->Snapshot().Button == ButtonState::Idle && !fe->Snapshot().TapRunning; }));
  ASSERT_TRUE(fe->RequestConnectTap());
  ASSERT_TRUE(WaitFor([&] { return world_->Count("connect") == 2; }));
}

TEST_F(FrontEndTest, WaitingTapsAreBounded) {
  world_->HoldDials = true;
  auto fe = make(kQuietPeriod);
  ASSERT_TRUE(fe->RequestTap());
  ASSERT_TRUE(WaitFor([&] { return world_->Count("connect") == 1; }));
  for (int i = 0; i < FrontEnd::kMaxPendingTaps; ++i) ASSERT_TRUE(fe->RequestTap()) << i;
  EXPECT_FALSE(fe->RequestTap());

  world_->Set(&FakeWorld::HoldDials, false);
  ASSERT_TRUE(WaitFor([&] { return !fe->Snapshot().TapRunning; }));
  // 1 + 8 taps alternate connect and close, ending connected.
  EXPECT_EQ(world_->Count("connect"), 5);
  EXPECT_EQ(world_->Count("close"), 4);
  EXPECT_EQ(fe->Snapshot().Button, ButtonState::ConnectionWanted);
}

TEST_F(FrontEndTest, WatchdogIgnoresAnIdleFrontEnd) {
  auto fe = make(kBusyPeriod);
  ASSERT_TRUE(WaitFor([&] { return fe->WatchdogChecks() >= 5; }));
  std::lock_guard lock(world_->Mutex);
  EXPECT_EQ(world_->Clients, 0);
  EXPECT_TRUE(world_->Events.empty());
}

// Server down, then up: the watchdog redials with the typed ID until a dial
// succeeds, then leaves the live connection alone.
TEST_F(FrontEndTest, WatchdogRedialsUntilTheServerIsUp) {
  auto fe = make(kBusyPeriod);
  ASSERT_TRUE(fe->SetEntryText("dev-7"));
  fe->Tap();
  ASSERT_TRUE(WaitFor([&] { return world_->Count("connect") >= 3; }));
  EXPECT_GE(fe->Log().Size(), 3u);
  EXPECT_EQ(fe->Log().RowAt(0).Text.rfind("不能能连到服务器：127.0.0.1:6666", 0), 0u);

  world_->Set(&FakeWorld::ServerUp, true);
  ASSERT_TRUE(WaitFor([&] { return fe->CurrentClient()->GetStatus(); }));
  int dials = world_->Count("connect");
  auto checks = fe->WatchdogChecks();
  ASSERT_TRUE(WaitFor([&] { return fe->WatchdogChecks() >= checks + 5; }));
  EXPECT_EQ(world_->Count("connect"), dials);
  std::lock_guard lock(world_->Mutex);
  for (const auto& key : world_->Keys) EXPECT_EQ(key, "dev-7");
  EXPECT_EQ(world_->Clients, 1);  // reconnects reuse the client
}

TEST_F(FrontEndTest, NoDialsAfterTheUserDisconnects) {
  auto fe = make(kBusyPeriod);
  fe->Tap();
  ASSERT_TRUE(WaitFor([&] { return world_->Count("connect") >= 2; }));
  fe->Tap();
  int dials = world_->Count("connect");
  auto checks = fe->WatchdogChecks();
  ASSERT_TRUE(WaitFor([&] { return fe->WatchdogChecks() >= checks + 5; }));
  EXPECT_EQ(world_->Count("connect"), dials);
  EXPECT_EQ(fe->Snapshot().ButtonLabel, "连接云端");
}

// A disconnect tap while the watchdog is redialling waits for that dial and
// then closes: the client is never left connected behind the user's back.
TEST_F(FrontEndTest, DisconnectWaitsForTheWatchdogsDial) {
  auto fe = make(kBusyPeriod);
  fe->Tap();  // fails: the server is down
  world_->Set(&FakeWorld::HoldDials, true);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(world_->Mutex);
    return world_->HeldDials == 1;
  }));
  world_->Set(&FakeWorld::ServerUp, true);
  ASSERT_TRUE(fe->RequestTap());
  // The tap is queued behind the dial; nothing is closed yet.
  EXPECT_TRUE(fe->Snapshot().TapRunning);
  EXPECT_EQ(world_->Count("close"), 0);

  world_->Set(&FakeWorld::HoldDials, false);
  ASSERT_TRUE(WaitFor([&] { return !fe->Snapshot().TapRunning; }));
  std::lock_guard lock(world_->Mutex);
  ASSERT_FALSE(world_->Events.empty());
  EXPECT_EQ(world_->Events.back(), "close");
  EXPECT_EQ(fe->CurrentClient(), nullptr);
}

TEST_F(FrontEndTest, SinkFeedsLogHooksAndOutlivesTheFrontEnd) {
  std::vector<std::string> echoed;
  std::mutex echoMutex;
  net::CallMsg sink;
  {
    FrontEnd fe(ControlSettings{"127.0.0.1", 6666}, FakeControlClient::Factory(world_),
                FrontEndHooks{[this] { ++redraws_; },
                              [&](const std::string& line) {
                                std::lock_guard lock(echoMutex);
                                echoed.push_back(line);
                              }},
                kQuietPeriod);
    sink = fe.NewSink();
    net::CallMsg other = fe.NewSink();
    int before = redraws_;
    sink("one");
    other("two\nlines");
    auto v = fe.Snapshot();
    ASSERT_EQ(v.Rows.size(), 2u);
    EXPECT_EQ(v.Rows[1].Text, "two\nlines");
    EXPECT_EQ(v.Rows[1].Height, 48);
    EXPECT_EQ(redraws_, before + 2);
  }
  // A tunnel thread may still hold a sink after the window's model is gone.
  sink("late");
  std::lock_guard lock(echoMutex);
  EXPECT_EQ(echoed, (std::vector<std::string>{"one", "two\nlines", "late"}));
}

// The watchdog's pause is interruptible: with a ten-second period, ending the
// front end does not wait for the period to run out.
TEST_F(FrontEndTest, EndsWithoutWaitingForThePeriod) {
  auto fe = make(std::chrono::milliseconds(120'000));
  ASSERT_TRUE(WaitFor([&] { return fe->WatchdogChecks() >= 1; }));
  std::atomic<bool> ended{false};
  std::thread ender([&] {
    fe.reset();
    ended = true;
  });
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }, 30s));
  ender.join();
}

}  // namespace
}  // namespace raziviz::ui
