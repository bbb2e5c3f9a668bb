// PHP end to end: a private real nginx hands .php requests to a private real
// PHP-FPM pool over its Unix socket; site.setPHP, site.getPHP, site.unsetPHP.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/fpm.h"
#include "support/harness.h"

using namespace tarv::e2e;

namespace {

// Computes something only PHP can answer: a sum, the version, and the URI
// the front controller was asked for.
const char* kIndexPHP =
    "<?php\n"
    "echo 'sum=', array_sum([19, 23]), ' php=', PHP_MAJOR_VERSION, '.', PHP_MINOR_VERSION,\n"
    "     ' uri=', $_SERVER['REQUEST_URI'], ' script=', $_SERVER['SCRIPT_NAME'], \"\\n\";\n";

}  // namespace

TEST(SitePHP, RealNginxAndRealFpm) {
  if (fpmBinary().empty()) GTEST_SKIP() << "php-fpm8.2 is not installed (scripts/install-deps)";
  PluginSandbox sb("php");
  PrivateNginx ngx(sb.path("nginx"), sb.confDir());
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  const std::string sockDir = sb.path("run-php");
  PrivateFpm fpm(sb.path("fpm"), sockDir + "/php8.2-fpm.sock");
  auto up = fpm.start();
  ASSERT_TRUE(up) << up.error().text;
  sb.setEnv(ngx.pluginEnv());
  sb.setEnv("TARV_SITE_PHP_SOCKET_DIRS", sockDir);

  const std::string d = "php.test";
  const std::string root =
      sb.makeSiteRoot(d, {{"index.php", kIndexPHP}, {"static.txt", "static body\n"}, {"index.html", "html index\n"}});
  const int port = freePort();
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  Answer c = p.call("site.create", {{"domain", d}, {"root", root}, {"port", port}});
  ASSERT_TRUE(c.ok) << c.str();
  ASSERT_TRUE(waitServed(port, d, "/static.txt", 200, "static body\n")) << ngx.errorLog();

  // getPHP before: no hookup, the pool's real socket available.
  const Json available = Json::array({{{"version", "8.2"}, {"socket", fpm.socket()}}});
  Answer g = p.call("site.getPHP", {{"domain", d}});
  ASSERT_TRUE(g.ok) << g.str();
  EXPECT_EQ(g.result.dump(), Json({{"domain", d},
                                   {"vhost_path", sb.vhostPath(d)},
                                   {"enabled", true},
                                   {"php_enabled", false},
                                   {"available", available}})
                                 .dump());

  // setPHP with the explicit socket: .php executed, static files still nginx's.
  Answer s = p.call("site.setPHP", {{"domain", d}, {"socket", fpm.socket()}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"nginx_mode", "domain", "vhost_path", "changed", "applied",
                                                "test_passed", "reloaded", "backup_path", "php_enabled", "php_version",
                                                "php_socket", "php_socket_verified", "php_socket_source"}))
      << s.raw;
  EXPECT_EQ(s.result["applied"], true);
  EXPECT_EQ(s.result["reloaded"], true);
  EXPECT_EQ(s.result["php_version"], "8.2");
  EXPECT_EQ(s.result["php_socket"], fpm.socket());
  EXPECT_EQ(s.result["php_socket_verified"], true);
  EXPECT_EQ(s.result["php_socket_source"], "param");
  EXPECT_TRUE(waitServed(port, d, "/index.php?a=1", 200, "sum=42 php=8.2 uri=/index.php?a=1 script=/index.php\n"))
      << ngx.errorLog() << fpm.log();
  EXPECT_TRUE(waitServed(port, d, "/static.txt", 200, "static body\n"));
  EXPECT_TRUE(waitServed(port, d, "/missing.php", 404));

  // Detected, then configured: each says where its socket came from.
  s = p.call("site.setPHP", {{"domain", d}, {"php_version", "auto"}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.result["changed"], false);
  EXPECT_EQ(s.result["php_socket_source"], "detected");
  EXPECT_EQ(s.result["php_socket_verified"], true);
  Answer cfg = p.call("config.set", {{"values", {{"php_fpm_socket", fpm.socket()}}}});
  ASSERT_TRUE(cfg.ok) << cfg.str();
  s = p.call("site.setPHP", {{"domain", d}, {"php_version", "8.2"}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.result["php_socket_source"], "config");
  s = p.call("site.setPHP", {{"domain", d}, {"php_version", "8.3"}});
  EXPECT_EQ(s.code, "E_INVALID");
  EXPECT_EQ(s.message, "请求 php_version=8.3，但 socket " + fpm.socket() +
                           " 对应的是 PHP 8.2；请改用一致的版本，或修改 php_fpm_socket");

  // A PHP template: a pretty URL goes to the front controller, which sees the
  // request as it was sent; unsetPHP refuses while the template needs PHP.
  const std::string vhost = sb.vhostPath(d);
  std::string text = readText(vhost);
  const std::string plain = "    location / {\n        try_files $uri $uri/ =404;\n    }\n";
  const auto at = text.find(plain);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, plain.size(),
               "    # >>> tarv-site:rewrite >>>\n    # template: wordpress\n    location / {\n        try_files $uri "
               "$uri/ /index.php?$query_string;\n    }\n    # <<< tarv-site:rewrite <<<\n");
  writeText(vhost, text, 0600);
  Answer idx = p.call("site.setIndex", {{"domain", d}, {"files", {"index.php"}}});  // re-renders and reloads
  ASSERT_TRUE(idx.ok) << idx.str();
  EXPECT_NE(readText(vhost).find("    # template: wordpress\n"), std::string::npos);
  EXPECT_TRUE(waitServed(port, d, "/2024/hello-world/?x=1", 200,
                         "sum=42 php=8.2 uri=/2024/hello-world/?x=1 script=/index.php\n"))
      << ngx.errorLog() << fpm.log();
  EXPECT_TRUE(waitServed(port, d, "/static.txt", 200, "static body\n"));
  Answer u = p.call("site.unsetPHP", {{"domain", d}});
  EXPECT_EQ(u.code, "E_INVALID");
  EXPECT_EQ(
      u.message,
      "当前伪静态模板 wordpress 依赖 PHP-FPM，关闭 PHP 会让整站 404；请先 site.setRewrite template=none 再关闭 PHP");

  // Back to no template by hand, then unsetPHP: PHP stops, the source is
  // served as a plain file again.
  text = readText(vhost);
  text.replace(text.find("    # template: wordpress\n"), std::string("    # template: wordpress\n").size(),
               "    # template: nextjs\n");
  writeText(vhost, text, 0600);
  u = p.call("site.unsetPHP", {{"domain", d}});
  ASSERT_TRUE(u.ok) << u.str();
  EXPECT_EQ(u.result["changed"], true);
  EXPECT_EQ(u.result["php_enabled"], false);
  EXPECT_EQ(u.result["php_socket_verified"], false);
  EXPECT_EQ(u.result.count("php_socket"), 0U);
  EXPECT_NE(readText(vhost).find("    # template: nextjs\n"), std::string::npos);
  EXPECT_TRUE(waitServed(port, d, "/index.php", 200, kIndexPHP)) << ngx.errorLog();
  g = p.call("site.getPHP", {{"domain", d}});
  ASSERT_TRUE(g.ok) << g.str();
  EXPECT_EQ(g.result["php_enabled"], false);
  EXPECT_EQ(g.result["available"], available);
}

