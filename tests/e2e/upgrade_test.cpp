// The v2 re-render migration end to end: every request of the built plugin
// first brings all managed vhosts to the current format, proves the result
// with nginx, or fails closed with the migration's error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/harness.h"

using namespace tarv::e2e;

namespace {

const std::string kInclude = "    include /etc/nginx/conf.d/tarv-waf-*.inc;\n";

// The file as an earlier version of the plugin wrote it: without the include line.
void makeOld(const std::string& path) {
  std::string t = readText(path);
  const auto at = t.find(kInclude);
  ASSERT_NE(at, std::string::npos) << t;
  t.erase(at, kInclude.size());
  writeText(path, t, 0600);
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether a state-directory file is what the runner learns of nginx's
// durations ("nginx-test-time.json" and the like): not the store's state.
bool learntTimes(const std::string& name) { return name.starts_with("nginx-") && name.ends_with("-time.json"); }

// The sandbox's files without the manifest lock.
Tree filesOf(const PluginSandbox& sb) {
  Tree t;
  for (auto& [k, v] : snapshotTree(sb.confDir())) t["conf.d/" + k] = v;
  for (auto& [k, v] : snapshotTree(sb.stateDir()))
    if (k != "tarv-site-manifest.json.lock" && k != "backups" && !learntTimes(k)) t["state/" + k] = v;
  return t;
}

void createSites(const PluginSandbox& sb, const std::vector<std::string>& domains, int port = 0) {
  auto p = startPlugin(sb);
  ASSERT_TRUE(p) << p.error().text;
  for (const auto& d : domains) {
    Json params = {{"domain", d}, {"root", sb.makeSiteRoot(d, {{"index.html", "site " + d + "\n"}})}};
    if (port) params["port"] = port;
    Answer a = (*p)->call("site.create", params);
    ASSERT_TRUE(a.ok) << a.str();
  }
}

}  // namespace

// One old file among current ones: only it is written, then one test, one
// dump and one reload of a real nginx prove it; the site keeps being served.
TEST(Upgrade, RealNginxRewritesOnlyTheOldFile) {
  PluginSandbox sb("upg");
  PrivateNginx ngx(sb.path("nginx"), sb.confDir());
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  // A fake nginx that logs its calls and hands each to the real one.
  FakeCommand fake(sb.binDir() + "/nginx");
  fake.set({}, FakeRule{.delegate = ngx.commandLine()});
  sb.setEnv(fakeNginxEnv(fake));
  const int port = freePort();
  createSites(sb, {"a.test", "b.test", "c.test"}, port);
  ASSERT_TRUE(waitServed(port, "b.test", "/", 200, "site b.test\n")) << ngx.errorLog();
  const std::string current = readText(sb.vhostPath("b.test"));
  makeOld(sb.vhostPath("b.test"));
  const ino_t a = inode(sb.vhostPath("a.test")), c = inode(sb.vhostPath("c.test"));
  fake.clearCalls();
  ::unlink(sb.stderrPath().c_str());

  Answer g = callOnce(sb, "site.get", {{"domain", "a.test"}});  // site.get itself runs no nginx command
  ASSERT_TRUE(g.ok) << g.str();
  EXPECT_EQ(readText(sb.vhostPath("b.test")), current);
  EXPECT_EQ(inode(sb.vhostPath("a.test")), a) << "a current file is not written";
  EXPECT_EQ(inode(sb.vhostPath("c.test")), c);
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"-t", "-T", "-s reload"}));
  const std::string log = readText(sb.stderrPath());
  EXPECT_NE(log.find("level=INFO msg=\"site vhost 已按 nginx.vhost.v2 重渲染\" total=3 rewritten=1 already_current=2 "
                     "disabled=0 server_blocks=3 test_passed=true reloaded=true verified=true"),
            std::string::npos)
      << log;
  EXPECT_TRUE(waitServed(port, "b.test", "/", 200, "site b.test\n"));

  // Everything current now: the next request writes nothing and runs nothing.
  fake.clearCalls();
  Answer again = callOnce(sb, "site.get", {{"domain", "b.test"}});
  ASSERT_TRUE(again.ok) << again.str();
  EXPECT_TRUE(fake.calls().empty());
}

