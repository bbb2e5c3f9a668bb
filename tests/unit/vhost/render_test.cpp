// The renderer against golden files: each file lists, line by line, the exact
// text a model must render to.
#include "vhost/render.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tarv::vhost {
namespace {

// Returns an empty string when the file cannot be opened, which is why both users assert that the
// text is not empty before they compare. Binary mode keeps the line ends as they are stored.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TARV_SOURCE_DIR) + "/tests/fixtures/vhost/render/" + name + ".conf", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whatever is not passed in stays as newSiteState sets it, so each case below shows only what
// makes it differ.
SiteState site(std::string domain, std::string root, int port, std::vector<std::string> index) {
  SiteState m = newSiteState();
  m.domain = std::move(domain);
  m.root = std::move(root);
  m.port = port;
  m.index = std::move(index);
  return m;
}

struct GoldenCase {
  // Also the base name of the golden file, so the two have to be renamed together.
  std::string name;
  SiteState model;
};

// Shared by the golden comparison and the rendersTo test. A new case needs a non-empty fixture of
// the same name, and its text must differ from that of its neighbours in the list, because
// rendersTo is tried against the next case's file as well.
std::vector<GoldenCase> goldenCases() {
  std::vector<GoldenCase> cs;
  cs.push_back({"worked-example", site("example.com", "/var/www/example.com", 80, {"index.html"})});
  {
    auto m = site("a.example.com", "/srv/a", 8080, {"index.html", "index.php"});
    m.rewriteCustom = {"location /api {", "    try_files $uri /index.php;", "}"};
    m.auth = AuthState{"/var/lib/tarv/tarv-site-a.example.com.htpasswd"};
    m.php = PhpState{"8.3", "/run/php/php8.3-fpm.sock"};
    m.redirects = {{"/old", "/new", 301}, {"/x", "https://b.example.com/y", 302}};
    cs.push_back({"plain-full", m});
  }
  // The ports go in unchecked: 0 and 70000 are out of range and render as 443, so the first two
  // cases below cover both sides of the range.
  const auto sslSite = [](bool force, int tls, int port) {
    auto m = site("b.example.com", "/var/www/b.example.com", port, {"index.html"});
    m.ssl = SslState{"/etc/ssl/b.crt", "/etc/ssl/b.key", force, tls};
    return m;
  };
  cs.push_back({"ssl-not-forced", sslSite(false, 0, 80)});
  cs.push_back({"ssl-forced-443", sslSite(true, 70000, 80)});
  cs.push_back({"ssl-forced-8443", sslSite(true, 8443, 8080)});
  {
    auto m = site("c.example.com", "/var/www/c.example.com", 80, {"index.html"});
    m.rewrite = "wordpress";
    // The proxy takes the place of the template, so the golden text carries the proxy alone.
    m.proxy = ProxyState{"http://127.0.0.1:3000", false};
    cs.push_back({"proxy-over-template", m});
  }
  {
    auto m = site("c.example.com", "/var/www/c.example.com", 80, {"index.html"});
    m.proxy = ProxyState{"http://app.internal:8080", true};
    // The hand-written lines claim the root location and so does the proxy; nginx allows only one,
    // and the golden file fixes the outcome.
    m.rewriteCustom = {"location ^~ / {", "    return 403;", "}"};
    cs.push_back({"proxy-ws", m});
  }
  {
    auto m = site("d.example.com", "/var/www/d", 80, {"index.php"});
    m.rewrite = "wordpress";
    // The renderer does not derive a version from the socket name, although the parser does. Such
    // a model therefore renders differently after one trip through the parser.
    m.php = PhpState{"", "/run/php/php8.2-fpm.sock"};
    cs.push_back({"rewrite-wordpress", m});
  }
  // Apart from the laravel root in public the three models are equal, so the other differences
  // between their golden files come from the template and its name.
  for (auto [name, root] :
       {std::pair{"laravel", "/var/www/d/public"}, {"thinkphp", "/var/www/d"}, {"discuz", "/var/www/d"}}) {
    auto m = site("d.example.com", root, 80, {"index.php"});
    m.rewrite = name;
    cs.push_back({std::string("rewrite-") + name, m});
  }
  {
    auto m = site("d.example.com", "/var/www/d", 80, {"index.html"});
    m.rewrite = "nextjs";  // a template wins over hand-written lines that take "/"
    m.rewriteCustom = {"location / {", "    try_files $uri /index.html;", "}"};
    cs.push_back({"rewrite-nextjs", m});
  }
  {
    auto m = site("d.example.com", "/var/www/d", 80, {"index.html"});
    // Not a known template: the parser reads the rendered name back as "none".
    m.rewrite = "joomla";
    cs.push_back({"rewrite-unknown", m});
  }
  {
    auto m = site("e.example.com", "/var/www/e", 80, {"index.html"});
    // Covers a comment line, nested braces, a blank line and a directive after the location, all
    // in one set of lines that takes the root.
    m.rewriteCustom = {"# front controller",
                       "location ^~ / {",
                       "    if (!-e $request_filename) {",
                       "        rewrite ^/(.*)$ /index.php?s=$1 last;",
                       "    }",
                       "}",
                       "",
                       "return 410;"};
    cs.push_back({"custom-takes-root", m});
  }
  {
    auto m = site("e.example.com", "/var/www/e", 80, {"index.html"});
    // To nginx an exact match on / is a different location from the prefix /, so the two can stand
    // side by side in a server.
    m.rewriteCustom = {"location = / {", "    return 302 /home;", "}"};
    cs.push_back({"custom-exact-root", m});
  }
  {
    auto m = site("f.example.com", "/var/www/f", 80, {});
    // An auth without a file renders like no auth at all, and the empty index list above is the
    // other value this case leaves out.
    m.auth = AuthState{""};
    m.php = PhpState{"", "/run/php/fpm.sock"};
    cs.push_back({"bare", m});
  }
  return cs;
}

TEST(RenderVHost, MatchesGoldenFiles) {
  for (const auto& c : goldenCases()) {
    SCOPED_TRACE(c.name);
    const std::string want = readFixture(c.name);
    ASSERT_FALSE(want.empty());
    const std::string got = renderVHost(c.model);
    EXPECT_EQ(got, want);
    // A second rendering of the same model catches output that depends on anything but the model.
    EXPECT_EQ(renderVHost(c.model), got) << "rendering is not deterministic";
  }
}

// rendersTo answers renderVHost(m) == text: true for each golden file and its
// model, false for any text that differs anywhere, by one byte or by length.
TEST(RendersTo, AgreesWithTheRenderingOnEveryNearMiss) {
  const auto cases = goldenCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const SiteState& m = cases[i].model;
    const std::string want = readFixture(cases[i].name);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(rendersTo(m, want));
    std::vector<std::pair<std::string, std::string>> misses = {
        {"empty", ""},
        {"last byte cut", want.substr(0, want.size() - 1)},
        {"one more line feed", want + "\n"},
        {"cut after the first line", want.substr(0, want.find('\n') + 1)},
        {"another model's file", readFixture(cases[(i + 1) % cases.size()].name)},
    };
    // The first and last bytes, two in the middle and the one before the last. A text of 300 bytes
    // gives 0, 100, 150, 298 and 299. The fixture must have at least two bytes, or size() - 2
    // would wrap around.
    for (std::size_t at : {std::size_t{0}, want.size() / 3, want.size() / 2, want.size() - 2, want.size() - 1}) {
      std::string t = want;
      // Choosing y where the byte is already x makes sure that the text changes.
      t[at] = t[at] == 'x' ? 'y' : 'x';
      misses.emplace_back("byte " + std::to_string(at) + " changed", t);
    }
    for (const auto& [what, text] : misses) {
      EXPECT_FALSE(rendersTo(m, text)) << what;
      EXPECT_NE(renderVHost(m), text) << what;  // the near miss really differs
    }
  }
}

