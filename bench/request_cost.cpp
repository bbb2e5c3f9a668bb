// Whole-process benchmark of what a site request costs against the file
// system: the plugin is started the way the host starts it
// (tools/tarv-site/link), in mode off, over a state directory holding N
// managed, current sites whose vhosts and manifest are written directly.
//
// Per N in {0, 100, 1000, 5000}, all measured interleaved in the same rounds
// (one sample of each per round, medians over the rounds), so that the load
// of the machine falls on every column alike:
//   get, setIndex   site.get and a no-op site.setIndex (the index the site
//                   already has), second and later requests of one process;
//   first           the first site.get of a freshly started process;
//   list            site.list, later requests, without docker on the search
//                   path (with it, mode off also runs "docker ps");
//   read floor      each vhost opened (by name in its directory), read whole
//                   and closed, and compared with its expected bytes;
//   stat floor      one fstatat per vhost (by name in its directory);
//   parse           read each vhost (by its path) and parse it, and compare it
//                   with its rendering, in this process: the check without
//                   the process around it.
// Then the ratios the request cost is held to, each the median of the
// rounds' own ratios: get and setIndex against the
// stat floor, first and list against the read floor.
//
// A second phase, after those rounds: a site.setIndex that changes the
// index of one site, then the site.get that follows it ("after write"),
// against the stat floor plus the read, parse and comparison of one file
// (a parse round divided by the number of sites), measured in the same
// round ("aw/floor").
//
//   bench_request_cost [PLUGIN [SITES...]]   (SITES defaults to 0 100 1000 5000)
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "link/link.h"
#include "settings/environment.h"
#include "vhost/memo.h"
#include "vhost/model.h"
#include "vhost/parse.h"
#include "vhost/render.h"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string domainOf(int i) { return fmt::format("site{:05d}.example.com", i); }

// A mix of what sites carry: plain, TLS with forced HTTPS, a proxy, PHP with
// two redirects.
tarv::vhost::SiteState modelOf(int i) {
  tarv::vhost::SiteState m = tarv::vhost::newSiteState();
  m.domain = domainOf(i);
  m.root = "/var/www/" + m.domain;
  m.port = 80;
  m.index = {"index.html"};
  switch (i % 4) {
    case 1:
      m.ssl = tarv::vhost::SslState{"/etc/ssl/" + m.domain + ".crt", "/etc/ssl/" + m.domain + ".key", true, 443};
      break;
    case 2:
      m.proxy = tarv::vhost::ProxyState{"http://127.0.0.1:3000", true};
      break;
    case 3:
      m.php = tarv::vhost::PhpState{"8.2", "/run/php/php8.2-fpm.sock"};
      m.redirects = {{"/old", "https://" + m.domain + "/new", 301}, {"/a", "/b", 302}};
      break;
    default:
      break;
  }
  return m;
}

struct Sandbox {
  std::string dir, state, conf;
  std::vector<std::string> names, paths, contents;
  int dirFd = -1;
};

