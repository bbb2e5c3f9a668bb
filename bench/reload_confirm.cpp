// What the reload confirmation adds to a change: a private nginx with N
// plugin vhosts (N = 100, 1000 by default), then rounds of one changed vhost
// each, timed as the apply step runs them:
//
//   test     "nginx -t"
//   reload   "nginx -s reload" (the command only signals the master)
//   confirm  the watch before the signal and the wait after it until the
//            master's new workers serve and the old ones no longer accept
//   looks    one look at the master alone (pid file, children, /proc),
//            what the wait costs per poll beside nginx's own work
//
// The confirm column is mostly nginx re-reading its configuration and
// starting workers (the master waits 100 ms before it stops the old ones);
// the plugin's own share is the looks.
//
//   bench_reload_confirm [SIZES...]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "nginx/command.h"
#include "nginx/confirm.h"
#include "nginx/master.h"
#include "nginx/runner.h"
#include "support/nginx_conf.h"
#include "support/ports.h"
#include "vhost/model.h"
#include "vhost/render.h"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

double ms(steady_clock::duration d) { return duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string vhostOf(int i, int port, int round) {
  tarv::vhost::SiteState m = tarv::vhost::newSiteState();
  m.domain = fmt::format("site{:05d}.example.com", i);
  m.root = "/var/www/" + m.domain;
  m.port = port;
  m.index = {"index.html", fmt::format("r{}.html", round)};
  return tarv::vhost::renderVHost(m);
}

void runSize(int n, int rounds) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tarv-bench-confirm-{}-{}", ::getpid(), n);
  fs::create_directories(dir / "conf.d");
  const int port = tarv::testsupport::freePort();
  for (int i = 0; i < n; ++i) writeText(dir / "conf.d" / fmt::format("tarv-site-{}.conf", i), vhostOf(i, port, 0));
  tarv::testsupport::NginxConf c;
  c.prefix = dir / "nginx";
  c.confDir = dir / "conf.d";
  const std::string conf = tarv::testsupport::writePrivateNginxConf(c);
  const std::vector<std::string> cmd = {tarv::testsupport::nginxBinary(), "-p", c.prefix, "-c", conf};
  auto start = tarv::base::runProcess(cmd, tarv::base::ProcessOptions{seconds(60), tarv::base::StderrMode::kMerged});
  if (start.err) {
    std::fprintf(stderr, "nginx did not start: %s %s\n", start.err->text.c_str(), start.output.c_str());
    std::exit(1);
  }

  tarv::nginx::NginxRunner r;
  r.mode = tarv::settings::NginxMode::kHost;
  r.test = r.reload = r.dump = tarv::nginx::CommandSpec{{cmd.begin(), cmd.end()}, false};
  r.timeout = seconds(120);
  r.sight = tarv::nginx::openMasterSight(r.mode, false, r.reload, "");
  std::this_thread::sleep_for(milliseconds(300));  // the first workers

  std::vector<double> tests, reloads, confirms, looks;
  for (int k = 1; k <= rounds; ++k) {
    writeText(dir / "conf.d" / "tarv-site-0.conf", vhostOf(0, port, k));
    auto t0 = steady_clock::now();
    auto test = r.runTest();
    auto t1 = steady_clock::now();
    tarv::nginx::ReloadWatch watch(r.sight.get(), "");
    auto t2 = steady_clock::now();
    auto reload = r.runReload();
    auto t3 = steady_clock::now();
    auto v = watch.confirm(seconds(30));
    auto t4 = steady_clock::now();
    if (!test.passed() || !reload.passed() || v.kind != tarv::nginx::ReloadVerdict::Kind::kConfirmed) {
      std::fprintf(stderr, "round %d: test %d reload %d verdict %d %s %s\n", k, test.passed(), reload.passed(),
                   static_cast<int>(v.kind), v.why.c_str(), v.log.c_str());
      std::exit(1);
    }
    tests.push_back(ms(t1 - t0));
    reloads.push_back(ms(t3 - t2));
    confirms.push_back(ms((t2 - t1) + (t4 - t3)));
    auto l0 = steady_clock::now();
    (void)r.sight->look();
    looks.push_back(ms(steady_clock::now() - l0));
  }
  const double test = median(tests), reload = median(reloads), confirm = median(confirms);
  std::printf(
      "%6d sites  test %8.1f ms  reload %6.1f ms  confirm %8.1f ms  look %6.3f ms  confirm/(test+reload+confirm) "
      "%4.0f%%\n",
      n, test, reload, confirm, median(looks), 100.0 * confirm / (test + reload + confirm));
  std::fflush(stdout);

  std::vector<std::string> stop = cmd;
  stop.insert(stop.end(), {"-s", "quit"});
  (void)tarv::base::runProcess(stop, tarv::base::ProcessOptions{seconds(60), tarv::base::StderrMode::kMerged});
  std::this_thread::sleep_for(milliseconds(500));
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000};
  std::printf("reload confirmation, median of 9 rounds, one vhost changed per round\n");
  for (int n : sizes) runSize(n, 9);
  return 0;
}
