// site.disable and site.enable through the built plugin against a private
// real nginx: a disabled site stops being served and comes back when enabled;
// failures nginx will not give on demand come from a fake nginx that hands
// every other call to the real one.
#include <gtest/gtest.h>

#include "support/harness.h"

using namespace tarv::e2e;

namespace {

using Keys = std::vector<std::string>;

struct Files {
  std::optional<std::string> live, copy;
  bool operator==(const Files&) const = default;
};

class SiteToggle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ngx.start()) << ngx.errorLog();
    fake.set({}, FakeRule{.delegate = ngx.commandLine()});
    sb.setEnv(fakeNginxEnv(fake));
    port = freePort();
    ASSERT_GT(port, 0);
    auto p = startPlugin(sb);
    ASSERT_TRUE(p) << p.error().text;
    plugin = std::move(*p);
    root = sb.makeSiteRoot(d, {{"index.html", "hello\n"}});
    Answer c = plugin->call("site.create", {{"domain", d}, {"root", root}, {"port", port}});
    ASSERT_TRUE(c.ok) << c.str();
    ASSERT_TRUE(waitServed(port, d, "/", 200, "hello\n")) << ngx.errorLog();
  }

  Files now() const { return {readFileOpt(sb.vhostPath(d)), readFileOpt(sb.disabledPath(d))}; }
  // Real nginx for every call, except the rules given.
  void failing(const std::vector<FakeRule>& rules) { fake.set(rules, FakeRule{.delegate = ngx.commandLine()}); }

  const std::string d = "a.test";
  PluginSandbox sb{"toggle"};
  PrivateNginx ngx{sb.path("nginx"), sb.confDir()};
  FakeCommand fake{sb.binDir() + "/nginx"};
  std::unique_ptr<Plugin> plugin;
  std::string root;
  int port = 0;
};

}  // namespace

TEST_F(SiteToggle, DisabledSiteIsNotServedAndComesBack) {
  const std::string content = readText(sb.vhostPath(d));
  Answer off = plugin->call("site.disable", {{"domain", d}});
  ASSERT_TRUE(off.ok) << off.str();
  EXPECT_EQ(off.keys(), (Keys{"nginx_mode", "domain", "vhost_path", "disabled_path", "enabled", "changed", "applied",
                              "test_passed", "reloaded"}))
      << off.raw;
  EXPECT_EQ(off.result["disabled_path"], sb.disabledPath(d));
  EXPECT_EQ(off.result["enabled"], false);
  EXPECT_EQ(off.result["changed"], true);
  EXPECT_EQ(off.result["applied"], true);
  EXPECT_EQ(off.result["test_passed"], true);
  EXPECT_EQ(off.result["reloaded"], true);
  EXPECT_EQ(now(), (Files{std::nullopt, content}));
  EXPECT_TRUE(waitNotListening(port)) << "nginx no longer serves the site";
  EXPECT_EQ(sb.manifestSites(), (std::map<std::string, std::string>{{d, sb.vhostPath(d)}})) << "not forgotten";

  // Disabled: edits are refused with the hint, reads still work, a second
  // disable changes nothing.
  Answer edit = plugin->call("site.setIndex", {{"domain", d}, {"files", {"x.html"}}});
  EXPECT_EQ(edit.code, "E_CONFLICT") << edit.str();
  EXPECT_EQ(edit.message, "站点已禁用，请先 site.enable（domain: a.test）");
  Answer g = plugin->call("site.get", {{"domain", d}});
  ASSERT_TRUE(g.ok) << g.str();
  EXPECT_EQ(g.result["enabled"], false);
  fake.clearCalls();
  Answer again = plugin->call("site.disable", {{"domain", d}});
  ASSERT_TRUE(again.ok) << again.str();
  EXPECT_EQ(again.keys(), (Keys{"nginx_mode", "domain", "vhost_path", "disabled_path", "enabled", "changed", "applied",
                                "test_passed", "reloaded", "test_skipped", "reload_skipped"}))
      << again.raw;
  EXPECT_EQ(again.result["changed"], false);
  EXPECT_TRUE(fake.calls().empty());

  Answer on = plugin->call("site.enable", {{"domain", d}});
  ASSERT_TRUE(on.ok) << on.str();
  EXPECT_EQ(on.result["enabled"], true);
  EXPECT_EQ(on.result["changed"], true);
  EXPECT_EQ(on.result["applied"], true);
  EXPECT_EQ(now(), (Files{content, std::nullopt}));
  EXPECT_TRUE(waitServed(port, d, "/", 200, "hello\n")) << ngx.errorLog();
}