Sandbox makeSandbox(int n) {
  char tmpl[] = "/tmp/tarv-bench-request-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  Sandbox s;
  s.dir = tmpl;
  s.state = s.dir + "/state";
  s.conf = s.dir + "/conf.d";
  fs::create_directories(s.state);
  fs::create_directories(s.conf);
  nlohmann::json sites = nlohmann::json::object();
  for (int i = 0; i < n; ++i) {
    const std::string d = domainOf(i);
    const std::string name = "tarv-site-" + d + ".conf";
    const std::string p = s.conf + "/" + name;
    const std::string c = tarv::vhost::renderVHost(modelOf(i));
    std::ofstream(p, std::ios::binary) << c;
    ::chmod(p.c_str(), 0600);
    sites[d] = p;
    s.names.push_back(name);
    s.paths.push_back(p);
    s.contents.push_back(c);
  }
  std::ofstream(s.state + "/tarv-site-manifest.json") << nlohmann::json{{"version", 1}, {"sites", sites}}.dump();
  s.dirFd = ::open(s.conf.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return s;
}

// The read floor: each file opened by its name in the directory, read whole
// into a reused buffer (until a short read), closed and compared with its
// expected bytes.
bool readAndCompare(const Sandbox& s) {
  static std::vector<char> buf(1 << 16);
  for (size_t i = 0; i < s.names.size(); ++i) {
    const int fd = ::openat(s.dirFd, s.names[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t have = 0;
    for (;;) {
      const std::size_t room = buf.size() - have;
      const ssize_t n = ::read(fd, buf.data() + have, room);
      if (n < 0) {
        ::close(fd);
        return false;
      }
      have += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < room) break;
      buf.resize(buf.size() * 2);
    }
    ::close(fd);
    if (have != s.contents[i].size() || std::memcmp(buf.data(), s.contents[i].data(), have) != 0) return false;
  }
  return true;
}

// The stat floor: one fstatat per file, by its name in the directory.
bool statEach(const Sandbox& s) {
  struct stat st {};
  for (const auto& n : s.names)
    if (::fstatat(s.dirFd, n.c_str(), &st, 0) != 0) return false;
  return true;
}

// The check's own work without the process around it: read, parse, compare
// with the rendering.
bool readParseRender(const Sandbox& s) {
  const tarv::settings::Environment env = tarv::settings::readEnvironment();
  for (size_t i = 0; i < s.paths.size(); ++i) {
    auto r = tarv::base::readFile(s.paths[i]);
    if (!r) return false;
    const std::string d = domainOf(static_cast<int>(i));
    if (!tarv::vhost::rendersTo(tarv::vhost::parseSiteState(d, *r, env), *r)) return false;
  }
  return true;
}

// A plugin process started as the host starts it, over the sandbox.
std::unique_ptr<tarvsite::Link> start(const Sandbox& s, const std::string& plugin, bool docker) {
  tarvsite::SpawnOptions o;
  o.pluginPath = plugin;
  o.setEnv = {"TARV_STATE_DIR=" + s.state, "TARV_HOST_CONF_DIR=" + s.conf, "TARV_NGINX_MODE=off",
              "TARV_LOG_LEVEL=error"};
  // In mode off site.list also looks for an nginx container ("docker ps" when
  // docker is on the search path): without it only the files are measured.
  if (!docker) o.setEnv.push_back("PATH=/usr/bin:/bin");
  o.unsetEnv = {"TARV_KERNEL_SOCK",    "TARV_PLUGIN_TOKEN",     "TARV_INSTALL_DIR",    "TARV_PLUGIN_DATA",
                "TARV_NGINX_TEST_CMD", "TARV_NGINX_RELOAD_CMD", "TARV_NGINX_DUMP_CMD", "TARV_SITE_CONF_DIR"};
  o.stderrPath = s.dir + "/plugin.stderr";
  auto link = tarvsite::startPlugin(o);
  if (!link) {
    std::fprintf(stderr, "start: %s\n", link.error().text.c_str());
    std::exit(1);
  }
  return std::move(*link);
}

void stop(std::unique_ptr<tarvsite::Link>& link) {
  link->closeConn();
  (void)link->waitExit(seconds(10));
  link.reset();
}

// One request; the process ends the benchmark when it fails.
void call(tarvsite::Link& link, const char* method, const std::string& params, bool mustSucceed, bool changes = false) {
  auto r = link.call(method, params);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", method, r.error().text.c_str());
    std::exit(1);
  }
  if (!mustSucceed) return;
  if (r->error) {
    std::fprintf(stderr, "%s: %s\n", method, r->error->message.c_str());
    std::exit(1);
  }
  if (std::string(method) == "site.setIndex" && !changes && r->result.find("\"changed\":false") == std::string::npos) {
    std::fprintf(stderr, "setIndex was not a no-op: %s\n", r->result.c_str());
    std::exit(1);
  }
}

double timed(const std::function<void()>& f) {
  const auto t0 = steady_clock::now();
  f();
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string plugin = argc > 1 ? argv[1] : std::string(TARV_BUILD_DIR) + "/tarv-plugin-site";
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {0, 100, 1000, 5000};
  fmt::print("plugin: {}\nmode off, every site current; median ms per request over interleaved rounds\n\n", plugin);
  fmt::print("{:>5} | {:>8} {:>8} {:>8} {:>8} {:>8} | {:>8} {:>8} {:>8} {:>8} | {:>9} {:>9} {:>6} {:>6}\n", "sites",
             "get", "setIndex", "first", "list", "list+dk", "read", "stat", "parse", "ping", "get/stat", "idx/stat",
             "1st/rd", "lst/rd");
  fmt::print("{}\n", std::string(128, '-'));
  std::vector<std::string> afterWrite;  // the second phase's lines, printed after the table

  for (int n : sizes) {
    Sandbox s = makeSandbox(n);
    // Files younger than the racy window are read on every request: let
    // them age first, as the files of a running machine have.
    std::this_thread::sleep_for(tarv::vhost::kRacyWindow + milliseconds(100));
    const std::string target = domainOf(0);
    const std::string getParams = nlohmann::json{{"domain", target}}.dump();
    const std::string indexParams = nlohmann::json{{"domain", target}, {"files", {"index.html"}}}.dump();
    // With no site the verbs answer "E_NOTFOUND": the cost of a site request
    // with nothing to check.
    const bool sites = n > 0;
    auto warm = start(s, plugin, false);
    auto warmDocker = start(s, plugin, true);
    for (int i = 0; i < 3; ++i) {
      call(*warm, "site.get", getParams, sites);
      call(*warm, "site.setIndex", indexParams, sites);
      call(*warm, "site.list", "", true);
      call(*warmDocker, "site.list", "", true);
    }
    const int rounds = n >= 5000 ? 15 : n >= 1000 ? 41 : 101;
    std::vector<double> get, idx, first, lst, lstDocker, rd, st, parse, ping;
    for (int r = 0; r < rounds; ++r) {
      get.push_back(timed([&] { call(*warm, "site.get", getParams, sites); }));
      rd.push_back(timed([&] {
        if (!readAndCompare(s)) std::exit(1);
      }));
      idx.push_back(timed([&] { call(*warm, "site.setIndex", indexParams, sites); }));
      st.push_back(timed([&] {
        if (!statEach(s)) std::exit(1);
      }));
      lst.push_back(timed([&] { call(*warm, "site.list", "", true); }));
      auto fresh = start(s, plugin, false);
      first.push_back(timed([&] { call(*fresh, "site.get", getParams, sites); }));
      stop(fresh);
      parse.push_back(timed([&] {
        if (!readParseRender(s)) std::exit(1);
      }));
      if (r % 4 == 0) lstDocker.push_back(timed([&] { call(*warmDocker, "site.list", "", true); }));
      ping.push_back(timed([&] { call(*warm, "tarv.ping", "", true); }));
    }
    // The first request after a write: the written file is young (read
    // again whatever the memo does), every other file is as it was.
    std::vector<double> aw, awFloor;
    const int writes = n >= 5000 ? 9 : n >= 1000 ? 21 : 41;
    for (int r = 0; r < writes && sites; ++r) {
      const nlohmann::json files =
          r % 2 == 0 ? nlohmann::json{"index.htm", "index.html"} : nlohmann::json{"index.html"};
      call(*warm, "site.setIndex", nlohmann::json{{"domain", target}, {"files", files}}.dump(), true, true);
      aw.push_back(timed([&] { call(*warm, "site.get", getParams, sites); }));
      const double stat = timed([&] {
        if (!statEach(s)) std::exit(1);
      });
      const double parseAll = timed([&] {
        if (!readParseRender(s)) std::exit(1);
      });
      awFloor.push_back(stat + parseAll / n);
    }
    // Back to the index the first phase had.
    if (sites) call(*warm, "site.setIndex", indexParams, true, true);
    stop(warm);
    stop(warmDocker);
    const double mg = median(get), mi = median(idx), mf = median(first), ml = median(lst), mr = median(rd),
                 ms = median(st);
    // Each ratio is taken within a round, where the request and its floor
    // were measured one after the other, and the median of those is given:
    // a change of the machine's speed between rounds falls on both.
    auto ratio = [&](const std::vector<double>& a, const std::vector<double>& b) {
      if (n == 0) return std::string("-");
      std::vector<double> r;
      for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] > 0) r.push_back(a[i] / b[i]);
      return r.empty() ? std::string("-") : fmt::format("{:.2f}", median(r));
    };
    fmt::print(
        "{:>5} | {:8.3f} {:8.3f} {:8.3f} {:8.3f} {:8.3f} | {:8.3f} {:8.3f} {:8.3f} {:8.3f} | {:>9} {:>9} {:>6} {:>6}\n",
        n, mg, mi, mf, ml, median(lstDocker), mr, ms, median(parse), median(ping), ratio(get, st), ratio(idx, st),
        ratio(first, rd), ratio(lst, rd));
    std::fflush(stdout);
    if (sites)
      afterWrite.push_back(
          fmt::format("{:>5} | {:12.3f} {:12.3f} | {:>8}", n, median(aw), median(awFloor), ratio(aw, awFloor)));
    ::close(s.dirFd);
    std::error_code ec;
    fs::remove_all(s.dir, ec);
  }
  fmt::print("\nthe site.get after a site.setIndex that changed one file, median ms\n");
  fmt::print("{:>5} | {:>12} {:>12} | {:>8}\n{}\n", "sites", "after write", "stat+1 file", "aw/floor",
             std::string(45, '-'));
  for (const auto& line : afterWrite) fmt::print("{}\n", line);
  return 0;
}