TEST(RenderVHost, WorkedExampleIsTwelveLines) {
  const std::string got = renderVHost(site("example.com", "/var/www/example.com", 80, {"index.html"}));
  // The text ends in a line feed, so counting line feeds counts lines.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 12);
  EXPECT_TRUE(got.ends_with("}\n"));
  EXPECT_EQ(got.find("\n\n"), std::string::npos);
}

// The listen lines of the TLS combinations, the part of the file that decides
// which port serves what.
TEST(RenderVHost, ListenLinesFollowTheTLSBinding) {
  struct Tc {
    std::string name;
    std::optional<SslState> ssl;
    std::vector<std::string> want;  // every line containing "listen" or "return 301", in order
  };
  // A port out of range falls back to 443, and 443 is left out of the redirect address because it
  // is the default for https; 8443 has to be written there. The plain port keeps its listen line
  // in each case, and only the forced ones add a redirect.
  const std::vector<Tc> cases = {
      {"no tls", std::nullopt, {"    listen 80;"}},
      {"tls port 0", SslState{"/c", "/k", false, 0}, {"    listen 80;", "    listen 443 ssl;"}},
      {"tls port 70000 forced",
       SslState{"/c", "/k", true, 70000},
       {"    listen 80;", "    return 301 https://$host$request_uri;", "    listen 443 ssl;"}},
      {"tls port 8443 forced",
       SslState{"/c", "/k", true, 8443},
       {"    listen 80;", "    return 301 https://$host:8443$request_uri;", "    listen 8443 ssl;"}},
      {"tls port 8443 not forced", SslState{"/c", "/k", false, 8443}, {"    listen 80;", "    listen 8443 ssl;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = site("g.example.com", "/var/www/g", 80, {"index.html"});
    m.ssl = c.ssl;
    const std::string text = renderVHost(m);
    std::vector<std::string> got;
    std::istringstream in(text);
    // The model has no redirect rules, so a "return 301" line can only come from forced HTTPS.
    // Collecting in file order checks the sequence of the lines as well.
    for (std::string l; std::getline(in, l);)
      if (l.find("listen") != std::string::npos || l.find("return 301") != std::string::npos) got.push_back(l);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tarv::vhost
