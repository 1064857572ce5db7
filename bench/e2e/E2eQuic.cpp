// e2e_quic: one stream of our QUIC layer over loopback, in the direction
// the tunnel's "down" transfers use: the client (dialling side) sends, the
// server side reads and discards. bench/quic's bench_quic measures the other
// direction; the two together say how much of the tunnel's cost each way is
// the QUIC layer's own. Both ends live in this process, as in bench_quic.
//
// Usage: e2e_quic [--bytes N] [--runs R]
// Prints one line per run, like bench_quic:
//   c2s run=1 bytes=500000000 seconds=2.100 mbps=238.1 cpu=1.52

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quic/Connection.h"
#include "quic/Listener.h"
#include "quic/SelfSignedCert.h"

namespace {

using namespace raziviz;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t bytes = 500000000;
  int runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bytes") == 0) bytes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  auto cert = quic::MakeSelfSignedCert();
  if (!cert) {
    std::fprintf(stderr, "e2e_quic: %s\n", cert.error().text.c_str());
    return 1;
  }
  quic::ServerConfig sc;
  sc.CertPem = cert->CertPem;
  sc.KeyPem = cert->KeyPem;
  auto listener = quic::Listener::Listen("127.0.0.1", 0, sc);
  if (!listener) {
    std::fprintf(stderr, "e2e_quic: listen: %s\n", listener.error().text.c_str());
    return 1;
  }
  quic::ClientConfig cc;
  cc.ExtraTrustPem = cert->CertPem;

  for (int run = 1; run <= runs; ++run) {
    std::uint64_t got = 0;
    std::string serverError;
    std::thread server([&] {
      auto conn = listener.value()->Accept();
      if (!conn) {
        serverError = conn.error().text;
        return;
      }
      auto s = conn.value()->AcceptStream();
      if (!s) {
        serverError = s.error().text;
        return;
      }
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto r = s.value()->Read(buf);
        if (!r.ok()) {
          if (r.failed()) serverError = r.error;
          break;
        }
        got += r.n;
      }
      // The client closes once it sees this stream's end.
      (void)s.value()->CloseWrite();
      (void)conn.value()->AcceptStream();
    });

    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto conn = quic::Connection::Dial("127.0.0.1", listener.value()->Port(), cc);
    if (!conn) {
      std::fprintf(stderr, "e2e_quic: dial: %s\n", conn.error().text.c_str());
      listener.value()->Close();
      server.join();
      return 1;
    }
    auto s = conn.value()->OpenStream();
    if (!s) {
      std::fprintf(stderr, "e2e_quic: open: %s\n", s.error().text.c_str());
      conn.value()->Close(0, "failed");
      listener.value()->Close();
      server.join();
      return 1;
    }
    std::vector<std::uint8_t> chunk(256 * 1024, 'x');
    bool ok = true;
    for (std::uint64_t sent = 0; sent < bytes && ok;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
      ok = s.value()->Write(std::span(chunk).first(n)).ok();
      sent += n;
    }
    ok = ok && s.value()->CloseWrite().ok();
    // The server's FIN says it has read everything.
    std::uint8_t b[16];
    while (ok && s.value()->Read(b).ok()) {
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = cpuSeconds();
    conn.value()->Close(0, "done");
    server.join();
    if (!ok || got != bytes || !serverError.empty()) {
      std::fprintf(stderr, "e2e_quic: transfer incomplete: %llu of %llu bytes %s\n",
                   static_cast<unsigned long long>(got), static_cast<unsigned long long>(bytes), serverError.c_str());
      return 1;
    }
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    std::printf("c2s run=%d bytes=%llu seconds=%.3f mbps=%.1f cpu=%.2f\n", run, static_cast<unsigned long long>(bytes),
                seconds, bytes / seconds / 1e6, cpu1 - cpu0);
    std::fflush(stdout);
  }
  return 0;
}
