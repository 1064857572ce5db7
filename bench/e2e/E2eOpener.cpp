// e2e_opener: a lean tunnel peer that opens many idle channels on one tunnel
// of a real client process, to measure what an idle channel costs the
// client. The reference tunnel server spends two threads on every channel,
// so with the client's two, ten thousand channels would take forty thousand
// threads of the machine; this peer opens its channels from one thread and
// never reads them. The client does exactly what it does for the reference
// server: a CONNECTED on a server-opened stream, a local dial, a pump.
//
// It runs the control server for the client (one device, one TCP route to
// the service) and a QUIC listener with a fresh self-signed certificate.
//
// Usage: e2e_opener --service-port S --device ID --cert-file F --ports-file F
//                   --pid-file F [--steps 1000,10000] [--lag 1000] [--deadline-s 600]
//   cert-file receives the certificate for the client's SSL_CERT_FILE;
//   ports-file receives "control PORT" for its RAZIVIZ_CONTROL_PORT; the
//   opener then waits for the client's process id in pid-file, and prints one
//   "idle ..." line per step (channels=0 first).
//   The service on service-port counts the channels by its open connections
//   (minus those open when the opener starts), so it must serve this client
//   alone: a connection of anyone else's that ends meanwhile would leave the
//   count one short for good. A count that stands still short of the
//   channels announced for 30 s ends the run early, with what came.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Protol/Protol.h"
#include "bean/LocalInnerWear.h"
#include "e2e/Census.h"
#include "e2e/ProcStats.h"
#include "platform/BufferedReader.h"
#include "quic/Connection.h"
#include "quic/Listener.h"
#include "quic/SelfSignedCert.h"
#include "server/ControlServer.h"

namespace {

using namespace raziviz;
using namespace raziviz::bench;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "e2e_opener: %s\n", what.c_str());
  std::exit(1);
}

void writeFile(const std::string& path, const std::string& text) {
  // Whole under another name first: the reader never sees half a file.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << text;
    if (!out) die("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) die("cannot rename " + tmp);
}

pid_t waitPid(const std::string& path, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    std::ifstream in(path);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(milliseconds(100));
  }
  die("no process id in " + path);
}