// A socket found by detection is held to the rule a given socket is: one in a
// directory whose name nginx would read as syntax is not a candidate, and
// "auto" falls back to the sockets that pass.
TEST(SitePHP, DetectedSocketPathsFollowTheSocketRule) {
  PluginSandbox sb("phpdetect");
  const std::string bad = sb.path("php dir;x{"), good = sb.path("run-php");
  makeDirs(bad);
  makeDirs(good);
  std::vector<int> fds;
  for (const std::string& path : {bad + "/php8.3-fpm.sock", good + "/php8.2-fpm.sock"}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    fds.push_back(fd);
  }
  sb.setEnv("TARV_SITE_PHP_SOCKET_DIRS", bad);
  const std::string root = sb.makeSiteRoot("a.test", {});
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  ASSERT_TRUE(p.call("site.create", {{"domain", "a.test"}, {"root", root}}).ok);
  const std::string before = readText(sb.vhostPath("a.test"));

  Answer a = p.call("site.setPHP", {{"domain", "a.test"}, {"php_version", "auto"}});
  EXPECT_EQ(a.code, "E_INVALID") << a.str();
  EXPECT_TRUE(a.message.starts_with("未检测到可用的 PHP-FPM socket")) << a.message;
  EXPECT_EQ(readText(sb.vhostPath("a.test")), before);
  Answer g = p.call("site.getPHP", {{"domain", "a.test"}});
  ASSERT_TRUE(g.ok) << g.str();
  EXPECT_EQ(g.result["available"], Json::array());

  // Both directories: the one that passes is the choice.
  sb.setEnv("TARV_SITE_PHP_SOCKET_DIRS", bad + ":" + good);
  a = callOnce(sb, "site.setPHP", {{"domain", "a.test"}, {"php_version", "auto"}});
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_EQ(a.result["php_socket"], good + "/php8.2-fpm.sock");
  EXPECT_NE(readText(sb.vhostPath("a.test")).find("fastcgi_pass unix:" + good + "/php8.2-fpm.sock;"),
            std::string::npos);
  for (int fd : fds) ::close(fd);
}
