// site.clone end to end: a source with every feature the plugin has verbs
// for, cloned with copy_root inside the state directory and served by a
// private real nginx (with a real PHP-FPM pool) with the same features.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process.h"
#include "support/fpm.h"
#include "support/harness.h"

using namespace tarv::e2e;

namespace {

const char* kFront =
    "<?php\n"
    "echo 'front ', $_SERVER['SERVER_NAME'], ' ', $_SERVER['REQUEST_URI'], ' ', array_sum([40, 2]), \"\\n\";\n";

// GET over TLS with curl (certificate not checked: it is self-signed).
std::string httpsGet(int port, const std::string& host, const std::string& path) {
  auto r = tarv::base::runProcess({"curl", "-sk", "--max-time", "3", "--resolve",
                                   host + ":" + std::to_string(port) + ":127.0.0.1",
                                   "https://" + host + ":" + std::to_string(port) + path});
  return r.output;
}

// Polls the HTTPS GET until it answers want: right after a reload a worker of
// the old configuration may still take a connection.
bool waitHttps(int port, const std::string& host, const std::string& path, const std::string& want) {
  for (int i = 0; i < 100; ++i) {
    if (httpsGet(port, host, path) == want) return true;
    ::usleep(100 * 1000);
  }
  return false;
}

}  // namespace

TEST(SiteClone, EveryFeatureServedByRealNginx) {
  if (fpmBinary().empty()) GTEST_SKIP() << "php-fpm8.2 is not installed (scripts/install-deps)";
  Sandbox sb("clone");
  PrivateNginx ngx(sb.path("nginx"), sb.confDir());
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  PrivateFpm fpm(sb.path("fpm"), sb.path("run-php/php8.2-fpm.sock"));
  auto up = fpm.start();
  ASSERT_TRUE(up) << up.error().text;
  sb.setEnv(ngx.pluginEnv());
  sb.setEnv("TARV_SITE_PHP_SOCKET_DIRS", sb.path("run-php"));

  // The source root inside the state directory, with what a copy skips.
  const std::string src = sb.stateDir() + "/www/src.test";
  makeDirs(src + "/assets/css");
  writeText(src + "/index.php", kFront);
  writeText(src + "/hello.html", "hello page\n");
  writeText(src + "/assets/css/site.css", "body{}\n");
  ASSERT_EQ(::symlink("/etc/hostname", (src + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(sb.stateDir().c_str(), 0755), 0);
  const std::string cert = sb.path("tls/cert.pem"), key = sb.path("tls/key.pem");
  makeDirs(sb.path("tls"));
  auto gen = tarv::base::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                     "/CN=src.test", "-days", "2", "-keyout", key, "-out", cert});
  ASSERT_EQ(gen.exitCode, 0) << gen.output;

  const int port = freePort(), tls = freePort();
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  auto ok = [&](const std::string& m, const Json& params) {
    Answer a = p.call(m, params);
    EXPECT_TRUE(a.ok) << m << ": " << a.str();
    return a;
  };
  ok("site.create", {{"domain", "src.test"}, {"root", src}, {"port", port}});
  ok("site.setPHP", {{"domain", "src.test"}, {"socket", fpm.socket()}});
  ok("site.setIndex", {{"domain", "src.test"}, {"files", {"hello.html", "index.php"}}});
  ok("site.setRewrite", {{"domain", "src.test"}, {"template", "wordpress"}});
  ok("site.rewrite.set", {{"domain", "src.test"}, {"text", "location = /old {\n    rewrite ^ /hello.html last;\n}"}});
  ok("site.bindSSL",
     {{"domain", "src.test"}, {"cert_path", cert}, {"key_path", key}, {"force_https", false}, {"tls_port", tls}});
  ASSERT_TRUE(waitServed(port, "src.test", "/blog/post", 200, "front src.test /blog/post 42\n")) << ngx.errorLog();

  const std::string root = sb.stateDir() + "/www/copy.test";
  Answer c = p.call("site.clone",
                    {{"source_domain", "src.test"}, {"new_domain", "copy.test"}, {"root", root}, {"copy_root", true}});
  ASSERT_TRUE(c.ok) << c.str();
  EXPECT_EQ(c.result.dump(), Json({{"nginx_mode", "host"},
                                   {"source_domain", "src.test"},
                                   {"domain", "copy.test"},
                                   {"vhost_path", sb.vhostPath("copy.test")},
                                   {"source_vhost_path", sb.vhostPath("src.test")},
                                   {"root", root},
                                   {"root_copied", true},
                                   {"copied_files", 3},
                                   {"copied_bytes", std::string(kFront).size() + 11 + 7},
                                   {"ssl_copied", true},
                                   {"rewrite_copied", true},
                                   {"proxy_copied", false},
                                   {"redirect_count", 0},
                                   {"index_copied", true},
                                   {"test_passed", true},
                                   {"reloaded", true},
                                   {"applied", true},
                                   {"hint", "站点根目录已复制到 " + root + "。"}})
                                 .dump());
  EXPECT_EQ(listDir(root), (std::vector<std::string>{"assets", "hello.html", "index.php"}));

  // The clone's vhost is the source's but for its name and root.
  std::string want = readText(sb.vhostPath("src.test"));
  for (auto [from, to] : {std::pair<std::string, std::string>{"src.test", "copy.test"}, {src, root}}) {
    for (auto at = want.find(from); at != std::string::npos; at = want.find(from, at + to.size()))
      want.replace(at, from.size(), to);
  }
  EXPECT_EQ(readText(sb.vhostPath("copy.test")), want);

  // Served with the same features: index, template to the PHP front
  // controller, the hand-written rule, TLS on the same port.
  EXPECT_TRUE(waitServed(port, "copy.test", "/", 200, "hello page\n")) << ngx.errorLog();
  EXPECT_TRUE(waitServed(port, "copy.test", "/blog/post?x=1", 200, "front copy.test /blog/post?x=1 42\n"))
      << ngx.errorLog() << fpm.log();
  EXPECT_TRUE(waitServed(port, "copy.test", "/old", 200, "hello page\n"));
  EXPECT_TRUE(waitServed(port, "copy.test", "/assets/css/site.css", 200, "body{}\n"));
  EXPECT_TRUE(waitHttps(tls, "copy.test", "/hello.html", "hello page\n"));
  EXPECT_TRUE(waitHttps(tls, "copy.test", "/index.php", "front copy.test /index.php 42\n"))
      << httpsGet(tls, "copy.test", "/index.php");

  Answer g = p.call("site.getPHP", {{"domain", "copy.test"}});
  ASSERT_TRUE(g.ok) << g.str();
  EXPECT_EQ(g.result["php_socket"], fpm.socket());
}