// A failure after the move undoes it: nginx keeps serving (or not serving)
// what it served before the request.
TEST_F(SiteToggle, FailuresUndoTheMove) {
  const Files enabled = now();
  failing({nginxTest(1, "nginx: [emerg] refused for the test")});
  Answer off = plugin->call("site.disable", {{"domain", d}});
  ASSERT_FALSE(off.ok);
  EXPECT_EQ(off.code, "E_INVALID");
  EXPECT_EQ(off.message, "nginx 配置校验失败，已恢复原状态: exit status 1: nginx: [emerg] refused for the test");
  EXPECT_EQ(now(), enabled);
  EXPECT_TRUE(waitServed(port, d, "/", 200, "hello\n"));

  failing({});
  ASSERT_TRUE(plugin->call("site.disable", {{"domain", d}}).ok);
  ASSERT_TRUE(waitNotListening(port));
  const Files disabled = now();
  failing({nginxReload(1, "nginx: [error] signal process failed")});
  Answer on = plugin->call("site.enable", {{"domain", d}});
  ASSERT_FALSE(on.ok);
  EXPECT_EQ(on.code, "E_UPSTREAM");
  EXPECT_EQ(on.message, "nginx 重载失败，已恢复原状态: exit status 1: nginx: [error] signal process failed");
  EXPECT_EQ(now(), disabled) << "the vhost is removed again, the copy stays";

  failing({nginxReload(1, "nginx: [alert] kill(123, 1) failed (1: Operation not permitted)")});
  on = plugin->call("site.enable", {{"domain", d}});
  EXPECT_EQ(on.code, "E_NEED_ROOT") << on.str();
  EXPECT_EQ(now(), disabled);

  failing({});
  ASSERT_TRUE(plugin->call("site.enable", {{"domain", d}}).ok);
  EXPECT_TRUE(waitServed(port, d, "/", 200, "hello\n"));
}

// Both files present (left by an interrupted move): enable serves the
// disabled copy, disable keeps the live vhost as the copy.
TEST_F(SiteToggle, BothFilesPresentResolveEachWay) {
  const std::string live = readText(sb.vhostPath(d));
  // A copy of another time, serving another root.
  const std::string otherRoot = sb.makeSiteRoot("other", {{"index.html", "from the copy\n"}});
  std::string copy = live;
  copy.replace(copy.find("    root " + root + ";"), 9 + root.size() + 1, "    root " + otherRoot + ";");
  writeText(sb.disabledPath(d), copy, 0600);

  Answer on = plugin->call("site.enable", {{"domain", d}});
  ASSERT_TRUE(on.ok) << on.str();
  EXPECT_EQ(on.result["changed"], true);
  EXPECT_EQ(now(), (Files{copy, std::nullopt}));
  EXPECT_TRUE(waitServed(port, d, "/", 200, "from the copy\n")) << ngx.errorLog();

  writeText(sb.disabledPath(d), live, 0600);  // the older content as a stale copy
  Answer off = plugin->call("site.disable", {{"domain", d}});
  ASSERT_TRUE(off.ok) << off.str();
  EXPECT_EQ(off.result["changed"], true);
  EXPECT_EQ(now(), (Files{std::nullopt, copy})) << "the live vhost replaced the stale copy";
  EXPECT_TRUE(waitNotListening(port));
}

TEST_F(SiteToggle, UnmanagedSitesAreRefused) {
  writeText(sb.vhostPath("stray.test"), "server {}\n", 0644);  // a file of the plugin's name, not in the manifest
  for (const char* method : {"site.enable", "site.disable"}) {
    Answer a = plugin->call(method, {{"domain", "stray.test"}});
    EXPECT_EQ(a.code, "E_NOTFOUND") << a.str();
    EXPECT_EQ(a.message, "站点不在本插件清单中，拒绝启停：stray.test");
  }
  EXPECT_TRUE(pathExists(sb.vhostPath("stray.test")));
}
