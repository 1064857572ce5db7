#pragma once

// ChildProcess runs a program of ours for a test: its standard output and
// error are collected by reader threads, it can be signalled, and it is
// killed (by its PID) if the test ends while it still runs. Linux only.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace raziviz::testing {

class ChildProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Start runs argv[0] with argv, the test's environment plus env (an empty
  // value unsets the variable). Null when fork fails.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv, const Env& env) {
    // Everything the child needs is built before fork: between fork and exec
    // a multi-threaded parent's child may only make async-signal-safe calls.
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [n, v] : env) replaced = replaced || n == name;
      if (!replaced) envText.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (!value.empty()) envText.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText(argv);
    std::vector<char*> args;
    for (auto& a : argText) args.push_back(a.data());
    args.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return nullptr;
    }
    pid_t pid = fork();
    if (pid < 0) {
      for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      return nullptr;
    }
    if (pid == 0) {
      // A test started from a background shell job inherits SIGINT ignored;
      // the child gets the default actions, as from a terminal.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(SIGINT, &dfl, nullptr);
      sigaction(SIGTERM, &dfl, nullptr);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0], err[0]));
  }

  ~ChildProcess() {
    if (!status_) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    outReader_.join();
    errReader_.join();
  }

  pid_t Pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }

  std::string Stdout() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string Stderr() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

  // WaitForStdout / WaitForStderr wait until the text contains needle.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds deadline) const {
    return waitOutput([&] { return out_.find(needle) != std::string::npos; }, deadline);
  }
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds deadline) const {
    return waitOutput([&] { return err_.find(needle) != std::string::npos; }, deadline);
  }

  // WaitStreamsClosed waits until the child's standard output and error
  // have both been read to their end (a process that has ended may still
  // have its last lines in the pipes); false at the deadline.
  bool WaitStreamsClosed(std::chrono::milliseconds deadline) const {
    return waitOutput([&] { return closedStreams_ == 2; }, deadline);
  }

  // WaitExit waits for the process to end; its exit status (128 + signal
  // when a signal ended it), or nothing at the deadline.
  std::optional<int> WaitExit(std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!status_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

 private:
  ChildProcess(pid_t pid, int outFd, int errFd) : pid_(pid) {
    outReader_ = std::thread([this, outFd] { pump(outFd, out_); });
    errReader_ = std::thread([this, errFd] { pump(errFd, err_); });
  }

  void pump(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex_);
        into.append(buf, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
    close(fd);
    {
      std::lock_guard lock(mutex_);
      ++closedStreams_;
    }
    changed_.notify_all();
  }

  bool waitOutput(const std::function<bool()>& cond, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, cond);
  }

  const pid_t pid_;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;        // guarded by mutex_
  std::string err_;        // guarded by mutex_
  int closedStreams_ = 0;  // guarded by mutex_
  // The readers come last: they use the members above.
  std::thread outReader_;
  std::thread errReader_;
};

}  // namespace raziviz::testing
