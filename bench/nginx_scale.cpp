// What nginx itself pays for the plugin's vhosts: "nginx -t" on a private
// nginx with N rendered vhosts (N = 0, 100, 1000, 3000), in two layouts:
//
//   conf.d    the vhosts lie in the directory that their fixed WAF include
//             line ("include /etc/nginx/conf.d/tarv-waf-*.inc;") reads, as on
//             a real machine: every server block's glob lists the whole
//             directory, so the test grows with the square of the sites;
//   elsewhere the same vhosts in another directory, the glob reading an
//             empty one.
//
// As root with a private mount namespace, the private directories are
// bind-mounted over /etc/nginx/conf.d inside this process's own namespace
// (the machine's directory is never touched) and the vhosts are byte for byte
// what the plugin writes. Otherwise the include line of each copy names the
// private directory instead (the printed method says which).
//
//   bench_nginx_scale [SIZES...]
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "vhost/model.h"
#include "vhost/render.h"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWafDir = "/etc/nginx/conf.d";
constexpr std::string_view kWafLine = "include /etc/nginx/conf.d/tarv-waf-*.inc;";

std::string domainOf(int i) { return fmt::format("site{:05d}.example.com", i); }

// The mix of bench_request_cost: plain, TLS with forced HTTPS (one shared
// self-signed certificate), a proxy, PHP with two redirects.
tarv::vhost::SiteState modelOf(int i, const std::string& cert, const std::string& key) {
  tarv::vhost::SiteState m = tarv::vhost::newSiteState();
  m.domain = domainOf(i);
  m.root = "/var/www/" + m.domain;
  m.port = 80;
  m.index = {"index.html"};
  switch (i % 4) {
    case 1:
      if (!cert.empty()) m.ssl = tarv::vhost::SslState{cert, key, true, 443};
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

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// This process in its own mount namespace, with /etc/nginx/conf.d present:
// then bindOver can lay any directory over it for the nginx children.
bool privateNamespace() {
  if (::geteuid() != 0) return false;
  struct stat st {};
  if (::stat(std::string(kWafDir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool bound = false;
void bindOver(const std::string& dir) {
  if (bound) (void)::umount2(std::string(kWafDir).c_str(), MNT_DETACH);
  bound = ::mount(dir.c_str(), std::string(kWafDir).c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (!bound) {
    std::perror("mount --bind");
    std::exit(1);
  }
}

struct Layout {
  std::string vhostDir;  // where the vhosts lie (nginx.conf includes its *.conf)
  std::string globDir;   // what the WAF glob reads
  std::string conf;      // nginx.conf
};

std::string nginxBinary() {
  auto p = tarv::base::lookPath("nginx");
  return p ? *p : std::string("/usr/sbin/nginx");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {0, 100, 1000, 3000};

  char tmpl[] = "/tmp/tarv-bench-nginx-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string work = tmpl;
  const std::string nginx = nginxBinary();
  const bool ns = privateNamespace();

  // One self-signed certificate for every TLS site (none without openssl).
  std::string cert = work + "/cert.pem", key = work + "/key.pem";
  auto gen = tarv::base::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                     cert, "-days", "2", "-subj", "/CN=bench.example.com"},
                                    {milliseconds(60000), tarv::base::StderrMode::kMerged});
  if (gen.err) cert.clear(), key.clear();

  fmt::print("nginx: {}\nmethod: {}\nTLS sites: {}\n", nginx,
             ns ? "private mount namespace, vhosts byte for byte as written"
                : "include line of each copy pointed at the private directory (no private mount namespace here)",
             cert.empty() ? "none (openssl failed)" : "one shared self-signed certificate");
  fmt::print("median wall time of \"nginx -t\" in seconds over the runs, both layouts interleaved\n\n");
  fmt::print("{:>6} | {:>7} | {:>10} | {:>10} | {:>7}\n", "sites", "blocks", "conf.d", "elsewhere", "ratio");
  fmt::print("{}\n", std::string(6 + 4 * 13, '-'));

  for (int n : sizes) {
    const std::string base = work + "/n" + std::to_string(n);
    Layout in{base + "/conf.d", base + "/conf.d", base + "/in.conf"};
    Layout out{base + "/sites", base + "/empty", base + "/out.conf"};
    fs::create_directories(base + "/logs");
    for (const Layout* l : {&in, &out}) fs::create_directories(l->vhostDir), fs::create_directories(l->globDir);
    int blocks = 0;
    for (int i = 0; i < n; ++i) {
      const std::string text = tarv::vhost::renderVHost(modelOf(i, cert, key));
      for (std::size_t at = 0; (at = text.find("server {\n", at)) != std::string::npos; ++at) ++blocks;
      const std::string name = "/tarv-site-" + domainOf(i) + ".conf";
      for (const Layout* l : {&in, &out}) {
        const std::string own = fmt::format("include {}/tarv-waf-*.inc;", l->globDir);
        writeText(l->vhostDir + name, ns ? text : replaceAll(text, kWafLine, own));
      }
    }
    for (const Layout* l : {&in, &out}) {
      std::string conf;
      if (::geteuid() == 0) conf += "user root;\n";
      conf += fmt::format(
          "worker_processes 1;\n"
          "pid {b}/nginx.pid;\n"
          "error_log {b}/logs/error.log;\n"
          "events {{ worker_connections 256; }}\n"
          "http {{\n"
          "    access_log off;\n"
          "    server_names_hash_max_size 16384;\n"
          "    server_names_hash_bucket_size 128;\n"
          "    client_body_temp_path {b}/temp-body;\n"
          "    proxy_temp_path {b}/temp-proxy;\n"
          "    fastcgi_temp_path {b}/temp-fastcgi;\n"
          "    uwsgi_temp_path {b}/temp-uwsgi;\n"
          "    scgi_temp_path {b}/temp-scgi;\n"
          "    include {d}/*.conf;\n"
          "}}\n",
          fmt::arg("b", base), fmt::arg("d", l->vhostDir));
      writeText(l->conf, conf);
    }

    auto run = [&](const Layout& l) {
      if (ns) bindOver(l.globDir);
      const auto t0 = steady_clock::now();
      auto r = tarv::base::runProcess({nginx, "-e", base + "/logs/error.log", "-p", base, "-c", l.conf, "-t"},
                                      {milliseconds(600000), tarv::base::StderrMode::kMerged});
      const double s = duration<double>(steady_clock::now() - t0).count();
      if (r.err) {
        std::fprintf(stderr, "nginx -t failed at %d sites: %s\n%s\n", n, r.err->text.c_str(), r.output.c_str());
        std::exit(1);
      }
      return s;
    };
    const int runs = n >= 3000 ? 3 : n >= 1000 ? 5 : 9;
    std::vector<double> tin, tout;
    for (int i = 0; i < runs; ++i) {
      tin.push_back(run(in));
      tout.push_back(run(out));
    }
    const double a = median(tin), b = median(tout);
    fmt::print("{:>6} | {:>7} | {:>10.3f} | {:>10.3f} | {:>6.1f}x\n", n, blocks, a, b, b > 0 ? a / b : 0);
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  if (bound) (void)::umount2(std::string(kWafDir).c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
