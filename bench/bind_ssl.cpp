// Whole-process benchmark of site.bindSSL on a real nginx with 100 managed
// sites: the plugin is started the way the host starts it, against a private
// nginx (own prefix, loopback ports) whose conf.d holds the 100 vhosts. Each
// request flips force_https on one site, so every request writes, tests and
// reloads. In the same run, interleaved with the requests, `nginx -t` and
// `nginx -s reload` are timed alone on the same configuration: what is left
// of the request is the plugin's own share.
//
//   bench_bind_ssl [PLUGIN]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "link/link.h"
#include "support/nginx_conf.h"
#include "support/temp_dir.h"
#include "vhost/model.h"
#include "vhost/render.h"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Sets up a private nginx host from generated vhosts, a manifest and one shared certificate, then
// drives a plugin process over the link and prints medians. The order in main matters: the vhosts
// must be on disk before nginx starts and loads them, and nginx must be running before anything
// can reload it. Each round takes five timings in turn: a binding that changes, the same binding
// repeated, two bare writes, a config test and a reload. When a round fails, rc is set and the
// rounds end, but the plugin is still closed, nginx stopped and the directory removed.
constexpr int kSites = 100;
constexpr int kRuns = 40;

// Takes v by value, so sorting leaves the caller's samples in their order. For an even count the
// result is the upper of the two middle values: 40 samples give v[20], the 21st smallest. An empty
// vector gives 0 instead of reading out of range.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string domainOf(int i) { return fmt::format("site{:03d}.example.com", i); }

// A loopback port nobody holds right now (bound to 0 and released), other than avoid.
int freePort(int avoid) {
  for (int tries = 0; tries < 20; ++tries) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // The zeroed sin_port asks the kernel to choose, so getsockname has to follow bind to learn
    // the choice. The port comes back in network byte order, hence ntohs.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    if (port != avoid) return port;
  }
  return 0;
}

