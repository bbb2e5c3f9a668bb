// A host that grows to thousands of sites, as a real one does: the plugin in
// host mode against a private, running nginx whose vhosts lie in the
// directory their WAF include line reads (/etc/nginx/conf.d, laid over by a
// private directory in this process's own mount namespace; the machine's
// directory is never touched). At each size one site.setIndex (a real change)
// and one site.create run through a fresh plugin process, with the state
// directory kept from size to size, so that the time limit of each nginx
// command is what the host learnt at the smaller sizes.
//
// Per size the table gives how long generating the new sites took (and at
// the first size how long nginx took to start), and for each request: its
// wall time, the nginx commands it ran with their time (measured by a wrapper
// around nginx), the plugin's share (the rest), the time limit of the test in
// force before it and whether it succeeded. A request that fails is made
// once more, as a user would retry it.
//
// Needs root (the mount namespace); runs one size after the other, growing:
//   nice -n 10 bench_big_host [PLUGIN [SIZES...]]   (SIZES: 1000 5000 8000 10000)
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "link/link.h"
#include "nginx/command.h"
#include "nginx/timelimit.h"
#include "support/nginx_conf.h"
#include "support/ports.h"
#include "vhost/memo.h"
#include "vhost/model.h"
#include "vhost/render.h"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr const char* kWafDir = "/etc/nginx/conf.d";

std::string domainOf(int i) { return fmt::format("site{:05d}.example.com", i); }

// The mix of bench_request_cost: plain, TLS with forced HTTPS (one shared
// self-signed certificate), a proxy, PHP with two redirects; every site on
// the same two free ports.
tarv::vhost::SiteState modelOf(int i, int port, int tlsPort, const std::string& cert, const std::string& key) {
  tarv::vhost::SiteState m = tarv::vhost::newSiteState();
  m.domain = domainOf(i);
  m.root = "/var/www/" + m.domain;
  m.port = port;
  m.index = {"index.html"};
  switch (i % 4) {
    case 1:
      m.ssl = tarv::vhost::SslState{cert, key, true, tlsPort};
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

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_big_host: %s\n", what.c_str());
  std::exit(1);
}

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) die("cannot write " + path);
  ::chmod(path.c_str(), mode);
}

// This process in its own mount namespace with the private directory laid
// over /etc/nginx/conf.d: nginx and the plugin, started from here, see it.
bool privateConfD(const std::string& dir) {
  if (::geteuid() != 0) return false;
  struct stat st {};
  if (::stat(kWafDir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount(dir.c_str(), kWafDir, nullptr, MS_BIND, nullptr) == 0;
}

double secondsSince(steady_clock::time_point t0) { return duration<double>(steady_clock::now() - t0).count(); }

// One nginx run as the wrapper logged it: a "start" line, then an "end"
// line with its wall time and status unless it was killed first.
struct NginxRun {
  std::string op;
  double seconds = 0;
  int status = 0;
  bool killed = true;
};

std::vector<NginxRun> takeRuns(const std::string& log) {
  std::vector<NginxRun> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string what, op, id;
    long long start = 0, end = 0;
    int status = 0;
    f >> what >> id >> op >> start >> end >> status;
    if (what == "start") {
      out.push_back(NginxRun{op + "#" + id});
      continue;
    }
    for (NginxRun& r : out) {
      if (r.op != op + "#" + id) continue;
      r.seconds = static_cast<double>(end - start) / 1e9;
      r.status = status;
      r.killed = false;
    }
  }
  for (NginxRun& r : out) r.op.resize(r.op.find('#'));
  std::ofstream(log, std::ios::trunc).flush();
  return out;
}

// The limit the next "nginx -t" gets, from what the state directory holds.
std::string testLimit(const std::string& state) {
  const std::string file = state + "/nginx-test-time.json";
  auto text = tarv::base::readFile(file);
  std::string command, confDir;
  if (text) {
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object()) command = j.value("command", ""), confDir = j.value("conf_dir", "");
  }
  auto l =
      tarv::nginx::commandTimes(state, tarv::nginx::kActionTest, command, confDir).limit(tarv::nginx::kCommandTimeout);
  return tarv::base::formatDuration(l.limit);
}

struct Host {
  std::string work, state, conf, prefix, nginxConf, wrapper, wrapperLog, cert, key;
  int port = 0, tlsPort = 0;
  std::string plugin;
};

