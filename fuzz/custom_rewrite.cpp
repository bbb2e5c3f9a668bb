// Any bytes as submitted rewrite rules: the validator either refuses with a
// coded message or gives lines that stay within the limits, validate again to
// themselves, and come back unchanged through the vhost file without touching
// any other part of the site's model.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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
  const SiteState back = parseSiteState(m.domain, renderVHost(m), "/var/www/default");
  check(back == m);

  (void)hasCustomRootLocation(lines);
  return 0;
}
