// A change is answered as applied only when the running nginx serves it,
// against a private real nginx: busy ports are refused before anything is
// written, a port taken between the check and the reload is caught by the
// reload's confirmation and undone, every create is served the moment it is
// answered, a name another file declares is refused, a stopped nginx is said
// so in plain words, and "loaded" follows what the running nginx serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/tls.h"

using namespace tarv::e2e;

namespace {

class ReloadConfirm : public ::testing::Test {
 protected:
  void SetUp() override {
    ngx = std::make_unique<PrivateNginx>(sb.path("nginx"), sb.confDir());
    ASSERT_TRUE(ngx->start()) << ngx->errorLog();
    sb.setEnv(ngx->pluginEnv());
    auto p = startPlugin(sb);
    ASSERT_TRUE(p) << p.error().text;
    plugin = std::move(*p);
  }
  Answer call(const std::string& method, const Json& params) { return plugin->call(method, params); }
  Answer create(const std::string& d, int port, const std::string& body) {
    return call("site.create", {{"domain", d}, {"root", sb.makeSiteRoot(d, {{"index.html", body}})}, {"port", port}});
  }
  // One GET right away: the answer of the configuration nginx serves now.
  std::string getNow(int port, const std::string& host) {
    auto r = httpGet(port, host, "/");
    return r ? std::to_string(r->status) + " " + r->body : "no answer: " + r.error().text;
  }