// With the test switched off the rewrite cannot be proven: it is written but
// nginx is not reloaded with it (nor tested, nor dumped).
TEST(Upgrade, TestSwitchedOffMeansNoReload) {
  PluginSandbox sb("upgnotest");
  FakeCommand fake(sb.binDir() + "/nginx");
  fake.set({});
  sb.setEnv(fakeNginxEnv(fake));
  createSites(sb, {"a.test"});
  const std::string current = readText(sb.vhostPath("a.test"));
  makeOld(sb.vhostPath("a.test"));
  sb.setEnv("TARV_NGINX_TEST_CMD", "off");
  fake.clearCalls();

  Answer g = callOnce(sb, "site.get", {{"domain", "a.test"}});
  ASSERT_TRUE(g.ok) << g.str();
  EXPECT_EQ(readText(sb.vhostPath("a.test")), current);
  EXPECT_EQ(fake.calls(), std::vector<std::string>{});
}

// nginx -T shows the include line fewer times than there are managed server
// blocks (this nginx does not include the plugin's conf.d): everything
// written is restored, and every request fails with "E_CONFLICT".
TEST(Upgrade, CoverageBelowServerBlocksRestoresEverything) {
  PluginSandbox sb("upgcov");
  createSites(sb, {"a.test", "b.test"});  // mode off
  makeOld(sb.vhostPath("a.test"));
  const Tree before = filesOf(sb);
  // An nginx whose configuration includes an empty directory instead.
  makeDirs(sb.path("other.d"));
  PrivateNginx elsewhere(sb.path("nginx"), sb.path("other.d"));
  sb.setEnv(elsewhere.pluginEnv());

  for (const char* method : {"site.list", "site.status"}) {
    SCOPED_TRACE(method);
    Answer a = callOnce(sb, method, {{"domain", "b.test"}});
    ASSERT_FALSE(a.ok) << a.str();
    EXPECT_EQ(a.code, "E_CONFLICT");
    EXPECT_EQ(a.message, "升级后 nginx -T 覆盖度不足：固定 include 出现 0 次，已管理 server 块 2 个");
    EXPECT_EQ(a.hint(), "升级到 nginx.vhost.v2 失败，已回退到 v1 类目与旧内容；P1 暂不生效，P0 CC 与既有站点行为不变");
    EXPECT_EQ(a.detail["migration"].dump(),
              R"({"total":2,"rewritten":1,"already_current":1,"disabled":0,"server_blocks":2,"test_passed":true,)"
              R"("reloaded":false,"reverted":true,"config_valid":true,"verified":false})");
    EXPECT_EQ(diffTrees(before, filesOf(sb)), "");
  }
}

// A managed file whose first line is not the header: every operation fails
// closed with the migration's error until the file is fixed.
TEST(Upgrade, HandEditedFileClosesEveryOperation) {
  PluginSandbox sb("upgclosed");
  createSites(sb, {"a.test", "b.test"});
  const std::string b = sb.vhostPath("b.test");
  const std::string original = readText(b);
  writeText(b, "# edited by hand\n" + original.substr(original.find('\n') + 1), 0600);
  const Tree before = filesOf(sb);
  const std::string message = "无法确认 vhost 由本插件生成，拒绝自动重渲染：" + b;

  auto p = startPlugin(sb);
  ASSERT_TRUE(p) << p.error().text;
  const std::vector<std::pair<std::string, Json>> calls = {
      {"site.list", Json::object()},
      {"site.get", {{"domain", "a.test"}}},
      {"site.status", {{"domain", "a.test"}}},
      {"site.create", {{"domain", "c.test"}}},
      {"site.delete", {{"domain", "a.test"}}},
      {"site.setIndex", {{"domain", "a.test"}, {"files", {"home.htm"}}}},
      {"site.disable", {{"domain", "a.test"}}},
      {"site.enable", {{"domain", "a.test"}}},
  };
  for (const auto& [method, params] : calls) {
    SCOPED_TRACE(method);
    Answer a = (*p)->call(method, params);
    ASSERT_FALSE(a.ok) << a.str();
    EXPECT_EQ(a.code, "E_CONFLICT");
    EXPECT_EQ(a.message, message);
    EXPECT_EQ(a.hint(), "无法确认全部已管理 vhost；为避免半升级，已拒绝重渲染（未写盘）");
    EXPECT_EQ(a.detail["migration"]["reverted"], true);
  }
  EXPECT_EQ(diffTrees(before, filesOf(sb)), "");
  EXPECT_NE(readText(sb.stderrPath())
                .find("level=ERROR msg=\"site vhost 升级到 nginx.vhost.v2 失败，业务入口已 "
                      "fail-closed\" total=2 rewritten=0 reverted=true config_valid=false "
                      "verified=false err=\"E_CONFLICT: " +
                      message + "\""),
            std::string::npos)
      << readText(sb.stderrPath());

  // Fixed by hand: the same plugin process serves again.
  writeText(b, original, 0600);
  Answer l = (*p)->call("site.list", Json::object());
  ASSERT_TRUE(l.ok) << l.str();
  EXPECT_EQ(l.result["count"], 2);
}

