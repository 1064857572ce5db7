#include "quic/Inbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace raziviz::quic {
namespace {

// session stands in for a session that holds the inbox, as every session
// does: the inbox gets a pointer that shares ownership with owner (the
// inbox never looks at the session itself).
std::shared_ptr<Session> session(const std::shared_ptr<int>& owner) { return std::shared_ptr<Session>(owner, nullptr); }

// A session scheduled after the I/O thread's last Take must not stay on the
// list once the thread has stopped: the session holds the inbox, and the
// two would keep each other (and the session's TLS state) for ever.
TEST(Inbox, CloseLetsGoOfSessionsScheduledAfterTheLastTake) {
  auto wakeup = Wakeup::Open();
  ASSERT_TRUE(wakeup) << wakeup.error().text;
  Inbox inbox(std::move(wakeup.value()));
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owner;

  std::vector<std::shared_ptr<Session>> taken;
  inbox.Take(taken);
  EXPECT_TRUE(taken.empty());
  ASSERT_TRUE(inbox.Schedule(session(owner), true));
  owner.reset();
  EXPECT_FALSE(watch.expired());  // on the list until taken or closed

  inbox.Close();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(inbox.Schedule(session(std::make_shared<int>(1)), false));
}

}  // namespace
}  // namespace raziviz::quic
