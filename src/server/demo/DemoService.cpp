// raziviz-demo-service: the local service of the demo, and the remote user
// that calls it through the tunnel.
//
//   raziviz-demo-service --listen HOST:PORT [--port-file FILE]
//       answers every HTTP request with a short text page until SIGINT or
//       SIGTERM; the bound port (useful with port 0) goes to FILE.
//   raziviz-demo-service --get HOST:PORT [--timeout SECONDS]
//       sends one GET request, prints the answer, exits 0 for a 200 answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Log.h"
#include "platform/SocketAddress.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "server/ServerSignals.h"
#include "platform/ThreadSet.h"

namespace {

using namespace raziviz;

constexpr int kUsageStatus = 2;
// kMaxRequest bounds what is read of a request before answering.
constexpr std::size_t kMaxRequest = 16 * 1024;

const char kUsage[] =
    "Usage: raziviz-demo-service --listen HOST:PORT [--port-file FILE]\n"
    "       raziviz-demo-service --get HOST:PORT [--timeout SECONDS]\n";

// The span only borrows the string's memory, so s must stay alive and unchanged while the span is
// in use; both callers pass a named local.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// readRequest reads until the end of the request's header block.
std::string readRequest(platform::TcpSocket& s) {
  std::string request;
  std::uint8_t buf[4096];
  // The whole buffer is searched again after each read, so a blank line split across two reads is
  // still found. The size is tested before reading, so the result can pass the bound by less than
  // one buffer: 16383 bytes held plus 4096 read gives 20479.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
    auto r = s.Read(buf);
    // A read that fails ends the loop but keeps what has arrived, and answer works with that
    // partial text.
    if (!r.ok()) break;
    request.append(reinterpret_cast<char*>(buf), r.n);
  }
  return request;
}

void answer(platform::TcpSocket& s) {
  std::string request = readRequest(s);
  std::string firstLine = request.substr(0, request.find("\r\n"));
  if (firstLine.empty()) return;
  std::string body = "Hello from the raziviz demo service.\nYou asked: " + firstLine +
                     "\nYour address as this service sees it: " + s.RemoteAddress() + "\n";
  std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  (void)s.Write(bytes(response));
  platform::LogLine("demo-service: answered " + firstLine + " from " + s.RemoteAddress());
}

int serve(const std::string& address, const std::string& portFile) {
  auto hp = platform::SplitHostPort(address);
  if (!hp) {
    std::fprintf(stderr, "raziviz-demo-service: %s\n", hp.error().text.c_str());
    return kUsageStatus;
  }
  // Comes before the acceptor and its workers exist, so that signals are left for the Wait below.
  server::ServerSignals::Block();
  auto listener = platform::TcpListener::Listen(hp->host, hp->port);
  if (!listener) {
    platform::LogLine("demo-service: " + listener.error().text);
    return 1;
  }
  platform::TcpListener& l = *listener.value();
  if (!portFile.empty()) {
    // The temporary stream is closed at the end of this statement, before the rename, so a program
    // waiting for portFile finds the complete number. l.Port() is asked after Listen, when a
    // requested port of 0 has become a real one.
    std::ofstream(portFile + ".tmp") << l.Port() << "\n";
    std::rename((portFile + ".tmp").c_str(), portFile.c_str());
  }
  platform::LogLine("demo-service: listening on " + l.Address());

  platform::ThreadSet threads;
  // Holds l and threads by reference, so it must be joined before serve returns.
  std::thread acceptor([&] {
    for (;;) {
      auto conn = l.Accept();
      if (!conn) return;  // closed
      // A shared_ptr lets the lambda be copied into a worker, which keeps the socket alive after
      // this iteration ends.
      std::shared_ptr<platform::TcpSocket> s = std::move(conn.value());
      (void)threads.Spawn([s] {
        answer(*s);
        s->Close();
      });
    }
  });
  // There is nothing to reload here, so such a signal only leads to another wait; a different one
  // ends the loop.
  while (server::ServerSignals::IsReload(server::ServerSignals::Wait())) {
  }
  // The order matters: closing the listener makes Accept fail and ends the acceptor, joining it
  // guarantees that no further worker is spawned, and only then can JoinAll wait for a complete
  // set.
  l.Close();
  acceptor.join();
  threads.JoinAll();
  return 0;
}

int get(const std::string& address, int timeoutSeconds) {
  auto s = platform::TcpSocket::Dial(address);
  if (!s) {
    std::fprintf(stderr, "raziviz-demo-service: %s\n", s.error().text.c_str());
    return 1;
  }
  platform::TcpSocket& sock = *s.value();
  // A stalled answer ends with the socket closed by this deadline.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread deadline([&] {
    std::unique_lock lock(mu);
    // The wait returns false only if the time ran out with done still false. The clock starts
    // after Dial has returned, so it covers the request and the answer.
    if (!cv.wait_for(lock, std::chrono::seconds(timeoutSeconds), [&] { return done; })) {
      sock.Close();
    }
  });
  auto hp = platform::SplitHostPort(address);
  std::string request = "GET / HTTP/1.1\r\nHost: " + (hp ? hp->host : address) +
                        "\r\nUser-Agent: raziviz-demo-service\r\nConnection: close\r\n\r\n";
  std::string response;
  if (sock.Write(bytes(request)).ok()) {
    std::uint8_t buf[4096];
    // The request asks for the connection to be closed, so the end of the stream marks the end of
    // the answer and Content-Length is not parsed.
    for (;;) {
      auto r = sock.Read(buf);
      if (!r.ok()) break;
      response.append(reinterpret_cast<char*>(buf), r.n);
    }
  }
  {
    // Setting done under the mutex keeps the change from slipping between the other thread's test
    // and its sleep, which would lose the wake-up.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // The thread uses sock, mu and cv by reference, so it has to end before they are destroyed.
  deadline.join();
  std::fwrite(response.data(), 1, response.size(), stdout);
  return response.rfind("HTTP/1.1 200 ", 0) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::string target;
  std::string portFile;
  int timeout = 10;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // An option given last without its value fails its own test and ends in the bad argument
    // branch.
    bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--listen" && hasValue) {
      listen = argv[++i];
    } else if (a == "--get" && hasValue) {
      target = argv[++i];
    } else if (a == "--port-file" && hasValue) {
      portFile = argv[++i];
    } else if (a == "--timeout" && hasValue) {
      timeout = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "raziviz-demo-service: bad argument %s\n\n%s", argv[i], kUsage);
      return kUsageStatus;
    }
  }
  // Equal emptiness means that both modes or neither were asked for. atoi gives 0 for text such as
  // "abc", which is refused here too.
  if (listen.empty() == target.empty() || timeout <= 0) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  return listen.empty() ? get(target, timeout) : serve(listen, portFile);
}
