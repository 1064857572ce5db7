#include "quic/Wakeup.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

#include "platform/SocketAddress.h"

namespace raziviz::quic {

Result<Wakeup> Wakeup::Open() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Error{std::string("eventfd: ") + platform::SystemErrorText(err), platform::SystemErrorKind(err)};
  }
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer < 0) {
    const int err = errno;
    close(fd);
    return Error{std::string("timerfd_create: ") + platform::SystemErrorText(err), platform::SystemErrorKind(err)};
  }
  return Wakeup(fd, timer);
}

Wakeup::Wakeup(Wakeup&& other) noexcept : fd_(std::exchange(other.fd_, -1)), timer_(std::exchange(other.timer_, -1)) {}

Wakeup& Wakeup::operator=(Wakeup&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    if (timer_ >= 0) close(timer_);
    fd_ = std::exchange(other.fd_, -1);
    timer_ = std::exchange(other.timer_, -1);
  }
  return *this;
}

Wakeup::~Wakeup() {
  if (fd_ >= 0) close(fd_);
  if (timer_ >= 0) close(timer_);
}

void Wakeup::SetTimer(std::uint64_t deadlineNs) {
  // NowNs counts on CLOCK_MONOTONIC, as the timer does; a deadline already
  // past fires at once.
  itimerspec at{};
  at.it_value.tv_sec = static_cast<time_t>(deadlineNs / 1000000000u);
  at.it_value.tv_nsec = static_cast<long>(deadlineNs % 1000000000u);
  if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;  // zero would disarm
  [[maybe_unused]] int rv = timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, nullptr);
}

void Wakeup::ClearTimer() {
  // Disarming also forgets an expiry nobody read, so the timer no longer
  // reads as ready.
  itimerspec off{};
  [[maybe_unused]] int rv = timerfd_settime(timer_, 0, &off, nullptr);
}

void Wakeup::Signal() {
  std::uint64_t one = 1;
  // A full counter (never in practice) or EAGAIN still leaves it readable.
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

void Wakeup::Drain() {
  std::uint64_t value;
  [[maybe_unused]] ssize_t n = read(fd_, &value, sizeof value);
}

}  // namespace raziviz::quic
