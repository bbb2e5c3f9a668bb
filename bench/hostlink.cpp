// Whole-process benchmark of the host link: the plugin started as the host
// starts it, then tarv.ping round trips over the socket.
// Reports: start-to-handshake time, resident memory after the handshake, and
// the median and 99th percentile of the ping round trip. The machine's own
// /bin/true, started and waited for in the same rounds, gives the floor of a
// start and of a resident size.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "link/link.h"

using namespace std::chrono;

namespace {

long vmRSSkB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The machine's floor: the same exchange (a 60-byte frame out, a 110-byte frame
// back) between two processes over a Unix socket pair, with no work at all.
std::vector<double> bareRoundTrips(int n) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(sv[0]);
    char buf[256];
    std::string reply(110, 'r');
    while (::read(sv[1], buf, 4) == 4 && ::read(sv[1], buf, 56) == 56) {
      if (::write(sv[1], reply.data(), reply.size()) != 110) break;
    }
    ::_exit(0);
  }
  ::close(sv[1]);
  std::vector<double> out;
  std::string req(60, 'q');
  char buf[256];
  for (int i = 0; i < n + 500; ++i) {
    auto t0 = steady_clock::now();
    if (::write(sv[0], req.data(), req.size()) != 60) break;
    size_t got = 0;
    while (got < 110) {
      ssize_t r = ::read(sv[0], buf, 110 - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (i >= 500) out.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  ::close(sv[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

// /bin/true started (fork, exec) and waited for: its wall time in
// microseconds and its peak resident size in KiB.
std::pair<double, double> trueRun() {
  const auto t0 = steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return {-1, -1};
  return {duration<double, std::micro>(steady_clock::now() - t0).count(), static_cast<double>(ru.ru_maxrss)};
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string plugin = argc > 1 ? argv[1] : std::string(TARV_BUILD_DIR) + "/tarv-plugin-site";
  const int starts = 30, pings = 20000;

  std::vector<double> startUs, rss, trueUs, trueRss;
  for (int i = 0; i < starts; ++i) {
    const auto [us, kib] = trueRun();
    trueUs.push_back(us);
    trueRss.push_back(kib);
    auto l = tarvsite::Link::listen();
    if (!l) return 1;
    tarvsite::SpawnOptions o;
    o.pluginPath = plugin;
    auto t0 = steady_clock::now();
    if (!(*l)->spawn(o) || !(*l)->accept(seconds(10))) return 1;
    auto hello = (*l)->readHello(seconds(10));
    if (!hello || !(*l)->answerHello(*hello)) return 1;
    // The handshake is complete once the plugin serves; one ping proves it.
    auto r = (*l)->call("tarv.ping", "");
    if (!r) return 1;
    startUs.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    rss.push_back(static_cast<double>(vmRSSkB((*l)->pid())));
    (*l)->closeConn();
    (void)(*l)->waitExit(seconds(10));
  }

  auto link = tarvsite::startPlugin(tarvsite::SpawnOptions{plugin});
  if (!link) {
    std::fprintf(stderr, "start: %s\n", link.error().text.c_str());
    return 1;
  }
  std::vector<double> rtt;
  rtt.reserve(pings);
  for (int i = 0; i < pings + 500; ++i) {
    auto t0 = steady_clock::now();
    auto r = (*link)->call("tarv.ping", "");
    auto us = duration<double, std::micro>(steady_clock::now() - t0).count();
    if (!r || r->error) return 1;
    if (i >= 500) rtt.push_back(us);  // after a warm-up
  }
  const long rssAfter = vmRSSkB((*link)->pid());
  std::vector<double> reload;
  for (int i = 0; i < pings; ++i) {
    auto t0 = steady_clock::now();
    auto r = (*link)->call("tarv.reload", "");
    if (!r || r->error) return 1;
    reload.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }

  fmt::print("plugin: {}\n", plugin);
  fmt::print("start to first answer (spawn, connect, hello, first ping), {} runs: median {:.0f} us, p99 {:.0f} us\n",
             starts, pct(startUs, 0.5), pct(startUs, 0.99));
  fmt::print("resident memory after the handshake: median {:.0f} KiB ({:.2f} MiB); after {} pings: {} KiB\n",
             pct(rss, 0.5), pct(rss, 0.5) / 1024, pings, rssAfter);
  fmt::print(
      "/bin/true in the same rounds: start to exit median {:.0f} us, p99 {:.0f} us; peak resident median {:.0f} "
      "KiB ({:.2f} MiB)\n",
      pct(trueUs, 0.5), pct(trueUs, 0.99), pct(trueRss, 0.5), pct(trueRss, 0.5) / 1024);
  fmt::print("tarv.ping round trip over the socket, {} calls: median {:.1f} us, p99 {:.1f} us\n", pings, pct(rtt, 0.5),
             pct(rtt, 0.99));
  // A minimal host: the request frame pre-encoded, the answer read raw and not
  // parsed, so the figure is the plugin's cost plus the socket.
  std::vector<double> minimal;
  {
    const std::string payload =
        R"({"type":"request","id":"0123456789abcdef0123456789abcdef","req_id":"r-01234567","method":"tarv.ping"})";
    for (int i = 0; i < pings + 500; ++i) {
      auto t0 = steady_clock::now();
      if (!(*link)->writePayload(payload)) return 1;
      auto p = (*link)->readPayload(seconds(10));
      if (!p) return 1;
      if (i >= 500) minimal.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    }
  }
  fmt::print(
      "tarv.ping round trip with a minimal host (pre-encoded request, answer not parsed): median {:.1f} us, p99 {:.1f} "
      "us\n",
      pct(minimal, 0.5), pct(minimal, 0.99));
  fmt::print("tarv.reload round trip (fixed answer, no /proc reads), {} calls: median {:.1f} us, p99 {:.1f} us\n",
             pings, pct(reload, 0.5), pct(reload, 0.99));
  auto bare = bareRoundTrips(pings);
  if (!bare.empty()) {
    fmt::print(
        "floor: bare request/answer between two processes over a Unix socket pair: median {:.1f} us, p99 {:.1f} us\n",
        pct(bare, 0.5), pct(bare, 0.99));
  }
  return 0;
}