std::unique_ptr<tarvsite::Link> startPlugin(const Host& h) {
  tarvsite::SpawnOptions o;
  o.pluginPath = h.plugin;
  const std::string cmd = h.wrapper + " -p " + h.prefix + " -c " + h.nginxConf;
  o.setEnv = {"TARV_STATE_DIR=" + h.state,  "TARV_HOST_CONF_DIR=" + h.conf, "TARV_NGINX_MODE=host",
              "TARV_NGINX_TEST_CMD=" + cmd, "TARV_NGINX_RELOAD_CMD=" + cmd, "TARV_NGINX_DUMP_CMD=" + cmd,
              "TARV_LOG_LEVEL=error"};
  o.unsetEnv = {"TARV_KERNEL_SOCK", "TARV_PLUGIN_TOKEN", "TARV_INSTALL_DIR", "TARV_PLUGIN_DATA", "TARV_SITE_CONF_DIR"};
  o.stderrPath = h.work + "/plugin.stderr";
  auto link = tarvsite::startPlugin(o);
  if (!link) die("start: " + link.error().text);
  return std::move(*link);
}

pid_t nginxPid(const Host& h) {
  auto t = tarv::base::readFile(h.prefix + "/nginx.pid");
  return t ? static_cast<pid_t>(std::atoi(t->c_str())) : 0;
}

void stopNginx(const Host& h) {
  const pid_t pid = nginxPid(h);
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 600 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(milliseconds(100));
}

// One request: its wall time, the nginx runs it made, the outcome; whether it succeeded.
bool measure(const Host& h, tarvsite::Link& link, const char* label, const char* method, const std::string& params) {
  const std::string limit = testLimit(h.state);
  (void)takeRuns(h.wrapperLog);
  const auto t0 = steady_clock::now();
  auto r = link.call(method, params, minutes(30));
  const double wall = secondsSince(t0);
  if (!r) die(std::string(method) + ": " + r.error().text);
  double inNginx = 0;
  bool killed = false;
  std::string runs;
  for (const NginxRun& n : takeRuns(h.wrapperLog)) {
    inNginx += n.seconds;
    killed = killed || n.killed;
    if (!runs.empty()) runs += ", ";
    runs += n.op;
    runs += n.killed ? std::string(" killed") : fmt::format(" {:.2f}s{}", n.seconds, n.status ? " (failed)" : "");
  }
  std::string outcome = "ok";
  if (r->error) {
    outcome = "FAILED: " + r->error->message.substr(0, 240) + "...";
  } else if (r->result.find("\"reloaded\":true") == std::string::npos) {
    outcome = "no reload: " + r->result.substr(0, 240);
  }
  // A killed run's time is not known apart from the plugin's.
  const std::string share = killed ? std::string("-") : fmt::format("{:.3f}s", wall - inNginx);
  fmt::print("    {:<9} {:8.2f}s   limit {:>6}   nginx {:8.2f}s [{}]   plugin {:>7}   {}\n", label, wall, limit,
             inNginx, runs, share, outcome);
  std::fflush(stdout);
  return !r->error;
}

// A request, and once more (as a user would) when it failed.
void measureWithRetry(const Host& h, tarvsite::Link& link, const char* label, const char* method,
                      const std::string& params) {
  if (!measure(h, link, label, method, params)) (void)measure(h, link, "  retry", method, params);
}

}  // namespace