// nginx refuses the clone (here: its TLS key is gone by the time nginx tests
// it): the new site is removed again and the source is still served.
TEST(SiteClone, RefusedByRealNginxIsRemovedAgain) {
  Sandbox sb("clone2");
  PrivateNginx ngx(sb.path("nginx"), sb.confDir());
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  sb.setEnv(ngx.pluginEnv());
  const std::string cert = sb.path("tls/cert.pem"), key = sb.path("tls/key.pem");
  makeDirs(sb.path("tls"));
  auto gen = tarv::base::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=a.test",
                                     "-days", "2", "-keyout", key, "-out", cert});
  ASSERT_EQ(gen.exitCode, 0) << gen.output;
  const std::string src = sb.makeSiteRoot("a.test", {{"index.html", "A\n"}});
  const int port = freePort(), tls = freePort();
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  ASSERT_TRUE(p.call("site.create", {{"domain", "a.test"}, {"root", src}, {"port", port}}).ok);
  Answer b =
      p.call("site.bindSSL",
             {{"domain", "a.test"}, {"cert_path", cert}, {"key_path", key}, {"force_https", false}, {"tls_port", tls}});
  ASSERT_TRUE(b.ok) << b.str();
  ASSERT_TRUE(waitServed(port, "a.test", "/", 200, "A\n")) << ngx.errorLog();
  writeText(key, "not a key any more\n", 0600);  // the running nginx keeps what it loaded
  auto withoutBackups = [&] {
    Tree t = storeTree(sb);
    for (auto it = t.begin(); it != t.end();)
      it = it->first.find(".bak.") != std::string::npos ? t.erase(it) : std::next(it);
    return t;
  };
  const Tree before = withoutBackups();

  Answer c = p.call("site.clone", {{"source_domain", "a.test"}, {"new_domain", "b.test"}});
  EXPECT_EQ(c.code, "E_INVALID") << c.str();
  EXPECT_TRUE(c.message.starts_with("nginx 配置校验失败，已回滚: ")) << c.message;
  const Tree after = withoutBackups();
  EXPECT_EQ(diffTrees(before, after), "");
  EXPECT_EQ(sb.manifestSites(), (std::map<std::string, std::string>{{"a.test", sb.vhostPath("a.test")}}));
  EXPECT_TRUE(waitServed(port, "a.test", "/", 200, "A\n"));
}
