// Soak: one long-lived plugin process, as the host runs it (one connection,
// many requests), serving a seeded random mix of every verb against many
// sites on a private real nginx, reloads included. Resident memory, open
// descriptors and child processes must stay flat from the first thousand
// requests to the last, the time per request must not grow beyond what the
// number of sites explains, and every answer must be valid for its request.
//
// TARV_SOAK_REQUESTS and TARV_SOAK_SITES size the run (a few thousand
// requests on 60 sites by default; scripts/soak runs 100,000 on 500).
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>

#include "support/harness.h"
#include "support/mix.h"

using namespace tarv::e2e;
using Clock = std::chrono::steady_clock;

namespace {

int envInt(const char* name, int fallback) {
  const char* s = std::getenv(name);
  return s && *s ? std::atoi(s) : fallback;
}

// VmRSS of a process in KiB.
long rssKiB(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

int openFds(pid_t pid) { return static_cast<int>(listDir(fmt::format("/proc/{}/fd", pid)).size()); }

// Processes whose parent is pid.
int childCount(pid_t pid) {
  int n = 0;
  for (const auto& name : listDir("/proc")) {
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::string stat = readText("/proc/" + name + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) ++n;
  }
  return n;
}

enum class SiteIs { kAbsent, kEnabled, kDisabled };

// The error codes a request may answer with, given what the run knows of
// its site (and, for a clone, of the new site); "" stands for success.
std::vector<std::string> allowedOutcomes(const MixRequest& r, SiteIs site, SiteIs other) {
  const std::string& m = r.method;
  if (m == "site.list" || m == "config.get" || m == "config.set" || m == "site.delete") return {""};
  // A managed site is created again (its other features kept).
  if (m == "site.create" || m == "site.status") return {""};
  if (m == "site.clone") {
    if (site == SiteIs::kAbsent) return {"E_NOTFOUND"};
    return {other == SiteIs::kAbsent ? "" : "E_CONFLICT"};
  }
  if (m == "site.enable" || m == "site.disable") return {site == SiteIs::kAbsent ? "E_NOTFOUND" : ""};
  if (m == "site.get" || m == "site.getRewrite" || m == "site.rewrite.get" || m == "site.getPHP" || m == "site.traffic")
    return {site == SiteIs::kAbsent ? "E_NOTFOUND" : ""};
  // An edit.
  if (site == SiteIs::kAbsent) return {"E_NOTFOUND"};
  // Clearing reads the disabled copy too: an unprotected site needs no change.
  if (m == "site.clearPassword" && site == SiteIs::kDisabled) return {"", "E_CONFLICT"};
  if (site == SiteIs::kDisabled) return {"E_CONFLICT"};
  // Unhooking PHP is refused while a template needs it.
  if (m == "site.unsetPHP") return {"", "E_INVALID"};
  return {""};
}

struct Window {
  double micros = 0;  // per request, averaged over the window
  long rss = 0;
  int fds = 0;
  int children = 0;
  int sites = 0;
};

}  // namespace

TEST(SiteSoak, OneProcessServesAMixOfEveryVerbWithFlatResources) {
  const int kRequests = envInt("TARV_SOAK_REQUESTS", 3000);
  const int kSites = envInt("TARV_SOAK_SITES", 60);
  const int kWindow = std::min(1000, kRequests / 3);
  const std::uint64_t seed = testSeed(20261231);
  std::cout << fmt::format("soak seed {} (TARV_E2E_SEED repeats it): {} requests, {} sites\n", seed, kRequests, kSites);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  PluginSandbox sb("soak");
  MixPool pool;
  for (int i = 0; i < kSites; ++i) pool.domains.push_back(fmt::format("s{}.test", i));
  pool.rootsDir = sb.stateDir() + "/roots";
  pool.ports = {freePort(), freePort()};
  pool.tlsPorts = {freePort()};
  pool.confDir = sb.confDir();
  pool.accessLog = sb.stateDir() + "/access.log";
  ASSERT_EQ(preparePool(sb, pool, true), "");
  // nginx workers read the roots and the certificate.
  ::chmod(sb.stateDir().c_str(), 0755);
  // A smaller allocator quarantine in sanitizer builds, so that its filling
  // up is not taken for growth (no effect in a plain build).
  sb.setEnv("ASAN_OPTIONS", "quarantine_size_mb=8:detect_leaks=1");

  // The sites, written with nginx off, then served by a private nginx.
  std::map<std::string, SiteIs> state;
  for (const auto& d : pool.domains) state[d] = SiteIs::kAbsent;
  {
    auto p = startPlugin(sb);
    ASSERT_TRUE(p) << p.error().text;
    for (const auto& d : pool.domains) {
      Answer a = (*p)->call("site.create", {{"domain", d}, {"port", pool.ports[0]}, {"root", pool.rootsDir + "/" + d}});
      ASSERT_TRUE(a.ok) << a.str();
      state[d] = SiteIs::kEnabled;
    }
  }
  PrivateNginx ngx(sb.path("nginx"), sb.confDir(), pool.accessLog);
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  sb.setEnv(ngx.pluginEnv());
  ASSERT_TRUE(waitServed(pool.ports[0], "s0.test", "/", 200, "s0.test\n")) << ngx.errorLog();

  std::vector<std::string> methods = changingMethods();
  // Reads outnumber changes three to one, as a host's panel asks.
  for (int i = 0; i < 3; ++i)
    for (const auto& m : readingMethods()) methods.push_back(m);
  methods.insert(methods.end(), {"site.list", "site.get", "site.status"});

  auto p = startPlugin(sb);
  ASSERT_TRUE(p) << p.error().text;
  const pid_t pid = (*p)->pid();
  std::map<std::string, int> okCount, errCount;
  std::string failures;
  int failureCount = 0;
  Window first, last;
  auto sites = [&] {
    int n = 0;
    for (const auto& [d, s] : state) n += s != SiteIs::kAbsent;
    return n;
  };
  auto measure = [&](Window& w, double micros) {
    w.micros = micros;
    w.rss = rssKiB(pid);
    w.fds = openFds(pid);
    w.children = childCount(pid);
    w.sites = sites();
  };
  const auto started = Clock::now();
  auto windowStart = Clock::now();
  auto tenthStart = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    if (i == kRequests - kWindow) windowStart = Clock::now();
    MixRequest r = randomRequest(rng, pool, methods, i);
    const SiteIs site = r.domain.empty() ? SiteIs::kAbsent : state[r.domain];
    const SiteIs other = r.other.empty() ? SiteIs::kAbsent : state[r.other];
    Answer a = (*p)->call(r.method, r.params);
    ASSERT_TRUE(a.transportOK) << "request " << i << " " << r.method << " " << r.params.dump() << ": " << a.str();
    const std::string outcome = a.ok ? "" : a.code;
    auto allowed = allowedOutcomes(r, site, other);
    bool valid = std::find(allowed.begin(), allowed.end(), outcome) != allowed.end();
    if (a.ok && (!a.result.is_object() || (!r.domain.empty() && r.method != "site.clone" && r.method != "site.delete" &&
                                           a.result.value("domain", "") != r.domain)))
      valid = false;
    if (!valid && ++failureCount <= 20)
      failures += fmt::format("request {} {} {}: {}\n", i, r.method, r.params.dump(), a.str());
    (a.ok ? okCount : errCount)[r.method]++;
    if (a.ok) {
      if (r.method == "site.create" || (r.method == "site.enable")) state[r.domain] = SiteIs::kEnabled;
      if (r.method == "site.disable") state[r.domain] = SiteIs::kDisabled;
      if (r.method == "site.delete") state[r.domain] = SiteIs::kAbsent;
      if (r.method == "site.clone") state[r.other] = SiteIs::kEnabled;
    }
    // A line every tenth of the run, with the tenth's own figures: a long
    // run that is cut short still shows how it went.
    if (const int tenth = std::max(1, kRequests / 10); (i + 1) % tenth == 0) {
      Window w;
      measure(w, std::chrono::duration<double, std::micro>(Clock::now() - tenthStart).count() / tenth);
      tenthStart = Clock::now();
      std::cout << fmt::format(
                       "  {} requests, {:.0f}s: {:.0f}us per request, VmRSS {} KiB, {} fds, {} children, {} sites\n",
                       i + 1, std::chrono::duration<double>(Clock::now() - started).count(), w.micros, w.rss, w.fds,
                       w.children, w.sites)
                << std::flush;
    }
    if (i + 1 == kWindow)
      measure(first, std::chrono::duration<double, std::micro>(Clock::now() - started).count() / kWindow);
  }
  measure(last, std::chrono::duration<double, std::micro>(Clock::now() - windowStart).count() / kWindow);
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  int totalOK = 0, totalErr = 0;
  for (const auto& [m, n] : okCount) totalOK += n;
  for (const auto& [m, n] : errCount) totalErr += n;
  std::cout << fmt::format("{} requests in {:.1f}s ({} answered with a result, {} with an expected error)\n", kRequests,
                           secs, totalOK, totalErr);
  for (const auto& m : changingMethods())
    std::cout << fmt::format("  {}: {} ok, {} refused\n", m, okCount[m], errCount[m]);
  for (const auto& m : readingMethods())
    std::cout << fmt::format("  {}: {} ok, {} refused\n", m, okCount[m], errCount[m]);
  for (const auto& [name, w] : {std::pair{"first", first}, std::pair{"last", last}})
    std::cout << fmt::format("{} {} requests: {:.0f}us per request, VmRSS {} KiB, {} fds, {} children, {} sites\n",
                             name, kWindow, w.micros, w.rss, w.fds, w.children, w.sites);

  EXPECT_EQ(failureCount, 0) << failures;
  for (const auto& m : changingMethods()) EXPECT_GT(okCount[m], 0) << m << " never succeeded";
  for (const auto& m : readingMethods()) EXPECT_GT(okCount[m], 0) << m << " never succeeded";
  EXPECT_EQ(last.fds, first.fds);
  EXPECT_EQ(first.children, 0);
  EXPECT_EQ(last.children, 0);
  // Memory: a few MiB of slack for the allocator's own caches.
  EXPECT_LE(last.rss, first.rss + std::max(8 * 1024L, first.rss / 5)) << "resident memory grew";
  // Time: every request reads every site, so it scales with their number.
  const double scale = std::max(1.0, static_cast<double>(last.sites) / std::max(1, first.sites));
  EXPECT_LE(last.micros, first.micros * scale * 1.5 + 2000) << "requests got slower";
  EXPECT_TRUE(ngx.running()) << ngx.errorLog();
  StoreFindings f = inspectStore(sb);
  EXPECT_EQ(f.problems, "");
  EXPECT_TRUE(f.orphans.empty());
  EXPECT_EQ(f.tempFiles, 0);
}
