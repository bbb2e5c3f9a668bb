// Any bytes as submitted rewrite rules: the validator either refuses with a
// coded message or gives lines that stay within the limits, validate again to
// themselves, come back unchanged through the vhost file without touching
// any other part of the site's model, and, read as nginx reads them, are the
// tokens the validator judged and name only the allowed directives.
//
// With TARV_FUZZ_NGINX set to an nginx binary, every accepted text is also
// rendered into a vhost and given to that nginx's `nginx -t` on a private
// prefix: nginx must not meet a directive it does not know, one out of its
// place or a token it did not expect.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "base/process.h"
#include "support/rules_as_read.h"
#include "vhost/customrules.h"
#include "vhost/parse.h"
#include "vhost/render.h"

using namespace tarv::vhost;

namespace {
void checkAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at %s:%d\n", __FILE__, line);
  std::abort();
}
#define check(ok) checkAt((ok), __LINE__)

SiteState baseModel() {
  SiteState m = newSiteState();
  m.domain = "example.com";
  m.root = "/var/www/example.com";
  m.port = 8080;
  m.index = {"index.html"};
  m.ssl = SslState{"/etc/ssl/a.pem", "/etc/ssl/a.key", true, 8443};
  m.php = PhpState{"8.3", "/run/php/php8.3-fpm.sock"};
  m.redirects = {{"/old", "/new", 301}};
  m.auth = AuthState{"/var/lib/tarv/a.htpasswd"};
  return m;
}

// The private nginx of TARV_FUZZ_NGINX: its prefix, made on first use.
struct PrivateNginx {
  std::string binary, prefix;
};
const PrivateNginx* privateNginx() {
  static const PrivateNginx* const kNginx = []() -> const PrivateNginx* {
    const char* bin = std::getenv("TARV_FUZZ_NGINX");
    if (!bin || !*bin) return nullptr;
    char tmpl[] = "/tmp/tarv-fuzz-nginx-XXXXXX";
    if (!::mkdtemp(tmpl)) return nullptr;
    const std::string p = tmpl;
    std::ofstream conf(p + "/nginx.conf");
    conf << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\npid " << p << "/nginx.pid;\nerror_log "
         << p << "/error.log;\nevents {\n    worker_connections 16;\n}\nhttp {\n    access_log off;\n    include " << p
         << "/site.conf;\n}\n";
    return new PrivateNginx{bin, p};
  }();
  return kNginx;
}

// nginx -t on the vhost: what it says when it meets something the validator
// cannot have let through, else "".
std::string nginxObjection(const PrivateNginx& n, const std::string& vhost) {
  std::ofstream(n.prefix + "/site.conf", std::ios::binary | std::ios::trunc) << vhost;
  auto r = tarv::base::runProcess(
      {n.binary, "-t", "-q", "-p", n.prefix, "-c", n.prefix + "/nginx.conf", "-e", n.prefix + "/error.log"});
  if (!r.err) return "";
  const std::string out = r.output + r.err->text;
  for (const char* sign : {"unknown directive", "is not allowed here", "unexpected"})
    if (out.find(sign) != std::string::npos) return out;
  return "";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = validateCustomRewrite(text);
  if (!r) {
    check(r.error().code == "E_INVALID" && !r.error().message.empty());
    return 0;
  }
  const auto& lines = *r;
  check(lines.size() <= kCustomRewriteMaxLines);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    check(lines[i].find('\n') == std::string::npos && lines[i].find('\r') == std::string::npos);
    if (i) joined.push_back('\n');
    joined += lines[i];
  }
  if (!lines.empty()) check(!lines.front().empty() && !lines.back().empty());

  auto again = validateCustomRewrite(joined);
  check(again.has_value() && *again == lines);

  // Through the file and back: the lines are the block's, and nothing else moves.
  SiteState m = baseModel();
  m.rewriteCustom = lines;
  const std::string vhost = renderVHost(m);
  const SiteState back = parseSiteState(m.domain, vhost, "/var/www/default");
  check(back == m);

  (void)hasCustomRootLocation(lines);

  if (const std::string p = tarv::testsupport::rulesAsReadProblem(lines); !p.empty()) {
    std::fprintf(stderr, "read as nginx reads it: %s\n", p.c_str());
    check(false);
  }
  if (const PrivateNginx* n = privateNginx()) {
    SiteState plain = newSiteState();
    plain.domain = "example.com";
    plain.root = "/var/www/example.com";
    plain.port = 8080;
    plain.rewriteCustom = lines;
    const std::string served = renderVHost(plain);
    if (const std::string o = nginxObjection(*n, served); !o.empty()) {
      std::fprintf(stderr, "nginx -t: %s\n%s\n", o.c_str(), served.c_str());
      check(false);
    }
  }
  return 0;
}