// Turns a process result into a yes or no. A set err prints the label, the error text and the
// captured output; the caller decides whether to stop.
bool ok(const tarv::base::ProcessResult& r, const char* what) {
  if (!r.err) return true;
  std::fprintf(stderr, "%s: %s\n%s\n", what, r.err->text.c_str(), r.output.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string plugin = argc > 1 ? argv[1] : std::string(TARV_BUILD_DIR) + "/tarv-plugin-site";
  auto nginxBin = tarv::base::lookPath("nginx");
  // An ordinary user's PATH often lacks /usr/sbin, so a failed lookup still tries the usual place.
  // The access check below settles whether it can be run, and a machine without nginx exits with
  // 0, as a skip and not a failure.
  const std::string ngxPath = nginxBin ? *nginxBin : "/usr/sbin/nginx";
  if (::access(ngxPath.c_str(), X_OK) != 0) {
    fmt::print("nginx is not installed: skipped\n");
    return 0;
  }
  const std::string dir = tarv::testsupport::makeTempDir("tarv-bench-bindssl");
  if (dir.empty()) return 1;
  ::chmod(dir.c_str(), 0755);
  const std::string state = dir + "/state", conf = dir + "/conf.d", prefix = dir + "/nginx", www = dir + "/www";
  for (const auto& d : {state, conf, prefix + "/logs", prefix + "/temp", www}) fs::create_directories(d);
  const int httpPort = freePort(0), ctlPort = freePort(httpPort);
  // This draw only avoids httpPort, so the loop below repeats it until the port also differs from
  // the control port.
  int tlsPort = freePort(httpPort);
  while (tlsPort == ctlPort) tlsPort = freePort(httpPort);

  // One self-signed certificate for every TLS site.
  const std::string cert = dir + "/tls.crt", key = dir + "/tls.key";
  if (!ok(tarv::base::runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                  "/CN=site000.example.com", "-keyout", key, "-out", cert}),
          "openssl"))
    return 1;

  // 100 sites on one port: a quarter with TLS, a quarter with a template and
  // PHP, a quarter with hand-written rules.
  nlohmann::json sites = nlohmann::json::object();
  // The remainder of i picks the kind: site 4 is plain, site 5 has TLS, site 6 the template with
  // PHP, site 7 its own rules. Site 0, the one the requests change, is plain, so the first binding
  // adds TLS to it.
  for (int i = 0; i < kSites; ++i) {
    tarv::vhost::SiteState m = tarv::vhost::newSiteState();
    m.domain = domainOf(i);
    m.root = www;
    m.port = httpPort;
    m.index = {"index.html"};
    if (i % 4 == 1 && i != 0) m.ssl = tarv::vhost::SslState{cert, key, true, tlsPort};
    if (i % 4 == 2) {
      m.rewrite = "wordpress";
      m.php = tarv::vhost::PhpState{"8.2", "/run/php/php8.2-fpm.sock"};
    }
    if (i % 4 == 3) m.rewriteCustom = {"location = /old {", "    return 410;", "}"};
    const std::string p = conf + "/tarv-site-" + m.domain + ".conf";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before nginx reads it.
    std::ofstream(p, std::ios::binary) << tarv::vhost::renderVHost(m);
    ::chmod(p.c_str(), 0600);
    sites[m.domain] = p;
  }
  std::ofstream(state + "/tarv-site-manifest.json") << nlohmann::json{{"version", 1}, {"sites", sites}}.dump();

  tarv::testsupport::writePrivateNginxConf({.prefix = prefix, .confDir = conf, .controlPort = ctlPort});
  const std::vector<std::string> ngx = {ngxPath, "-p", prefix, "-c", prefix + "/nginx.conf"};
  // Copies the base command and appends flags, so each timed run addresses the same prefix and
  // configuration as the running nginx.
  auto with = [&](std::vector<std::string> flags) {
    std::vector<std::string> a = ngx;
    a.insert(a.end(), flags.begin(), flags.end());
    return a;
  };
  if (!ok(tarv::base::runProcess(ngx), "nginx start")) return 1;  // daemonises
  // Holds no -t or -s, because the same line is given below for testing, reloading and dumping
  // alike.
  const std::string cmdLine = fmt::format("{} -p {} -c {}/nginx.conf", ngxPath, prefix, prefix);

  tarvsite::SpawnOptions o;
  o.pluginPath = plugin;
  o.setEnv = {"TARV_STATE_DIR=" + state,
              "TARV_HOST_CONF_DIR=" + conf,
              "TARV_NGINX_MODE=host",
              "TARV_NGINX_TEST_CMD=" + cmdLine,
              "TARV_NGINX_RELOAD_CMD=" + cmdLine,
              "TARV_NGINX_DUMP_CMD=" + cmdLine,
              "TARV_LOG_LEVEL=error"};
  // Drops these variables from the plugin's environment, so that values set in the calling shell
  // do not alter the run.
  o.unsetEnv = {"TARV_KERNEL_SOCK", "TARV_PLUGIN_TOKEN", "TARV_INSTALL_DIR", "TARV_PLUGIN_DATA", "TARV_SITE_CONF_DIR"};
  o.stderrPath = dir + "/plugin.stderr";
  auto link = tarvsite::startPlugin(o);
  int rc = 0;
  if (!link) {
    std::fprintf(stderr, "start: %s\n", link.error().text.c_str());
    rc = 1;
  } else {
    std::vector<double> req, test, reload, same, writes;
    bool force = false;
    // Three warm-up rounds come on top of kRuns, 43 in all. The rc test ends the loop after a
    // round in which nginx -t or the reload failed.
    for (int i = 0; i < kRuns + 3 && rc == 0; ++i) {
      const std::string params = nlohmann::json{
          {"domain", domainOf(0)},
          {"cert_path", cert},
          {"key_path", key},
          {"tls_port", tlsPort},
          {"force_https", force}}.dump();
      // Flipped after params is built, so this round sends the old value and the next one the
      // opposite. Without the flip, later requests would find nothing to change and would not
      // reload.
      force = !force;
      auto t0 = steady_clock::now();
      auto r = (*link)->call("site.bindSSL", params);
      const double dReq = duration<double, std::milli>(steady_clock::now() - t0).count();
      // The order of the tests matters: r is checked before it is dereferenced. An answer without
      // a reload also counts as a failure, since its time would not be comparable.
      if (!r || r->error || r->result.find("\"reloaded\":true") == std::string::npos) {
        std::fprintf(stderr, "bindSSL: %s\n", r ? (r->error ? r->error->message.c_str() : r->result.c_str()) : "link");
        rc = 1;
        break;
      }
      // The same binding again renders the same bytes: nothing is written or run.
      t0 = steady_clock::now();
      r = (*link)->call("site.bindSSL", params);
      const double dSame = duration<double, std::milli>(steady_clock::now() - t0).count();
      if (!r || r->error || r->result.find("\"changed\":false") == std::string::npos) {
        std::fprintf(stderr, "bindSSL again: %s\n",
                     r ? (r->error ? r->error->message.c_str() : r->result.c_str()) : "link");
        rc = 1;
        break;
      }
      // What the request writes: the backup and the vhost, each atomically
      // and flushed to stable storage.
      const std::string vhost = *tarv::base::readFile(conf + "/tarv-site-" + domainOf(0) + ".conf");
      // Both files go into the scratch directory itself and not conf.d, so the configuration timed
      // next is the one the request left behind.
      t0 = steady_clock::now();
      (void)tarv::base::atomicWrite(dir + "/write-a", vhost);
      (void)tarv::base::atomicWrite(dir + "/write-b", vhost);
      const double dWrites = duration<double, std::milli>(steady_clock::now() - t0).count();
      t0 = steady_clock::now();
      if (!ok(tarv::base::runProcess(with({"-t"})), "nginx -t")) rc = 1;
      const double dTest = duration<double, std::milli>(steady_clock::now() - t0).count();
      t0 = steady_clock::now();
      if (!ok(tarv::base::runProcess(with({"-s", "reload"})), "nginx -s reload")) rc = 1;
      const double dReload = duration<double, std::milli>(steady_clock::now() - t0).count();
      // Rounds 0 to 2 are dropped from all five series together, so each series covers the same
      // rounds.
      if (i >= 3) {
        req.push_back(dReq);
        test.push_back(dTest);
        reload.push_back(dReload);
        same.push_back(dSame);
        writes.push_back(dWrites);
      }
    }
    if (rc == 0) {
      // The plugin's share is what remains of the median request after subtracting the other two
      // medians. With a request of 50 ms, a test of 20 and a reload of 5 it is 25 ms, or 50%. The
      // plugin's file writes are part of that share, which is why they are also timed alone.
      const double mr = median(req), mt = median(test), ml = median(reload);
      fmt::print("site.bindSSL with {} managed sites on a real nginx ({}), median of {} requests, ms:\n", kSites,
                 ngxPath, kRuns);
      fmt::print(
          "  request {:8.2f} | nginx -t alone {:8.2f} | reload alone {:8.2f} | plugin's share {:6.2f} ({:.1f}%)\n", mr,
          mt, ml, mr - mt - ml, 100.0 * (mr - mt - ml) / mr);
      fmt::print("  the same binding again (unchanged: nothing written, nginx not run) {:8.2f}\n", median(same));
      fmt::print("  two flushed atomic writes of the vhost alone (backup + vhost) {:8.2f}\n", median(writes));
    }
    (*link)->closeConn();
    (void)(*link)->waitExit(seconds(10));
  }
  // Stop the private nginx by its pid.
  auto pid = tarv::base::readFile(prefix + "/nginx.pid");
  if (pid) {
    const pid_t p = static_cast<pid_t>(std::atoi(pid->c_str()));
    // atoi gives 0 for text that is no number, and kill with 0 would signal this process's own
    // group; 1 is init and negative values address groups.
    if (p > 1) {
      ::kill(p, SIGTERM);
      // Signal 0 only probes whether the process exists. The wait lasts at most 100 times 50 ms,
      // or 5 seconds, so that nginx can finish before its directory is removed.
      for (int i = 0; i < 100 && ::kill(p, 0) == 0; ++i) ::usleep(50000);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