  PluginSandbox sb{"live"};
  std::unique_ptr<PrivateNginx> ngx;
  std::unique_ptr<Plugin> plugin;
};

TEST_F(ReloadConfirm, BusyPlainAndTLSPortsAreRefusedBeforeWriting) {
  const int busy = freePort();
  HeldPort held(busy);
  ASSERT_TRUE(held.ok());
  const std::string who = "（pid " + std::to_string(::getpid()) + " ";

  const Tree before = storeTree(sb);
  Answer c = create("a.test", busy, "a\n");
  ASSERT_FALSE(c.ok) << c.str();
  EXPECT_EQ(c.code, "E_CONFLICT");
  EXPECT_TRUE(c.message.starts_with("port " + std::to_string(busy) + " 已被其他进程占用" + who)) << c.message;
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");

  // A port this nginx already listens on is fine: a second site beside a first.
  const int port = freePort();
  ASSERT_TRUE(create("a.test", port, "a\n").ok);
  Answer second = create("b.test", port, "b\n");
  ASSERT_TRUE(second.ok) << second.str();
  EXPECT_EQ(getNow(port, "b.test"), "200 b\n");

  auto cert = makeSelfSigned(sb.dir(), "a", "a.test");
  ASSERT_TRUE(cert) << cert.error().text;
  const Tree bound = storeTree(sb);
  Answer t =
      call("site.bindSSL",
           {{"domain", "a.test"}, {"cert_path", cert->certPath}, {"key_path", cert->keyPath}, {"tls_port", busy}});
  ASSERT_FALSE(t.ok) << t.str();
  EXPECT_EQ(t.code, "E_CONFLICT");
  EXPECT_TRUE(t.message.starts_with("tls_port " + std::to_string(busy) + " 已被其他进程占用" + who)) << t.message;
  EXPECT_EQ(diffTrees(bound, storeTree(sb)), "");
}

TEST_F(ReloadConfirm, APortTakenBeforeTheReloadIsUndoneWithNginxsBindError) {
  const int port = freePort(), late = freePort();
  ASSERT_TRUE(create("a.test", port, "a\n").ok);
  // The test command takes the port once nginx has tested: the check before
  // the write found it free, the reload cannot bind it.
  const std::string grab = sb.path("grab"), pidFile = sb.path("grab.pid");
  writeScript(grab, ngx->commandLine() + " \"$@\" || exit $?\n" + "if [ -e " + sb.path("armed") + " ]; then rm " +
                        sb.path("armed") + "; " + TARV_SITE_BIN + " upstream --port " + std::to_string(late) +
                        " --body x >/dev/null 2>&1 & echo $! > " + pidFile + "; sleep 0.5; fi\n");
  sb.setEnv("TARV_NGINX_TEST_CMD", grab);
  writeText(sb.path("armed"), "");

  const std::string vhost = readText(sb.vhostPath("a.test"));
  Answer r =
      callOnce(sb, "site.create",
               {{"domain", "b.test"}, {"root", sb.makeSiteRoot("b.test", {{"index.html", "b\n"}})}, {"port", late}});
  ASSERT_FALSE(r.ok) << r.str();
  EXPECT_EQ(r.code, "E_UPSTREAM");
  EXPECT_TRUE(r.message.starts_with("nginx 重载后仍在运行旧配置（新配置未被采用），改动已回滚: ")) << r.message;
  EXPECT_NE(r.message.find("bind() to 0.0.0.0:" + std::to_string(late) + " failed (98: Address already in use)"),
            std::string::npos)
      << r.message;
  EXPECT_FALSE(pathExists(sb.vhostPath("b.test")));
  EXPECT_EQ(sb.manifestSites().count("b.test"), 0u);
  EXPECT_EQ(readText(sb.vhostPath("a.test")), vhost);
  ::kill(std::stoi(readText(pidFile)), SIGTERM);

  // The master is not left frozen: another site's change is applied and served.
  Answer c = create("c.test", port, "c\n");
  ASSERT_TRUE(c.ok) << c.str();
  EXPECT_EQ(getNow(port, "c.test"), "200 c\n");
}

TEST_F(ReloadConfirm, EveryCreateIsServedTheMomentItIsAnswered) {
  const int port = freePort();
  int served = 0, loaded = 0;
  std::string misses;
  for (int i = 0; i < 100; ++i) {
    const std::string d = "s" + std::to_string(i) + ".test", body = "site " + std::to_string(i) + "\n";
    Answer c = create(d, port, body);
    ASSERT_TRUE(c.ok) << d << ": " << c.str() << readText(sb.stderrPath());
    const std::string got = getNow(port, d);
    if (got == "200 " + body) {
      ++served;
    } else {
      misses += d + ": " + got + "; ";
    }
    // And the status says so.
    Answer s = call("site.status", {{"domain", d}});
    if (s.ok && s.result["loaded"] == true) {
      ++loaded;
    } else {
      misses += d + " status: " + s.raw + "; ";
    }
  }
  EXPECT_EQ(served, 100) << misses;
  EXPECT_EQ(loaded, 100) << misses;
}

TEST_F(ReloadConfirm, ANameAHandWrittenVhostDeclaresIsRefusedAndUndone) {
  const int port = freePort();
  const std::string hand = sb.confDir() + "/hand.conf";
  writeText(hand, "server {\n    listen " + std::to_string(port) +
                      ";\n    server_name h.test;\n    location / { return 200 \"hand\\n\"; }\n}\n");
  ASSERT_TRUE(create("a.test", port, "a\n").ok);  // its reload loads hand.conf too
  ASSERT_EQ(getNow(port, "h.test"), "200 hand\n");

  const Tree before = storeTree(sb);
  Answer c = create("h.test", port, "plugin\n");
  ASSERT_FALSE(c.ok) << c.str();
  EXPECT_EQ(c.code, "E_CONFLICT");
  EXPECT_TRUE(c.message.starts_with("server_name h.test 已由 " + hand + " 声明")) << c.message;
  EXPECT_NE(c.hint().find("conflicting server name \"h.test\""), std::string::npos) << c.hint();
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");
  EXPECT_EQ(getNow(port, "h.test"), "200 hand\n");
}

TEST_F(ReloadConfirm, AStoppedNginxIsSaidPlainlyAndNothingIsHalfDone) {
  const int port = freePort();
  ASSERT_TRUE(create("a.test", port, "a\n").ok);
  ngx->stop();
  const std::string pidFile = ngx->prefix() + "/nginx.pid";
  // The test leaves an empty pid file behind, a stop none at all.
  const std::string plain = "nginx 未运行（pid 文件 " + pidFile + " ";

  const Tree before = storeTree(sb);
  Answer c = create("b.test", port, "b\n");
  ASSERT_FALSE(c.ok) << c.str();
  EXPECT_EQ(c.code, "E_UPSTREAM");
  EXPECT_TRUE(c.message.starts_with(plain)) << c.message;
  EXPECT_NE(c.message.find("），改动已回滚：请先启动 nginx"), std::string::npos) << c.message;
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");

  Answer e = call("site.setIndex", {{"domain", "a.test"}, {"files", {"home.html"}}});
  ASSERT_FALSE(e.ok) << e.str();
  EXPECT_EQ(e.code, "E_UPSTREAM");
  EXPECT_TRUE(e.message.starts_with(plain)) << e.message;
  EXPECT_EQ(diffTrees(before, without(storeTree(sb), ".bak.")), "");  // a backup may be new

  Answer s = call("site.status", {{"domain", "a.test"}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.result["loaded"], false);
  EXPECT_TRUE(s.result.value("load_reason", "").starts_with(plain)) << s.raw;
}

TEST_F(ReloadConfirm, LoadedFollowsWhatTheRunningNginxServes) {
  const int port = freePort();
  ASSERT_TRUE(create("a.test", port, "a\n").ok);
  Answer s = call("site.status", {{"domain", "a.test"}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.result["loaded"], true) << s.raw;
  EXPECT_FALSE(s.result.contains("load_reason")) << s.raw;

  // Written while nginx is stopped (by a plugin whose reload is off).
  ngx->stop();
  sb.setEnv("TARV_NGINX_RELOAD_CMD", "off");
  Answer w = callOnce(sb, "site.setIndex", {{"domain", "a.test"}, {"files", {"home.html"}}});
  ASSERT_TRUE(w.ok) << w.str();
  sb.setEnv("TARV_NGINX_RELOAD_CMD", ngx->commandLine());
  s = callOnce(sb, "site.status", {{"domain", "a.test"}});
  EXPECT_EQ(s.result["loaded"], false) << s.raw;
  Answer l = callOnce(sb, "site.list", Json::object());
  EXPECT_EQ(l.result["sites"][0]["reloaded"], false) << l.raw;
  EXPECT_TRUE(l.result.value("load_reason", "").starts_with("nginx 未运行")) << l.raw;

  // Started, it serves the file as it is; a change it has not reloaded is not loaded.
  ASSERT_TRUE(ngx->start()) << ngx->errorLog();
  s = callOnce(sb, "site.status", {{"domain", "a.test"}});
  EXPECT_EQ(s.result["loaded"], true) << s.raw;
  sb.setEnv("TARV_NGINX_RELOAD_CMD", "off");
  ASSERT_TRUE(callOnce(sb, "site.setIndex", {{"domain", "a.test"}, {"files", {"index.html"}}}).ok);
  sb.setEnv("TARV_NGINX_RELOAD_CMD", ngx->commandLine());
  s = callOnce(sb, "site.status", {{"domain", "a.test"}});
  EXPECT_EQ(s.result["loaded"], false) << s.raw;
  EXPECT_EQ(s.result.value("load_reason", ""), "vhost 在 nginx 当前的 worker 进程启动之后被修改过，尚未重载生效");
  // A reload (another site's change) brings it in.
  ASSERT_TRUE(
      callOnce(sb, "site.create",
               {{"domain", "b.test"}, {"root", sb.makeSiteRoot("b.test", {{"index.html", "b\n"}})}, {"port", port}})
          .ok);
  s = callOnce(sb, "site.status", {{"domain", "a.test"}});
  EXPECT_EQ(s.result["loaded"], true) << s.raw;
}

// A change nginx refused and the plugin undid leaves the site as nginx
// serves it: still loaded, for an edit, a disable and a delete alike.
TEST_F(ReloadConfirm, AnUndoneChangeLeavesTheSiteLoaded) {
  const int port = freePort();
  ASSERT_TRUE(create("a.test", port, "a\n").ok);
  const std::string refuse = sb.path("refuse");
  writeScript(refuse, "echo 'nginx: [emerg] refused by the test' >&2; exit 1\n");
  const struct {
    const char* method;
    Json params;
  } changes[] = {{"site.setIndex", {{"domain", "a.test"}, {"files", {"home.html"}}}},
                 {"site.disable", {{"domain", "a.test"}}},
                 {"site.delete", {{"domain", "a.test"}}}};
  for (const auto& c : changes) {
    sb.setEnv("TARV_NGINX_TEST_CMD", refuse);
    Answer r = callOnce(sb, c.method, c.params);
    ASSERT_FALSE(r.ok) << c.method << ": " << r.str();
    EXPECT_EQ(r.code, "E_INVALID") << c.method << ": " << r.str();
    sb.setEnv("TARV_NGINX_TEST_CMD", ngx->commandLine());
    Answer s = callOnce(sb, "site.status", {{"domain", "a.test"}});
    ASSERT_TRUE(s.ok) << c.method << ": " << s.str();
    EXPECT_EQ(s.result["loaded"], true) << c.method << ": " << s.raw;
    EXPECT_EQ(getNow(port, "a.test"), "200 a\n") << c.method;
  }
}

}  // namespace