// A disabled site is re-rendered in its disabled copy and stays disabled;
// in mode off the rewrite is not verified.
TEST(Upgrade, DisabledCopyInModeOff) {
  PluginSandbox sb("upgoff");
  createSites(sb, {"a.test", "b.test"});
  Answer d = callOnce(sb, "site.disable", {{"domain", "b.test"}});
  ASSERT_TRUE(d.ok) << d.str();
  const std::string copy = sb.disabledPath("b.test");
  const std::string current = readText(copy);
  makeOld(copy);
  ::unlink(sb.stderrPath().c_str());
  sb.setEnv("TARV_LOG_LEVEL", "error");  // the migration's records keep their own info threshold

  Answer l = callOnce(sb, "site.list", Json::object());
  ASSERT_TRUE(l.ok) << l.str();
  EXPECT_EQ(readText(copy), current);
  EXPECT_FALSE(pathExists(sb.vhostPath("b.test")));
  EXPECT_EQ(l.result["sites"][1]["disabled"], true);
  const std::string log = readText(sb.stderrPath());
  EXPECT_NE(log.find("total=2 rewritten=1 already_current=1 disabled=1 server_blocks=1 test_passed=false "
                     "reloaded=false verified=false"),
            std::string::npos)
      << log;
}

// Channel mode: the rewrite goes through "vhost-write", the restore after a
// failed test through "vhost-write-v1". A host that refuses the v1 action
// leaves the restore incomplete; the answer names the path and the channel.
TEST(Upgrade, ChannelRestoreRefusedByTheHost) {
  if (auto why = channelUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  PluginSandbox sb("upgchan");
  FakeCommand ngx(sb.binDir() + "/nginx");
  ngx.set({});
  const std::string vhost = std::string(kChannelConfDir) + "/tarv-site-a.test.conf";
  {
    auto ra = RootAction::start(sb, {.dir = sb.confDir(), .nginx = ngx.path()});
    ASSERT_TRUE(ra) << ra.error().text;
    sb.setEnv((*ra)->pluginEnv());
    sb.setEnv("TARV_NGINX_MODE", "host");
    auto p = Plugin::start(channelSpawnOptions(sb));
    ASSERT_TRUE(p) << p.error().text;
    Answer c = (*p)->call("site.create",
                          {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}, {"port", unboundPort(1)}});
    ASSERT_TRUE(c.ok) << c.str();
  }
  const std::string local = sb.vhostPath("a.test");  // the same file, seen from the test
  const std::string current = readText(local);
  makeOld(local);

  ngx.set({nginxTest(1, "nginx: [emerg] broken")});
  auto ra = RootAction::start(sb, {.dir = sb.confDir(),
                                   .nginx = ngx.path(),
                                   .extraArgs = {"--refuse", "vhost-write-v1", "--refuse-code", "E_INVALID",
                                                 "--refuse-message", "未声明的 root 动作"}});
  ASSERT_TRUE(ra) << ra.error().text;
  sb.setEnv((*ra)->pluginEnv());
  auto p = Plugin::start(channelSpawnOptions(sb));
  ASSERT_TRUE(p) << p.error().text;
  Answer a = (*p)->call("site.list", Json::object());
  ASSERT_FALSE(a.ok) << a.str();
  EXPECT_EQ(a.code, "E_INVALID");
  const std::string marker = "；回退未完成：";
  ASSERT_NE(a.message.find(marker), std::string::npos) << a.message;
  EXPECT_TRUE(a.message.starts_with("升级后 nginx 配置校验失败：")) << a.message;
  EXPECT_EQ(a.message.substr(a.message.find(marker) + marker.size()), vhost + ": E_INVALID: 未声明的 root 动作");
  EXPECT_EQ(a.hint(), "回退不完整，插件已 fail-closed；请检查内核受控写通道（vhost-write-v1）后重试");
  EXPECT_EQ(a.detail["migration"]["reverted"], false);
  EXPECT_EQ(readText(local), current) << "the rewrite went through; its restore was refused";
}
