// TLS binding, rewrite templates and hand-written rules through the built
// plugin against a private real nginx: what nginx serves after each verb;
// failures nginx will not give on demand come from a fake nginx that hands
// every other call to the real one.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/texts.h"
#include "support/tls.h"

using namespace tarv::e2e;

namespace {

using Keys = std::vector<std::string>;

// The store without its backups, which every written edit leaves behind.
Tree withoutBackups(Tree t) { return without(std::move(t), ".conf.bak."); }
// Polls until a GET answers with the status and its headers or body hold the text.
bool waitAnswer(int port, const std::string& host, const std::string& path, int status, const std::string& text) {
  auto want = [&](const HttpReply& r) {
    return r.status == status && (r.headers + "\r\n\r\n" + r.body).find(text) != std::string::npos;
  };
  return want(pollGet(port, host, path, want));
}

class SiteTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ngx.start()) << ngx.errorLog();
    fake.set({}, FakeRule{.delegate = ngx.commandLine()});
    sb.setEnv(fakeNginxEnv(fake));
    sb.setEnv("TARV_SITE_PHP_FPM_SOCKET", "/run/php/php8.2-fpm.sock");
    port = freePort();
    tlsPort = freePort();
    ASSERT_GT(port, 0);
    ASSERT_GT(tlsPort, 0);
    ASSERT_NE(port, tlsPort);
    makeDirs(sb.path("tls"));
    auto c = makeSelfSigned(sb.path("tls"), "a", d);
    ASSERT_TRUE(c) << c.error().text;
    cert = *c;
    auto p = startPlugin(sb);
    ASSERT_TRUE(p) << p.error().text;
    plugin = std::move(*p);
    root = sb.makeSiteRoot(d, {{"index.html", "hello\n"}, {"page.html", "page\n"}});
    Answer a = plugin->call("site.create", {{"domain", d}, {"root", root}, {"port", port}});
    ASSERT_TRUE(a.ok) << a.str();
    ASSERT_TRUE(waitServed(port, d, "/", 200, "hello\n")) << ngx.errorLog();
  }

  Answer bind(Json extra = Json::object()) {
    Json p = {{"domain", d}, {"cert_path", cert.certPath}, {"key_path", cert.keyPath}};
    p.update(extra);
    return plugin->call("site.bindSSL", p);
  }
  // Real nginx for every call, except the rules given.
  void failing(const std::vector<FakeRule>& rules) { fake.set(rules, FakeRule{.delegate = ngx.commandLine()}); }

  const std::string d = "a.test";
  PluginSandbox sb{"tls"};
  PrivateNginx ngx{sb.path("nginx"), sb.confDir()};
  FakeCommand fake{sb.binDir() + "/nginx"};
  std::unique_ptr<Plugin> plugin;
  CertPair cert;
  std::string root;
  int port = 0;
  int tlsPort = 0;
};

}  // namespace

TEST_F(SiteTLS, ServesTheBoundCertificateAndRedirectsPlainHTTP) {
  Answer a = bind({{"tls_port", tlsPort}});
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_EQ(a.keys(), (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded",
                            "backup_path", "ssl_bound", "force_https", "cert_path", "key_path", "tls_port"}));
  EXPECT_EQ(a.result["test_passed"], true);
  EXPECT_EQ(a.result["reloaded"], true);
  EXPECT_EQ(a.result["tls_port"], tlsPort);
  ASSERT_TRUE(waitServedTLS(tlsPort, d, "/", cert.certPath, 200, "hello\n")) << ngx.errorLog();
  auto fp = certFingerprint(cert.certPath);
  ASSERT_TRUE(fp);
  auto r = httpsGet(tlsPort, d, "/page.html", cert.certPath);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->peerFingerprint, *fp);
  EXPECT_EQ(r->body, "page\n");
  // Another certificate as the only trusted root: the handshake is refused.
  auto other = makeSelfSigned(sb.path("tls"), "other", d);
  ASSERT_TRUE(other);
  EXPECT_FALSE(httpsGet(tlsPort, d, "/", other->certPath));

  // The plain port answers with the redirect once the new configuration
  // serves it (the answer looked at is the first one of the new configuration).
  const HttpReply h = pollGet(port, d, "/dir/page.html?x=1&y=2", [](const HttpReply& x) { return x.status == 301; });
  EXPECT_EQ(h.status, 301) << h.headers;
  EXPECT_EQ(location(h), "https://a.test:" + std::to_string(tlsPort) + "/dir/page.html?x=1&y=2") << h.headers;

  // force_https false: both serve; the port of the binding stays.
  a = bind({{"force_https", false}});
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_EQ(a.result["tls_port"], tlsPort);
  EXPECT_EQ(a.result["force_https"], false);
  EXPECT_TRUE(waitServed(port, d, "/page.html", 200, "page\n")) << ngx.errorLog();
  EXPECT_TRUE(waitServedTLS(tlsPort, d, "/page.html", cert.certPath, 200, "page\n"));

  a = bind();  // re-binding without tls_port keeps it, redirect again
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_EQ(a.result["tls_port"], tlsPort);
  EXPECT_TRUE(waitServed(port, d, "/", 301));

  Answer u = plugin->call("site.unbindSSL", {{"domain", d}});
  ASSERT_TRUE(u.ok) << u.str();
  EXPECT_EQ(u.keys(), (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded",
                            "backup_path", "ssl_bound"}));
  EXPECT_EQ(u.result["ssl_bound"], false);
  EXPECT_TRUE(waitServed(port, d, "/", 200, "hello\n"));
  EXPECT_TRUE(waitNotListening(tlsPort));
}

