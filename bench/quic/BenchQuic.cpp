// bench_quic: one stream, server to client, over loopback through our QUIC
// layer (Listener, Connection::Dial, Stream), the client reading and
// discarding. Prints one line per run and the median:
//   ours run=1 bytes=300000000 seconds=0.512 mbps=585.9 cpu=1.01
// mbps is 10^6 bytes per second; cpu is the process's CPU seconds for the
// run (both ends live in this process).
#include <sys/resource.h>

#include <algorithm>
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

using raziviz::quic::ClientConfig;
using raziviz::quic::Connection;
using raziviz::quic::Listener;
using raziviz::quic::ServerConfig;

// User plus system time of the whole process, summed over its threads, so a difference of two
// calls covers both the sending and the receiving end.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Result of one transfer, filled in by oneRun only on success: wall time and process CPU time from
// just before the dial to the end of the stream, so the handshake counts in both.
struct Run {
  double seconds = 0;
  double cpu = 0;
};

// Runs the server on its own thread and the client on the caller's, over a fresh connection to the
// shared listener. The thread captures locals by reference, so each return after its start has to
// join it first.
bool oneRun(Listener& listener, const ClientConfig& cc, std::uint64_t bytes, std::size_t readSize, Run& out) {
  std::string serverError;
  std::thread server([&] {
    auto conn = listener.Accept();
    if (!conn) {
      serverError = conn.error().text;
      return;
    }
    auto s = conn.value()->OpenStream();
    if (!s) {
      serverError = s.error().text;
      return;
    }
    std::vector<std::uint8_t> chunk(256 * 1024, 'x');
    for (std::uint64_t sent = 0; sent < bytes;) {
      // The last write is cut to what is left: 300000000 bytes make 1144 full chunks of 262144 and
      // a final one of 107264.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
      auto r = s.value()->Write(std::span(chunk).first(n));
      if (!r.ok()) {
        serverError = r.error;
        return;
      }
      sent += n;
    }
    (void)s.value()->CloseWrite();
    // Stay until the client has everything and closes.
    (void)conn.value()->AcceptStream();
  });

  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  auto conn = Connection::Dial("127.0.0.1", listener.Port(), cc);
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().text.c_str());
    server.join();
    return false;
  }
  // The server opens the stream; its first bytes announce it.
  auto s = conn.value()->AcceptStream();
  if (!s) {
    std::fprintf(stderr, "accept: %s\n", s.error().text.c_str());
    server.join();
    return false;
  }
  std::vector<std::uint8_t> buf(readSize);
  std::uint64_t got = 0;
  for (;;) {
    auto r = s.value()->Read(buf);
    // End of stream is the normal way out, reached after the server's CloseWrite; a failed read
    // also leaves the loop, and the byte count below then decides.
    if (r.eof()) break;
    if (r.failed()) {
      std::fprintf(stderr, "read: %s\n", r.error.c_str());
      break;
    }
    got += r.n;
  }
  // Both readings are taken before the close and the join, which keeps teardown out of the result.
  auto t1 = std::chrono::steady_clock::now();
  double cpu1 = cpuSeconds();
  // Closing has to come before the join, since the server thread is waiting in AcceptStream for
  // the connection to end.
  conn.value()->Close(0, "done");
  server.join();
  // serverError is written by the server thread and is read here without a lock because the join
  // has already happened.
  if (got != bytes || !serverError.empty()) {
    std::fprintf(stderr, "transfer incomplete: %llu of %llu bytes %s\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes), serverError.c_str());
    return false;
  }
  out.seconds = std::chrono::duration<double>(t1 - t0).count();
  out.cpu = cpu1 - cpu0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t bytes = 300000000;
  int runs = 5;
  std::size_t readSize = 64 * 1024;
  // Options are read as name and value pairs; an unknown name is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bytes") == 0) bytes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--read") == 0) readSize = std::strtoul(argv[i + 1], nullptr, 10);
  }
  auto cert = raziviz::quic::MakeSelfSignedCert();
  if (!cert) {
    std::fprintf(stderr, "%s\n", cert.error().text.c_str());
    return 1;
  }
  ServerConfig sc;
  sc.CertPem = cert->CertPem;
  sc.KeyPem = cert->KeyPem;
  // Port 0 lets the system pick a free port, which oneRun gets from listener.Port().
  auto listener = Listener::Listen("127.0.0.1", 0, sc);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().text.c_str());
    return 1;
  }
  ClientConfig cc;
  // The certificate is self-signed, so the client is given it as an extra trust root.
  cc.ExtraTrustPem = cert->CertPem;

  std::vector<double> rates;
  std::vector<double> cpus;
  for (int i = 1; i <= runs; ++i) {
    Run r;
    if (!oneRun(*listener.value(), cc, bytes, readSize, r)) return 1;
    double mbps = bytes / r.seconds / 1e6;
    rates.push_back(mbps);
    cpus.push_back(r.cpu);
    std::printf("ours run=%d bytes=%llu seconds=%.3f mbps=%.1f cpu=%.2f\n", i, static_cast<unsigned long long>(bytes),
                r.seconds, mbps, r.cpu);
    std::fflush(stdout);
  }
  std::vector<double> sortedRates = rates;
  std::sort(sortedRates.begin(), sortedRates.end());
  std::vector<double> sortedCpu = cpus;
  std::sort(sortedCpu.begin(), sortedCpu.end());
  // With 5 runs this is index 2, the third value; with 4 it is also index 2, the upper of the
  // middle two.
  double medianRate = sortedRates[sortedRates.size() / 2];
  double medianCpu = sortedCpu[sortedCpu.size() / 2];
  // CPU seconds are scaled to 10^9 bytes: 1.01 s for 300000000 bytes prints as 3.37.
  std::printf("ours median mbps=%.1f cpu_s_per_gb=%.2f\n", medianRate, medianCpu / (bytes / 1e9));
  return 0;
}
