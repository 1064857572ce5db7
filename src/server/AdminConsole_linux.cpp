/*
 * Reads standard input on a separate thread and hands on each line without its newline. The thread
 * polls the input together with a pipe, so the destructor ends a wait by closing the write end. It
 * joins before closing the read end, which the loop may still be polling. The callback runs on the
 * reading thread.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "server/AdminConsole.h"

namespace raziviz::server {

AdminConsole::AdminConsole(OnLine onLine, int wakeRead, int wakeWrite)
    : onLine_(std::move(onLine)), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}

Result<std::unique_ptr<AdminConsole>> AdminConsole::Start(OnLine onLine) {
  int fds[2];
  if (pipe(fds) != 0) return Error{std::string("pipe: ") + std::generic_category().message(errno)};
  std::unique_ptr<AdminConsole> c(new AdminConsole(std::move(onLine), fds[0], fds[1]));
  try {
    c->thread_ = std::thread([raw = c.get()] { raw->loop(); });
  } catch (const std::system_error& e) {
    // Returning destroys c, which closes both pipe ends; the join is skipped because no thread
    // started.
    return Error{std::string("cannot start a thread: ") + e.what()};
  }
  return c;
}

AdminConsole::~AdminConsole() {
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
  if (thread_.joinable()) thread_.join();
  ::close(wakeRead_);
}

void AdminConsole::loop() {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;  // woken to stop
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!pending.empty()) onLine_(pending);
      return;  // end of input: the server goes on without a console
    }
    pending.append(buf, static_cast<std::size_t>(n));
    // A read may end mid-line: "ab\ncd" delivers "ab" and keeps "cd" for the next read.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      onLine_(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
}

}  // namespace raziviz::server