TEST_F(SiteTLS, ACertificateNginxCannotLoadIsUndoneByteForByte) {
  auto other = makeSelfSigned(sb.path("tls"), "b", d);
  ASSERT_TRUE(other);
  const std::string notAKey = sb.path("tls/not-a-key.pem");
  writeText(notAKey, "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n", 0600);
  const Tree before = storeTree(sb);
  struct Case {
    std::string why, certPath, keyPath, nginxSays;
  };
  const std::vector<Case> cases = {
      {"key of another certificate", cert.certPath, other->keyPath, "key values mismatch"},
      {"a certificate as the key", cert.certPath, cert.certPath, "PEM"},
      {"garbage key", cert.certPath, notAKey, "PEM"},
      {"a key as the certificate", cert.keyPath, cert.keyPath, "PEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Answer a = plugin->call("site.bindSSL",
                            {{"domain", d}, {"cert_path", c.certPath}, {"key_path", c.keyPath}, {"tls_port", tlsPort}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.code, "E_INVALID");
    EXPECT_TRUE(a.message.starts_with(text::kTestFailedEdit)) << a.message;
    EXPECT_NE(a.message.find(c.nginxSays), std::string::npos) << a.message;
    EXPECT_EQ(diffTrees(withoutBackups(before), withoutBackups(storeTree(sb))), "");
  }
  EXPECT_TRUE(waitServed(port, d, "/", 200, "hello\n"));
}

TEST_F(SiteTLS, EveryTemplateAloneAndWithTheOtherFeatures) {
  const auto ok = [&](const std::string& method, const Json& params) {
    Answer a = plugin->call(method, params);
    EXPECT_TRUE(a.ok) << method << " " << params.dump() << ": " << a.str();
    if (a.ok && a.result["changed"] == true) {
      EXPECT_EQ(a.result["test_passed"], true) << method << " " << params.dump();
    }
    return a;
  };
  for (const std::string t : {"none", "wordpress", "laravel", "thinkphp", "discuz", "nextjs"}) {
    SCOPED_TRACE(t);
    Answer a = ok("site.setRewrite", {{"domain", d}, {"template", t}});
    if (t == "nextjs") {
      // An unknown path falls back to /index.html.
      EXPECT_TRUE(waitServed(port, d, "/no/such/page", 200, "hello\n")) << ngx.errorLog();
    }
    if (t == "wordpress") {
      EXPECT_EQ(a.result["php_auto_enabled"], true);
      EXPECT_EQ(a.result["php_version"], "8.2");
    }
    ok("site.bindSSL",
       {{"domain", d}, {"cert_path", cert.certPath}, {"key_path", cert.keyPath}, {"tls_port", tlsPort}});
    EXPECT_TRUE(waitServedTLS(tlsPort, d, "/page.html", cert.certPath, 200, "page\n")) << ngx.errorLog();
    ok("site.rewrite.set",
       {{"domain", d},
        {"text", "location /gone {\n    return 410;\n}\nlocation = /moved {\n    return 301 /page.html;\n}"}});
    ok("site.setIndex", {{"domain", d}, {"files", {"page.html", "index.php"}}});
    EXPECT_TRUE(waitServedTLS(tlsPort, d, "/gone", cert.certPath, 410));
    ok("site.unbindSSL", {{"domain", d}});
    ok("site.rewrite.remove", {{"domain", d}});
    ok("site.setIndex", {{"domain", d}, {"files", {"index.html"}}});
  }
  // A template next to hand-written rules that take "/": nginx refuses two
  // root locations and the edit is undone.
  ok("site.setRewrite", {{"domain", d}, {"template", "none"}});
  ok("site.rewrite.set", {{"domain", d}, {"text", "location / {\n    try_files $uri /page.html;\n}"}});
  EXPECT_TRUE(waitServed(port, d, "/missing", 200, "page\n"));
  const Tree before = storeTree(sb);
  Answer a = plugin->call("site.setRewrite", {{"domain", d}, {"template", "nextjs"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.code, "E_INVALID");
  EXPECT_TRUE(a.message.starts_with(text::kTestFailedEdit)) << a.message;
  EXPECT_NE(a.message.find("duplicate location \"/\""), std::string::npos) << a.message;
  EXPECT_EQ(diffTrees(withoutBackups(before), withoutBackups(storeTree(sb))), "");
  // The other order is refused by the rules' verb itself.
  ok("site.rewrite.remove", {{"domain", d}});
  ok("site.setRewrite", {{"domain", d}, {"template", "thinkphp"}});
  a = plugin->call("site.rewrite.set", {{"domain", d}, {"text", "location ^~ / {\n    return 404;\n}"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.code, "E_INVALID");
  EXPECT_EQ(a.message,
            "自定义伪静态已含 location /，与模板 thinkphp 的 location / 冲突：请先 site.setRewrite template=none");
}

TEST_F(SiteTLS, HandWrittenRulesAreProvenByRequests) {
  struct Case {
    std::string text, path;
    int status;
    std::string expect;  // a Location suffix for redirects, else the body
  };
  const std::vector<Case> cases = {
      {"location = /old {\n    return 410;\n}", "/old", 410, ""},
      {"location /legacy {\n    rewrite ^/legacy/(.*)$ /page.html?from=$1 permanent;\n}", "/legacy/x", 301,
       "/page.html?from=x"},
      {"location /blog {\n    return 302 https://b.test/blog;\n}", "/blog/1", 302, "https://b.test/blog"},
      {"location /app {\n    try_files $uri /index.html;\n}", "/app/route", 200, "hello\n"},
      {"location /app {\n    try_files $uri =403;\n}", "/app/route", 403, ""},
      {"location ~* ^/shop/(.*)$ {\n    if (!-e $request_filename) {\n        rewrite ^/shop/(.*)$ /page.html last;\n"
       "    }\n}",
       "/shop/thing", 200, "page\n"},
  };
  const std::string plain = readText(sb.vhostPath(d));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Answer a = plugin->call("site.rewrite.set", {{"domain", d}, {"text", c.text}});
    ASSERT_TRUE(a.ok) << a.str();
    EXPECT_EQ(a.keys(), (Keys{"nginx_mode", "domain", "changed", "applied", "test_passed", "reloaded", "backup_path",
                              "vhost_path", "lines", "bytes", "root_location", "proxy_cleared"}));
    EXPECT_EQ(a.result["bytes"], c.text.size());
    const std::string want = c.status / 100 == 3 ? c.expect + "\r\n" : "\r\n\r\n" + c.expect;
    EXPECT_TRUE(waitAnswer(port, d, c.path, c.status, want)) << ngx.errorLog();
    Answer g = plugin->call("site.rewrite.get", {{"domain", d}});
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.keys(),
              (Keys{"domain", "vhost_path", "text", "lines", "bytes", "present", "enabled", "root_location"}));
    EXPECT_EQ(g.result["text"], c.text);
  }
  Answer rm = plugin->call("site.rewrite.remove", {{"domain", d}});
  ASSERT_TRUE(rm.ok) << rm.str();
  EXPECT_EQ(rm.result["removed"], true);
  EXPECT_EQ(readText(sb.vhostPath(d)), plain);
  EXPECT_TRUE(waitServed(port, d, "/shop/thing", 404));
}

TEST_F(SiteTLS, LoadCheckRollsBackWhenTheDumpLacksTheRules) {
  failing({FakeRule{.match = "*-T", .stdoutText = "# configuration file nginx.conf:\nhttp {\n}\n"}});
  fake.clearCalls();
  const Tree before = storeTree(sb);
  Answer a = plugin->call("site.rewrite.set", {{"domain", d}, {"text", "location = /old {\n    return 410;\n}"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.code, "E_CONFLICT");
  EXPECT_EQ(a.message,
            "nginx -T 未包含伪静态受管块标记 # >>> tarv-site:rewrite-custom >>>：配置已写入但未被加载（检查 conf.d "
            "是否被 include、站点是否停用），已回滚");
  EXPECT_EQ(diffTrees(withoutBackups(before), withoutBackups(storeTree(sb))), "");
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].ends_with("-t"));
  EXPECT_TRUE(calls[1].ends_with("-T"));
  EXPECT_TRUE(waitServed(port, d, "/old", 404));

  // The real dump shows the rules: set, loaded, served.
  failing({});
  a = plugin->call("site.rewrite.set", {{"domain", d}, {"text", "location = /old {\n    return 410;\n}"}});
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_TRUE(waitServed(port, d, "/old", 410));
}

// A second root location with nginx off: nothing would test it, so the edit
// is refused before anything is written.
TEST(SiteTLSNoNginx, SecondRootLocationIsRefusedWhenNoTestRuns) {
  PluginSandbox sb("tls-off");
  sb.setEnv("TARV_SITE_PHP_FPM_SOCKET", "/run/php/php8.2-fpm.sock");
  auto p = startPlugin(sb);
  ASSERT_TRUE(p) << p.error().text;
  const std::string d = "a.test";
  Answer a = (*p)->call("site.create", {{"domain", d}, {"root", sb.makeSiteRoot(d, {})}, {"port", 8080}});
  ASSERT_TRUE(a.ok) << a.str();
  a = (*p)->call("site.rewrite.set", {{"domain", d}, {"text", "location / {\n    return 404;\n}"}});
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_EQ(a.result["test_skipped"], true);
  const Tree before = storeTree(sb);
  a = (*p)->call("site.setRewrite", {{"domain", d}, {"template", "wordpress"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.code, "E_CONFLICT");
  EXPECT_EQ(a.message,
            "location / 被两处占用：自定义伪静态（site.rewrite.set）与伪静态模板 wordpress（site.setRewrite）。nginx "
            "配置校验未启用，这样的 vhost 会在 nginx 下次加载时被拒绝，已拒绝保存：请先移除其中一处");
  EXPECT_EQ(diffTrees(withoutBackups(before), withoutBackups(storeTree(sb))), "");
}

// nginx cannot bind a privileged TLS port: the TLS hint below 1024, the
// general privilege error above it.
TEST(SiteTLSFake, PrivilegedPortHint) {
  PluginSandbox sb("tls-fake");
  FakeCommand fake(sb.binDir() + "/nginx");
  const std::string denied = "nginx: [emerg] bind() to 0.0.0.0:443 failed (13: Permission denied)";
  sb.setEnv(fakeNginxEnv(fake));
  auto p = startPlugin(sb);
  ASSERT_TRUE(p) << p.error().text;
  const std::string d = "a.test";
  Answer a = (*p)->call("site.create", {{"domain", d}, {"root", sb.makeSiteRoot(d, {})}, {"port", 8080}});
  ASSERT_TRUE(a.ok) << a.str();
  makeDirs(sb.path("tls"));
  auto c = makeSelfSigned(sb.path("tls"), "a", d);
  ASSERT_TRUE(c);
  fake.set({nginxTest(1, denied)});
  const Tree before = storeTree(sb);
  a = (*p)->call("site.bindSSL", {{"domain", d}, {"cert_path", c->certPath}, {"key_path", c->keyPath}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.code, "E_NEED_ROOT");
  EXPECT_EQ(a.message,
            "nginx 绑定 TLS 端口失败（TLS 端口 443 是特权端口：<1024 需要 root 或 CAP_NET_BIND_SERVICE）：exit status "
            "1: " +
                denied);
  EXPECT_EQ(a.detail.dump(),
            Json({{"hint",
                   "TLS 端口 443 属于特权端口（<1024）：nginx master 需以 root 或持有 CAP_NET_BIND_SERVICE 运行；请以 "
                   "root 启动 Tarv（sudo systemctl restart tarv）后重试，或把 tls_port 改为 ≥1024 的端口（例如 "
                   "8443）。"}})
                .dump());
  EXPECT_EQ(diffTrees(withoutBackups(before), withoutBackups(storeTree(sb))), "");

  a = (*p)->call("site.bindSSL",
                 {{"domain", d}, {"cert_path", c->certPath}, {"key_path", c->keyPath}, {"tls_port", 8443}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.code, "E_NEED_ROOT");
  EXPECT_EQ(a.message, std::string(text::kLabelTest) + text::kNeedRootSep + "exit status 1: " + denied);
  EXPECT_EQ(a.hint(), text::kNeedRootCommandHint);
  EXPECT_EQ(diffTrees(withoutBackups(before), withoutBackups(storeTree(sb))), "");
}
