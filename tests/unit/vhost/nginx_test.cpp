// A real nginx accepts every rendered variant: each model is rendered into the
// conf.d of a private nginx (own prefix, own nginx.conf, own logs and temp
// paths) and checked with `nginx -t`. Nothing is started or bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "support/nginx_conf.h"
#include "support/ports.h"
#include "testdata.h"
#include "vhost/customrules.h"
#include "vhost/render.h"

namespace tarv::vhost {
namespace {

namespace fs = std::filesystem;

// Replaces the whole file at p. The stream is binary, so the bytes land exactly as given, and it
// closes when out leaves scope, before nginx gets to read the file.
void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Gives each test a temporary prefix of its own with conf.d, logs, a certificate and two port
// numbers. A test builds models with site() and tls(), which point into that prefix, renders them
// and hands the text to configTest().
class PrivateNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = testsupport::nginxBinary();
    // This has to come before anything is created: a skip in SetUp also skips the test body, and
    // dir_ is still empty, so TearDown has nothing to remove.
    if (::access(nginx_.c_str(), X_OK) != 0)
      GTEST_SKIP()
          << "nginx is not installed (scripts/install-deps installs nginx-light); skipping the real configuration test";
    // mkdtemp writes the chosen suffix over the X's in place, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/tarv-vhost-nginx-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Set as soon as the directory exists, so that TearDown removes it even when one of the later
    // assertions ends the setup early.
    dir_ = tmpl;
    fs::create_directories(dir_ / "conf.d");
    fs::create_directories(dir_ / "logs");
    // nginx loads the certificate and key while it tests a configuration, so the TLS models need a
    // real matching pair. -nodes leaves the key without a passphrase, which nginx would otherwise
    // have to ask for.
    auto cert = base::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                  "/CN=localhost", "-keyout", (dir_ / "site.key").string(), "-out",
                                  (dir_ / "site.crt").string()});
    ASSERT_FALSE(cert.err) << cert.err->text << "\n" << cert.output;
    writeFile(dir_ / "site.htpasswd", "admin:$apr1$abcdefgh$0123456789abcdefghijkl\n");
    httpPort_ = testsupport::freePort();
    tlsPort_ = testsupport::freePort();
    ASSERT_GT(httpPort_, 0);
    // A TLS port of 0 would not fail by itself: it renders as 443, which is what the
    // tls-default-port case covers.
    ASSERT_GT(tlsPort_, 0);
    testsupport::writePrivateNginxConf({.prefix = dir_.string(), .confDir = (dir_ / "conf.d").string()});
  }
  void TearDown() override {
    if (!dir_.empty()) {
      // The error_code overload keeps a failed removal from throwing out of the teardown.
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // Writes the vhosts (file name -> text) alone into conf.d and runs nginx -t.
  std::string configTest(const std::vector<std::pair<std::string, std::string>>& vhosts) {
    // Leftovers of the previous call would be tested along with the new files, since both corpus
    // loops call this once per model on the same prefix.
    for (const auto& e : fs::directory_iterator(dir_ / "conf.d")) fs::remove(e.path());
    for (const auto& [name, text] : vhosts) writeFile(dir_ / "conf.d" / name, text);
    const std::string d = dir_.string();
    // The prefix, configuration and error log are all given explicitly, so nginx does not fall
    // back to the system's own paths. -q leaves out messages that are not errors.
    auto r = base::runProcess({nginx_, "-t", "-q", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/logs/error.log"});
    // An empty string means accepted, so callers compare with "" and a failure prints nginx's own
    // message.
    if (!r.err) return "";
    return r.err->text + "\n" + r.output;
  }

  // The www directory is not created by SetUp; nginx does not require a root to exist when it
  // tests a configuration.
  SiteState site(std::string domain) const {
    SiteState m = newSiteState();
    m.domain = std::move(domain);
    m.root = (dir_ / "www" / m.domain).string();
    m.port = httpPort_;
    m.index = {"index.html", "index.php"};
    return m;
  }
  // The port is passed on as it is, so a case can hand over 0 or 8443 and leave the range handling
  // to the renderer.
  SslState tls(bool force, int port) const {
    return SslState{(dir_ / "site.crt").string(), (dir_ / "site.key").string(), force, port};
  }

  std::string nginx_;
  fs::path dir_;
  int httpPort_ = 0;
  int tlsPort_ = 0;
};

TEST_F(PrivateNginx, AcceptsEveryRenderedVariant) {
  struct Tc {
    std::string name;
    SiteState model;
  };
  std::vector<Tc> cases;
  // The case name becomes the first label of the domain and with it part of the root and the file
  // name: "tls" gives tls.example.com and tarv-site-tls.example.com.conf. Names must therefore be
  // unique, or one file would overwrite another in the final run over all sites.
  const auto add = [&](std::string name, auto change) {
    SiteState m = site(name + ".example.com");
    change(m);
    cases.push_back({name, m});
  };
  const auto php = PhpState{"8.3", "/run/php/php8.3-fpm.sock"};
  add("plain", [](SiteState&) {});
  add("noindex", [](SiteState& m) { m.index.clear(); });
  for (const auto& t : rewriteTemplates())
    add(std::string("tpl-") + std::string(t.name), [&](SiteState& m) {
      m.rewrite = std::string(t.name);
      // The other templates are tested with a PHP block beside them, so that nginx sees both texts
      // in one file.
      if (t.name != "none" && t.name != "nextjs") m.php = php;
    });
  add("tls", [&](SiteState& m) { m.ssl = tls(false, tlsPort_); });
  add("tls-forced", [&](SiteState& m) { m.ssl = tls(true, tlsPort_); });
  add("tls-forced-8443", [&](SiteState& m) { m.ssl = tls(true, 8443); });
  add("tls-default-port", [&](SiteState& m) { m.ssl = tls(false, 0); });
  add("proxy", [](SiteState& m) { m.proxy = ProxyState{"http://127.0.0.1:3000", false}; });
  // Rendering drops the template when a proxy is set, so wordpress brings no second root location
  // here.
  add("proxy-ws-over-template", [](SiteState& m) {
    m.proxy = ProxyState{"http://127.0.0.1:3001", true};
    m.rewrite = "wordpress";
  });
  add("php-no-version", [](SiteState& m) { m.php = PhpState{"", "/run/php/php-fpm.sock"}; });
  add("redirects", [](SiteState& m) {
    m.redirects = {{"/old", "/new", 301}, {"/x/y.html", "https://b.example.com/y?a=1&b=%20", 302}, {"/t", "/u", 308}};
  });
  add("auth", [&](SiteState& m) { m.auth = AuthState{(dir_ / "site.htpasswd").string()}; });
  add("custom-no-root", [](SiteState& m) {
    m.rewriteCustom = {"location /api {", "    try_files $uri /index.php?$query_string;", "}", "return 301 /x;"};
  });
  // nginx treats "^~ /" and "/" as the same location, so this is accepted only if the rendered
  // file has no further root location beside the custom one.
  add("custom-root", [](SiteState& m) {
    m.rewriteCustom = {"location ^~ / {", "    if (!-e $request_filename) {",
                       "        rewrite ^/(.*)$ /index.php?s=$1 last;", "    }", "}"};
  });
  add("custom-with-proxy", [](SiteState& m) {
    m.rewriteCustom = {"location = /health {", "    return 404;", "}"};
    m.proxy = ProxyState{"http://127.0.0.1:3002", true};
  });
  // Everything but the proxy, which would displace the template.
  add("everything", [&](SiteState& m) {
    m.ssl = tls(true, tlsPort_);
    m.rewrite = "thinkphp";
    m.php = php;
    m.auth = AuthState{(dir_ / "site.htpasswd").string()};
    m.rewriteCustom = {"# legacy", "location ~* ^/old/(.*)$ {", "    rewrite ^/old/(.*)$ /new/$1 permanent;", "}"};
    m.redirects = {{"/a", "/b", 307}};
  });

  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "tarv-site-" + c.model.domain + ".conf";
    const std::string text = renderVHost(c.model);
    EXPECT_EQ(configTest({{file, text}}), "") << text;
    all.emplace_back(file, text);
  }
  // All sites side by side, as in a real conf.d.
  EXPECT_EQ(configTest(all), "");
}

// The accepted rule corpus, each file as the custom rules of its own site.
TEST_F(PrivateNginx, AcceptsTheValidatedRuleCorpus) {
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& [name, text] : testing::acceptedRuleFiles()) {
    SCOPED_TRACE(name);
    auto lines = validateCustomRewrite(text);
    // Must stop the test, since *lines below is only valid when the validator accepted the text.
    ASSERT_TRUE(lines) << lines.error().message;
    SiteState m = site(fs::path(name).stem().string() + ".rules.example.com");
    m.rewriteCustom = *lines;
    m.php = PhpState{"8.3", "/run/php/php8.3-fpm.sock"};
    const std::string vhost = renderVHost(m);
    EXPECT_EQ(configTest({{"tarv-site-" + m.domain + ".conf", vhost}}), "") << vhost;
    all.emplace_back("tarv-site-" + m.domain + ".conf", vhost);
  }
  EXPECT_EQ(configTest(all), "");
}

// The check is real: a vhost nginx refuses is reported.
TEST_F(PrivateNginx, ReportsARefusedConfiguration) {
  SiteState m = site("broken.example.com");
  // The hand-written root and the one of the wordpress template both reach the file, as neither
  // suppresses the other, and nginx refuses the second.
  m.rewriteCustom = {"location / {", "}"};
  m.rewrite = "wordpress";  // two root locations
  const std::string out = configTest({{"tarv-site-broken.conf", renderVHost(m)}});
  EXPECT_NE(out.find("duplicate location"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarv::vhost
