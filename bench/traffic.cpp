// site.traffic over a realistic combined-format log of a little more than
// 4 MiB: the plugin reads its last 4 MiB and analyses the last 5000 lines.
//
// Reports, median / p90 over the runs, with lines per second from the median:
//   - the whole request: site.traffic through the host link to a running
//     plugin (mode off, one site), answer parsed;
//   - the tail read alone (readLogTail of 4 MiB), and the analysis alone
//     (split + line analysis of the 5000 lines, in this process);
//   - GoAccess (Debian's goaccess, when installed; scripts/bench installs it)
//     on a file of exactly those 5000 lines, writing its JSON report, timed
//     as a whole run, and once more on 50 copies of them (250000 lines) for
//     its rate without start-up;
// and compares the two tools' counts: requests, bytes, distinct addresses,
// status classes.
//
//   bench_traffic [PLUGIN]
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/process.h"
#include "features/accesslog.h"
#include "link/link.h"

using namespace std::chrono;
namespace fs = std::filesystem;
using tarv::features::kTrafficTailBytes;

namespace {

// Takes the samples by value, so sorting leaves the caller's order alone. The rank p * (size - 1)
// is cut down to a whole index: 100 samples give index 49 for 0.5 and 89 for 0.9. With only 3
// samples both 1.0 and 1.8 become index 1, so p90 equals the median.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Both values are milliseconds and leave out the warm-up runs.
struct Timing {
  double median = 0, p90 = 0;
};

// Times f over warmup + runs calls and keeps only the later ones. Whatever f does counts, its own
// checks of the result included. A false return ends the whole process, in warm-up too, so a
// Timing never rests on a failed call.
template <typename F>
Timing measure(int warmup, int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < warmup + runs; ++i) {
    auto t0 = steady_clock::now();
    if (!f()) {
      std::fprintf(stderr, "a timed call failed\n");
      std::exit(1);
    }
    const double d = duration<double, std::milli>(steady_clock::now() - t0).count();
    if (i >= warmup) ms.push_back(d);
  }
  return {pct(ms, 0.5), pct(ms, 0.9)};
}

// Lines as a busy site's nginx writes them: browsers, bots and tools with
// their real user-agent strings, search and internal referrers, assets and
// pages with query strings, a mix of status classes.
std::vector<std::string> makeLines(std::size_t minBytes) {
  const std::vector<std::string> agents = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      "Safari/537.36",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
      "Safari/605.1.15",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
      "Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
      "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.144 Mobile "
      "Safari/537.36",
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
      "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
      "curl/7.88.1",
      "python-requests/2.31.0",
  };
  const std::vector<std::string> referrers = {"-",
                                              "https://www.google.com/",
                                              "https://www.bing.com/search?q=example+shop",
                                              "https://shop.example.com/",
                                              "https://shop.example.com/catalog/shoes?page=2",
                                              "https://t.co/aBcDeF"};
  const std::vector<std::string> pages = {"/",
                                          "/catalog/shoes",
                                          "/catalog/shoes/trail-runner-2",
                                          "/cart",
                                          "/checkout/step-1",
                                          "/static/css/site.4f2a.css",
                                          "/static/js/app.91bc.js",
                                          "/images/products/1234-large.webp",
                                          "/api/v1/products",
                                          "/search",
                                          "/robots.txt",
                                          "/favicon.ico",
                                          "/wp-login.php",
                                          "/blog/2026/12/winter-sale"};
  // Repeats are weights: 200 fills six of the fourteen places and 404 two, the others one each.
  const int statuses[] = {200, 200, 200, 200, 200, 200, 304, 301, 302, 404, 404, 403, 500, 206};
  // The seed is fixed, so one build writes the same log on every run and its timings can be
  // compared.
  std::mt19937 rnd(20261230);
  // Gives 0 to n - 1; n must not be 0, as it is the divisor.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rnd() % n); };
  std::vector<std::string> lines;
  std::size_t total = 0;
  // The byte total ends the loop, not a line count, so the log passes minBytes by less than one
  // line. The index i only drives the clock below.
  for (int i = 0; total < minBytes; ++i) {
    // One line in five has an IPv6 address out of 4000 possible ones, so addresses repeat and the
    // distinct count stays below the request count.
    const std::string ip = pick(5) == 0 ? fmt::format("2001:db8::{:x}", pick(4000))
                                        : fmt::format("{}.{}.{}.{}", 10 + pick(180), pick(256), pick(256), pick(256));
    std::string target = pages[pick(pages.size())];
    if (pick(3) == 0) target += fmt::format("?page={}&utm_source=news&id={}", pick(20), pick(100000));
    const int status = statuses[pick(std::size(statuses))];
    // A 304 has no body and logs 0. One in forty of the others logs "-", which a reader of the
    // size field must accept as well as a number.
    const std::string size = status == 304 ? "0" : pick(40) == 0 ? "-" : std::to_string(200 + pick(250000));
    const int sec = i / 4;
    lines.push_back(fmt::format(R"l({} - - [30/Dec/2026:{:02d}:{:02d}:{:02d} +0000] "{} {} HTTP/1.1" {} {} "{}" "{}")l",
                                ip, 8 + sec / 3600 % 10, sec / 60 % 60, sec % 60, pick(8) == 0 ? "POST" : "GET", target,
                                status, size, referrers[pick(referrers.size())], agents[pick(agents.size())]));
    // The extra byte is the newline that writeLines puts after each line.
    total += lines.back().size() + 1;
  }
  return lines;
}