int main(int argc, char** argv) {
  Host h;
  h.plugin = argc > 1 ? argv[1] : std::string(TARV_BUILD_DIR) + "/tarv-plugin-site";
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 5000, 8000, 10000};

  char tmpl[] = "/tmp/tarv-bench-bighost-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  h.work = tmpl;
  h.state = h.work + "/state";
  h.conf = h.work + "/conf.d";
  h.prefix = h.work + "/nginx";
  for (const auto& d : {h.state, h.conf, h.work + "/www"}) fs::create_directories(d);
  if (!privateConfD(h.conf)) {
    fmt::print("bench_big_host: needs root and a private mount namespace over {}; skipped\n", kWafDir);
    fs::remove_all(h.work);
    return 0;
  }
  h.port = tarv::testsupport::freePort();
  h.tlsPort = tarv::testsupport::freePort();
  h.nginxConf =
      tarv::testsupport::writePrivateNginxConf(tarv::testsupport::NginxConf{h.prefix, h.conf, "tarv-site-*.conf"});
  // Room for thousands of server names.
  {
    std::string text = tarv::testsupport::privateNginxConfText({h.prefix, h.conf, "tarv-site-*.conf"});
    const std::string http = "http {\n";
    text.insert(text.find(http) + http.size(),
                "    server_names_hash_max_size 65536;\n    server_names_hash_bucket_size 128;\n");
    writeText(h.nginxConf, text);
  }
  const std::string nginx = tarv::testsupport::nginxBinary();
  h.wrapperLog = h.work + "/nginx-runs.log";
  h.wrapper = h.work + "/timed-nginx";
  writeText(h.wrapper,
            fmt::format("#!/bin/sh\n"
                        "for a; do op=$a; done\n"
                        "s=$(date +%s%N)\necho \"start $$ $op $s\" >> {1}\n{0} \"$@\"\nrc=$?\n"
                        "echo \"end $$ $op $s $(date +%s%N) $rc\" >> {1}\nexit $rc\n",
                        nginx, h.wrapperLog),
            0755);
  h.cert = h.work + "/cert.pem";
  h.key = h.work + "/key.pem";
  auto gen = tarv::base::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", h.key,
                                     "-out", h.cert, "-days", "2", "-subj", "/CN=bench.example.com"},
                                    {milliseconds(60000), tarv::base::StderrMode::kMerged});
  if (gen.err) die("openssl: " + gen.output);

  fmt::print("plugin: {}\nnginx: {} (private prefix {}, vhosts in {} laid over {})\n", h.plugin, nginx, h.prefix,
             h.conf, kWafDir);
  fmt::print("sites: plain, TLS, proxy, PHP in turn; the host grows from size to size, state kept\n\n");

  nlohmann::json sites = nlohmann::json::object();
  int have = 0, round = 0;
  for (int n : sizes) {
    const auto g0 = steady_clock::now();
    for (; have < n; ++have) {
      const std::string d = domainOf(have);
      const std::string p = h.conf + "/tarv-site-" + d + ".conf";
      writeText(p, tarv::vhost::renderVHost(modelOf(have, h.port, h.tlsPort, h.cert, h.key)), 0600);
      sites[d] = p;
    }
    // The sites created by earlier rounds stay in the manifest they were written to.
    auto old = tarv::base::readFile(h.state + "/tarv-site-manifest.json");
    if (old) {
      auto j = nlohmann::json::parse(*old, nullptr, false);
      if (j.is_object() && j["sites"].is_object())
        for (auto& [d, p] : j["sites"].items()) sites[d] = p;
    }
    writeText(h.state + "/tarv-site-manifest.json", nlohmann::json{{"version", 1}, {"sites", sites}}.dump(), 0600);
    const double generated = secondsSince(g0);

    // nginx is started once, at the first size; at the later ones the new
    // sites appear under the running nginx, which loads them at the first
    // reload, as on a host whose sites were added while it ran.
    std::string startup = "nginx running";
    if (round == 0) {
      const auto s0 = steady_clock::now();
      auto started = tarv::base::runProcess({nginx, "-p", h.prefix, "-c", h.nginxConf},
                                            {minutes(30), tarv::base::StderrMode::kMerged});
      if (started.err) die("nginx start: " + started.err->text + "\n" + started.output);
      startup = fmt::format("nginx started in {:.2f}s", secondsSince(s0));
    }
    // Files younger than the racy window are read on every request.
    std::this_thread::sleep_for(tarv::vhost::kRacyWindow + milliseconds(100));

    fmt::print("{:>6} sites: generated in {:.2f}s, {}\n", n, generated, startup);
    std::fflush(stdout);
    auto link = startPlugin(h);
    const nlohmann::json index =
        round % 2 == 0 ? nlohmann::json{"index.htm", "index.html"} : nlohmann::json{"index.html"};
    measureWithRetry(h, *link, "setIndex", "site.setIndex",
                     nlohmann::json{{"domain", domainOf(0)}, {"files", index}}.dump());
    const std::string fresh = fmt::format("new{}.example.com", n);
    fs::create_directories(h.work + "/www/" + fresh);
    measureWithRetry(h, *link, "create", "site.create",
                     nlohmann::json{{"domain", fresh}, {"root", h.work + "/www/" + fresh}, {"port", h.port}}.dump());
    link->closeConn();
    (void)link->waitExit(seconds(10));
    ++round;
  }
  stopNginx(h);
  (void)::umount2(kWafDir, MNT_DETACH);
  std::error_code ec;
  fs::remove_all(h.work, ec);
  return 0;
}