// channelId has the length of the reference server's ids (128 bits in hex),
// so the client stores records of the same size.
std::string channelId(std::size_t n) {
  char id[40];
  std::snprintf(id, sizeof id, "%032zx", n);
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0) die("bad argument " + key);
    args[key.substr(2)] = argv[i + 1];
  }
  auto arg = [&](const std::string& k, const std::string& fallback = "") {
    auto it = args.find(k);
    if (it != args.end()) return it->second;
    if (fallback.empty()) die("--" + k + " is required");
    return fallback;
  };
  const auto servicePort = static_cast<std::uint16_t>(std::atoi(arg("service-port").c_str()));
  const std::string device = arg("device");
  const std::vector<std::size_t> steps = ParseCounts(arg("steps", "1000,10000"));
  const std::size_t lag = std::strtoull(arg("lag", "1000").c_str(), nullptr, 10);
  const auto deadline = Clock::now() + std::chrono::seconds(std::atol(arg("deadline-s", "600").c_str()));

  auto cert = quic::MakeSelfSignedCert();
  if (!cert) die(cert.error().text);
  quic::ServerConfig sc;
  sc.CertPem = cert->CertPem;
  sc.KeyPem = cert->KeyPem;
  auto listener = quic::Listener::Listen("127.0.0.1", 0, sc);
  if (!listener) die("listen: " + listener.error().text);

  server::ControlServerOptions co;
  co.Port = 0;
  auto control = server::ControlServer::Start(co);
  if (!control) die("control server: " + control.error().text);
  bean::LocalInnerWear route;
  route.ServerIp = "127.0.0.1";
  route.ServerPort = listener.value()->Port();
  route.LocalIp = "127.0.0.1";
  route.LocalPort = servicePort;
  route.ConfigKey = "idle";
  route.ConnectType = "TCP";
  control.value()->SetRoutes(device, std::vector<bean::LocalInnerWear>{route});

  writeFile(arg("cert-file"), cert->CertPem);
  writeFile(arg("ports-file"), "control " + std::to_string(control.value()->Port()) + "\n");

  // Accept blocks without a time-out of its own; closing the listener at
  // the deadline ends it.
  auto accepted = std::async(std::launch::async, [&] { return listener.value()->Accept(); });
  if (accepted.wait_until(deadline) != std::future_status::ready) listener.value()->Close();
  auto conn = accepted.get();
  if (!conn) die("no tunnel: " + conn.error().text);
  std::shared_ptr<quic::Connection> tunnel = conn.value();

  // The client registers on a stream of its own; read it to its end so the
  // stream can close. Ends with the connection at the latest.
  std::thread registration([tunnel] {
    auto s = tunnel->AcceptStream();
    if (!s) return;
    platform::BufferedReader reader(*s.value(), platform::BufferedReader::kDefaultSize);
    auto reg = protol::Decode(reader);
    if (reg.message) std::fprintf(stderr, "e2e_opener: REGISTER key '%s'\n", reg.message->metadata().key().c_str());
    std::uint8_t buf[512];
    while (s.value()->Read(buf).ok()) {
    }
  });

  const pid_t pid = waitPid(arg("pid-file"), deadline);
  auto base = ServiceOpen(servicePort);
  if (!base) die("census: " + base.error().text);
  const Memory m0 = SettledMemory(pid, milliseconds(10000));
  const std::int64_t stack0 = StackRssKiB(pid);
  const std::int64_t kstack0 = KernelStackKiB();
  std::printf("idle label=opener channels=0 rss_kib=%lld threads=%lld stack_rss_kib=%lld\n",
              static_cast<long long>(m0.RssKiB), static_cast<long long>(m0.Threads), static_cast<long long>(stack0));
  std::fflush(stdout);

  std::vector<std::shared_ptr<quic::Stream>> streams;
  std::size_t failed = 0;
  // stalled: the service's count stood still short of what was announced;
  // no further channel is opened, and the steps left report what came.
  bool stalled = false;
  for (std::size_t target : steps) {
    while (!stalled && streams.size() + failed < target && Clock::now() < deadline) {
      // Stay at most lag channels ahead of the client's local dials.
      if (streams.size() >= lag) {
        const std::uint64_t want = *base + streams.size() - lag;
        stalled = WaitServiceOpen(servicePort, want, deadline) < want;
        if (stalled) break;
      }
      auto s = tunnel->OpenStream();
      if (!s) die("open stream: " + s.error().text);
      rzv::PlixMessage connected;
      connected.set_type(rzv::PlixMessage::CONNECTED);
      connected.mutable_metadata()->set_channelid(channelId(streams.size() + failed + 1));
      connected.mutable_metadata()->set_type(rzv::PlixMessage::TCP);
      if (!s.value()->Write(protol::Encode(connected)).ok()) {
        ++failed;
        continue;
      }
      streams.push_back(std::move(s.value()));
    }
    // Once stalled, one look: the count is not coming.
    const std::uint64_t open = WaitServiceOpen(servicePort, *base + streams.size(), deadline,
                                               stalled ? std::chrono::seconds(0) : kCensusStall);
    if (!stalled && open < *base + streams.size()) {
      stalled = true;
      std::fprintf(stderr, "e2e_opener: the service has %llu of the %zu channels' connections open\n",
                   static_cast<unsigned long long>(open > *base ? open - *base : 0), streams.size());
    }
    const Memory m = SettledMemory(pid, milliseconds(15000));
    const std::uint64_t through = open > *base ? open - *base : 0;
    const double n = through == 0 ? 1.0 : static_cast<double>(through);
    std::printf(
        "idle label=opener channels=%llu failed=%zu announced=%zu service_open=%llu rss_kib=%lld threads=%lld "
        "per_channel_kib=%.1f stack_per_channel_kib=%.1f kstack_per_channel_kib=%.1f\n",
        static_cast<unsigned long long>(through), failed, streams.size(), static_cast<unsigned long long>(through),
        static_cast<long long>(m.RssKiB), static_cast<long long>(m.Threads),
        static_cast<double>(m.RssKiB - m0.RssKiB) / n, static_cast<double>(StackRssKiB(pid) - stack0) / n,
        static_cast<double>(KernelStackKiB() - kstack0) / n);
    std::fflush(stdout);
  }

  tunnel->Close(0, "bench over");
  registration.join();
  streams.clear();
  tunnel.reset();
  return 0;
}