// Writes the lines from index from to the end, the whole block copies times over. Repeating a
// block multiplies requests and bytes but adds no new address.
void writeLines(const std::string& path, const std::vector<std::string>& lines, std::size_t from, int copies = 1) {
  std::ofstream out(path, std::ios::binary);
  for (int c = 0; c < copies; ++c)
    for (std::size_t i = from; i < lines.size(); ++i) out << lines[i] << '\n';
}

struct GoAccessRun {
  Timing time;
  nlohmann::json report;
  std::string error;
};

GoAccessRun runGoAccess(const std::string& log, const std::string& out, int runs) {
  GoAccessRun g;
  // GoAccess picks the report format from the extension of the output name, so out has to end in
  // .json.
  const std::vector<std::string> argv = {"goaccess", log, "--log-format=COMBINED", "--no-progress", "-o", out};
  g.time = measure(1, runs, [&] {
    auto r = tarv::base::runProcess(argv, {milliseconds(120000), tarv::base::StderrMode::kMerged});
    if (r.err) g.error = r.err->text + ": " + r.output;
    return !r.err;
  });
  std::ifstream in(out);
  // Each run writes the same output file, so this reads the last run's report, outside the timing.
  // With exceptions turned off, text that is not JSON gives a discarded value instead of a throw.
  g.report = nlohmann::json::parse(in, nullptr, false);
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string plugin = argc > 1 ? argv[1] : std::string(TARV_BUILD_DIR) + "/tarv-plugin-site";
  char tmpl[] = "/tmp/tarv-bench-traffic-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl, state = dir + "/state", conf = dir + "/conf.d";
  fs::create_directories(state);
  fs::create_directories(conf);

  // The extra 256 KiB make the file longer than the tail, so the plugin has to start reading in
  // the middle of the log, as it would with a large one.
  const std::vector<std::string> lines = makeLines(kTrafficTailBytes + 256 * 1024);
  const std::string log = state + "/access.log";
  writeLines(log, lines, 0);
  // The request, both GoAccess files and the checks on parsed share this count. The file names and
  // row labels spell out 5000 and must change with it.
  const std::size_t n = 5000;
  const std::string five = dir + "/last5000.log", many = dir + "/last5000x50.log";
  // The subtraction is unsigned and needs at least n lines; the log has over 4 MiB of lines far
  // shorter than the 800 bytes that would make it fall short.
  writeLines(five, lines, lines.size() - n);
  writeLines(many, lines, lines.size() - n, 50);
  fmt::print("log: {} lines, {} bytes; the last 4 MiB hold the last {}+ lines; {} analysed\n", lines.size(),
             fs::file_size(log), n, n);

  // The plugin, one site, mode off.
  tarvsite::SpawnOptions o;
  o.pluginPath = plugin;
  o.setEnv = {"TARV_STATE_DIR=" + state, "TARV_HOST_CONF_DIR=" + conf, "TARV_NGINX_MODE=off", "TARV_LOG_LEVEL=error"};
  // Values inherited from the caller's shell are dropped, so that the run depends on the settings
  // above.
  o.unsetEnv = {"TARV_KERNEL_SOCK",    "TARV_PLUGIN_TOKEN",     "TARV_INSTALL_DIR",    "TARV_PLUGIN_DATA",
                "TARV_NGINX_TEST_CMD", "TARV_NGINX_RELOAD_CMD", "TARV_NGINX_DUMP_CMD", "TARV_SITE_CONF_DIR"};
  o.stderrPath = dir + "/plugin.stderr";
  auto link = tarvsite::startPlugin(o);
  if (!link) {
    std::fprintf(stderr, "start: %s\n", link.error().text.c_str());
    return 1;
  }
  // The site has to exist before the timed requests, which name its domain. An empty result means
  // the call itself failed, a set error that the plugin answered with one.
  auto made =
      (*link)->call("site.create", nlohmann::json{{"domain", "shop.example.com"}, {"root", dir + "/www"}}.dump());
  if (!made || made->error) {
    std::fprintf(stderr, "site.create failed\n");
    return 1;
  }
  const std::string params = nlohmann::json{{"domain", "shop.example.com"}, {"log_path", log}, {"lines", n}}.dump();
  nlohmann::json answer;
  // Parsing the answer is part of the measured time. Each run must report all n lines as parsed,
  // so a generated line the plugin cannot read stops the benchmark. The last answer is kept for
  // the comparison of counts below.
  const Timing whole = measure(5, 100, [&] {
    auto r = (*link)->call("site.traffic", params);
    if (!r || r->error) return false;
    answer = nlohmann::json::parse(r->result);
    return answer["parsed"] == n;
  });
  const Timing ping = measure(20, 500, [&] {
    auto r = (*link)->call("tarv.ping", "");
    return r && !r->error;
  });
  (*link)->closeConn();
  (void)(*link)->waitExit(seconds(10));

  std::string tail;
  // The last tail read stays in memory for the analysis, which therefore touches no file.
  const Timing read = measure(5, 100, [&] {
    auto r = tarv::features::readLogTail(log, kTrafficTailBytes);
    if (!r) return false;
    tail = std::move(*r);
    return true;
  });
  tarv::features::TrafficSummary s;
  const Timing analysis = measure(5, 200, [&] {
    s = tarv::features::analyseTrafficLines(tarv::features::lastLogLines(tail, n));
    return s.parsed == static_cast<std::int64_t>(n);
  });

  // Milliseconds to lines per second: 5000 lines in 10 ms give 500000.
  auto rate = [&](double ms, std::size_t count) { return static_cast<double>(count) / (ms / 1000.0); };
  auto row = [&](std::string_view what, const Timing& t, std::size_t count) {
    fmt::print("{:<46} {:9.3f} / {:9.3f} ms  {:>12.0f} lines/s\n", what, t.median, t.p90, rate(t.median, count));
  };
  fmt::print("\n{:<46} {:>23}  {:>20}\n", "", "median / p90", "(from the median)");
  row("site.traffic, whole request (5000 lines)", whole, n);
  // A ping handles no lines, so its count is 0 and the rate column shows 0.
  row("  tarv.ping round trip (floor)", ping, 0);
  // The rate counts the 5000 analysed lines, though the 4 MiB read hold more.
  row("  readLogTail, 4 MiB", read, n);
  row("  analysis alone: split + 5000 lines", analysis, n);

  if (!tarv::base::lookPath("goaccess")) {
    fmt::print("\ngoaccess is not installed (scripts/bench installs it): no comparison\n");
  } else {
    GoAccessRun g = runGoAccess(five, dir + "/goaccess.json", 10);
    GoAccessRun gm = runGoAccess(many, dir + "/goaccess-many.json", 3);
    if (!g.error.empty() || !gm.error.empty()) {
      fmt::print("goaccess failed: {}{}\n", g.error, gm.error);
      return 1;
    }
    row("goaccess, whole run on the same 5000 lines", g.time, n);
    row("goaccess, whole run on 50 x those lines", gm.time, 50 * n);
    // Start-up is in both medians and cancels out, leaving the time of the 49 * n additional
    // lines. With 100 ms and 1325 ms, 1225 ms over 245000 lines is 0.005 ms each, or 200000
    // lines/s. Noise can make the difference zero or negative; the rate is then printed as 0.
    const double perLine = (gm.time.median - g.time.median) / static_cast<double>(49 * n);
    fmt::print("{:<46} {:>23}  {:>12.0f} lines/s\n", "goaccess, per line without start-up", "",
               perLine > 0 ? 1000.0 / perLine : 0.0);
    fmt::print("\nanalysis alone vs goaccess on the same 5000 lines: {:.1f}x; vs goaccess without start-up: {:.1f}x\n",
               rate(analysis.median, n) / rate(g.time.median, n),
               perLine > 0 ? rate(analysis.median, n) / (1000.0 / perLine) : 0.0);

    // The two tools' counts of the same lines.
    const auto& gen = g.report["general"];
    using Ptr = nlohmann::json::json_pointer;
    // Here and in the rows below, -1 stands for a count that the report does not have.
    const std::int64_t hosts = g.report.value(Ptr("/hosts/metadata/data/total/value"), std::int64_t{-1});
    std::map<std::string, std::int64_t> classes;
    for (const auto& e : g.report.value(Ptr("/status_codes/data"), nlohmann::json::array())) {
      const std::string d = e.value("data", "");
      // Only the first character of the label is kept, so "2xx Success" becomes "2xx", the form of
      // the plugin's class names. The count is assigned, not added, so a second entry of the same
      // class would replace the first.
      if (!d.empty()) classes[d.substr(0, 1) + "xx"] = e.value(Ptr("/hits/count"), std::int64_t{0});
    }
    std::map<std::string, std::int64_t> ours;
    for (const auto& e : answer["status"]) ours[e["class"]] = e["count"];
    fmt::print("\n{:<28} {:>14} {:>14}\n", "count", "site.traffic", "goaccess");
    fmt::print("{:<28} {:>14} {:>14}\n", "requests", answer["total_requests"].get<std::int64_t>(),
               gen.value("valid_requests", -1));
    fmt::print("{:<28} {:>14} {:>14}\n", "bytes", answer["bytes_sent"].get<std::int64_t>(), gen.value("bandwidth", -1));
    fmt::print("{:<28} {:>14} {:>14}\n", "distinct addresses", answer["unique_ips"].get<std::int64_t>(), hosts);
    fmt::print("{:<28} {:>14} {:>14}\n", "unique visitors (ip+day+ua)", "-", gen.value("unique_visitors", -1));
    // The rows follow the plugin's classes; one that only GoAccess reports gets no row.
    for (const auto& [cls, count] : ours)
      fmt::print("{:<28} {:>14} {:>14}\n", "status " + cls, count, classes.contains(cls) ? classes[cls] : -1);
    // These counts come from the separately read tail and should equal the site.traffic column,
    // since both cover the same last 5000 lines.
    fmt::print("(analysis in this process over the same tail: {} requests, {} bytes, {} addresses)\n", s.parsed,
               s.bytesSent, s.uniqueIps);
  }
  std::error_code ec;
  // The error_code form does not throw, so a failed clean-up leaves the exit status at 0.
  fs::remove_all(dir, ec);
  return 0;
}
