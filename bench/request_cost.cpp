// Whole-process benchmark of what the migration check costs every site verb:
// the plugin is started the way the host starts it (tools/tarv-site/link), in
// mode off, over a state directory holding N managed, current sites whose
// vhosts and manifest are written directly. Every site request builds its
// store afresh, and the store's construction reads, parses and renders every
// managed vhost, so the per-request time grows with N.
//
// Reports, per N in {0, 100, 1000, 5000}: site.get and a no-op site.setIndex
// (the index it already has); site.list at 1000 (also without docker on the
// search path, which spares the container look-up); tarv.ping as the round-trip
// floor; and the file floor measured in this process on the same files: open,
// read and compare each file with its expected bytes, and the same plus the
// parse and render the check does.
//
//   bench_request_cost [PLUGIN]
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "link/link.h"
#include "vhost/model.h"
#include "vhost/parse.h"
#include "vhost/render.h"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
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
  std::vector<std::string> paths, contents;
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
    const std::string p = s.conf + "/tarv-site-" + d + ".conf";
    const std::string c = tarv::vhost::renderVHost(modelOf(i));
    std::ofstream(p, std::ios::binary) << c;
    ::chmod(p.c_str(), 0600);
    sites[d] = p;
    s.paths.push_back(p);
    s.contents.push_back(c);
  }
  std::ofstream(s.state + "/tarv-site-manifest.json") << nlohmann::json{{"version", 1}, {"sites", sites}}.dump();
  return s;
}

struct Timing {
  double median = 0, p90 = 0;
};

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

// The floor: each file opened, read and compared with its expected bytes.
bool readAndCompare(const Sandbox& s) {
  std::string buf;
  for (size_t i = 0; i < s.paths.size(); ++i) {
    auto r = tarv::base::readFile(s.paths[i]);
    if (!r || *r != s.contents[i]) return false;
  }
  return true;
}

// The check's own work without the process around it: read, parse, render, compare.
bool readParseRender(const Sandbox& s) {
  for (size_t i = 0; i < s.paths.size(); ++i) {
    auto r = tarv::base::readFile(s.paths[i]);
    if (!r) return false;
    const std::string d = domainOf(static_cast<int>(i));
    if (tarv::vhost::renderVHost(tarv::vhost::parseSiteState(d, *r)) != *r) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string plugin = argc > 1 ? argv[1] : std::string(TARV_BUILD_DIR) + "/tarv-plugin-site";
  fmt::print("plugin: {}\nmode off, every site current; times per request in ms (median / p90)\n\n", plugin);
  fmt::print("{:>6} | {:>17} | {:>17} | {:>17} | {:>17} | {:>17} | {:>17}\n", "sites", "site.get", "setIndex no-op",
             "site.list", "tarv.ping", "read+compare", "read+parse+render");
  fmt::print("{}\n", std::string(6 + 6 * 20, '-'));

  for (int n : {0, 100, 1000, 5000}) {
    Sandbox s = makeSandbox(n);
    tarvsite::SpawnOptions o;
    o.pluginPath = plugin;
    o.setEnv = {"TARV_STATE_DIR=" + s.state, "TARV_HOST_CONF_DIR=" + s.conf, "TARV_NGINX_MODE=off",
                "TARV_LOG_LEVEL=error"};
    o.unsetEnv = {"TARV_KERNEL_SOCK",    "TARV_PLUGIN_TOKEN",     "TARV_INSTALL_DIR",    "TARV_PLUGIN_DATA",
                  "TARV_NGINX_TEST_CMD", "TARV_NGINX_RELOAD_CMD", "TARV_NGINX_DUMP_CMD", "TARV_SITE_CONF_DIR"};
    o.stderrPath = s.dir + "/plugin.stderr";
    auto link = tarvsite::startPlugin(o);
    if (!link) {
      std::fprintf(stderr, "start: %s\n", link.error().text.c_str());
      return 1;
    }
    const int runs = n >= 5000 ? 20 : n >= 1000 ? 60 : 200;
    const int warm = 3;
    // With no site the verbs answer "E_NOTFOUND": the cost of a site request
    // with nothing to check.
    const std::string target = domainOf(0);
    const std::string getParams = nlohmann::json{{"domain", target}}.dump();
    const std::string indexParams = nlohmann::json{{"domain", target}, {"files", {"index.html"}}}.dump();
    auto call = [&](const char* method, const std::string& params, bool mustSucceed) {
      return [&, method, mustSucceed] {
        auto r = (*link)->call(method, params);
        if (!r) return false;
        if (mustSucceed && r->error) {
          std::fprintf(stderr, "%s: %s\n", method, r->error->message.c_str());
          return false;
        }
        if (mustSucceed && std::string(method) == "site.setIndex" &&
            r->result.find("\"changed\":false") == std::string::npos) {
          std::fprintf(stderr, "setIndex was not a no-op: %s\n", r->result.c_str());
          return false;
        }
        return true;
      };
    };
    const Timing get = measure(warm, runs, call("site.get", getParams, n > 0));
    const Timing idx = measure(warm, runs, call("site.setIndex", indexParams, n > 0));
    Timing lst, lstNoDocker;
    if (n == 1000) {
      lst = measure(warm, runs, call("site.list", "", true));
      // In mode off the list also looks for an nginx container ("docker ps"
      // when docker is on the search path): the same list without docker.
      tarvsite::SpawnOptions bare = o;
      bare.setEnv.push_back("PATH=/usr/bin:/bin");
      auto other = tarvsite::startPlugin(bare);
      if (!other) return 1;
      lstNoDocker = measure(warm, runs, [&] {
        auto r = (*other)->call("site.list", "");
        return r && !r->error;
      });
      (*other)->closeConn();
      (void)(*other)->waitExit(seconds(10));
    }
    const Timing ping = measure(50, 2000, call("tarv.ping", "", true));
    const Timing floor = measure(warm, runs, [&] { return readAndCompare(s); });
    const Timing work = measure(warm, runs, [&] { return readParseRender(s); });
    const std::string dash = "-";
    auto cell = [](const Timing& t) { return fmt::format("{:7.3f} / {:7.3f}", t.median, t.p90); };
    fmt::print("{:>6} | {:>17} | {:>17} | {:>17} | {:>17} | {:>17} | {:>17}\n", n, cell(get), cell(idx),
               n == 1000 ? cell(lst) : dash, cell(ping), cell(floor), cell(work));
    if (n == 1000) fmt::print("{:>6} | site.list without docker on the search path: {}\n", "", cell(lstNoDocker));
    (*link)->closeConn();
    (void)(*link)->waitExit(seconds(10));
    std::error_code ec;
    fs::remove_all(s.dir, ec);
  }
  return 0;
}
