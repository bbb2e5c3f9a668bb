// Channel mode: the plugin writes, deletes and runs nginx through the
// stand-in root-action endpoint (`tarv-site root-action`). The plugin sees
// conf.d read-only, as it sees a root-owned directory, so any change it
// tried to make or undo there by itself would fail.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "support/harness.h"
#include "support/texts.h"

using namespace tarv::e2e;
namespace tx = tarv::e2e::text;

namespace {

using Keys = std::vector<std::string>;

// What a failed nginx action through the channel reads as in messages.
std::string channelFailure(const std::string& action, const std::string& output) {
  return "命令退出码 1（内核 root-action " + action + "）: " + output;
}

// Whether something accepts connections on the Unix socket at path.
bool accepting(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class SiteChannel : public ::testing::Test {
 protected:
  PluginSandbox sb{"chan"};
  FakeCommand ngx{sb.binDir() + "/nginx"};
  std::unique_ptr<RootAction> ra;

  void SetUp() override {
    if (auto why = channelUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }

  void startEndpoint(const std::string& nginxCommand) {
    auto r = RootAction::start(sb, {.dir = sb.confDir(), .nginx = nginxCommand});
    ASSERT_TRUE(r) << r.error().text;
    ra = std::move(*r);
    sb.setEnv(ra->pluginEnv());
    sb.setEnv("TARV_NGINX_MODE", "host");
  }

  Result<std::unique_ptr<Plugin>> plugin() { return Plugin::start(channelSpawnOptions(sb)); }
};

}  // namespace

TEST_F(SiteChannel, RealNginxThroughTheEndpoint) {
  PrivateNginx nginx(sb.path("nginx"), sb.confDir());
  ASSERT_TRUE(nginx.start()) << nginx.errorLog();
  startEndpoint(nginx.commandLine());
  const std::string d = "c.test";
  const std::string root = sb.makeSiteRoot(d, {{"index.html", "channel site\n"}, {"alt.html", "alt\n"}});
  const int port1 = freePort(), port2 = freePort();
  auto started = plugin();
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;

  Answer c = p.call("site.create", {{"domain", d}, {"root", root}, {"port", port1}});
  ASSERT_TRUE(c.ok) << c.str() << "\n" << ra->log();
  EXPECT_EQ(c.result["vhost_path"], channelVhostPath(sb, d));
  EXPECT_EQ(c.result["applied"], true);
  EXPECT_EQ(c.result["status"], "applied");
  EXPECT_EQ(c.result["created"], true);
  EXPECT_EQ(c.result.value("reload_hint", ""), tx::kReloadUnconfirmedByChannel)
      << "the plugin cannot see the master behind the channel and claims no more than the signal";
  EXPECT_FALSE(c.result.contains("backup_path"));
  EXPECT_EQ(sb.manifestSites(), (std::map<std::string, std::string>{{d, channelVhostPath(sb, d)}}));
  EXPECT_TRUE(pathExists(sb.vhostPath(d))) << "the endpoint placed the file";
  EXPECT_TRUE(waitServed(port1, d, "/", 200, "channel site\n")) << nginx.errorLog();

  Answer s = p.call("site.setIndex", {{"domain", d}, {"files", {"alt.html"}}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.result["changed"], true);
  EXPECT_EQ(s.result["applied"], true);
  EXPECT_EQ(s.result.value("reload_hint", ""), tx::kReloadUnconfirmedByChannel);
  EXPECT_FALSE(s.result.contains("backup_path")) << "no backup with the channel";
  EXPECT_TRUE(waitServed(port1, d, "/", 200, "alt\n"));

  Answer r = p.call("site.create", {{"domain", d}, {"port", port2}});
  ASSERT_TRUE(r.ok) << r.str();
  EXPECT_EQ(r.result["created"], false);
  EXPECT_EQ(r.result["applied"], true);
  EXPECT_EQ(r.result["root"], root);
  EXPECT_FALSE(r.result.contains("backup_path"));
  EXPECT_TRUE(waitServed(port2, d, "/", 200, "alt\n")) << "root and index kept on the new port";
  EXPECT_TRUE(waitNotListening(port1));

  Answer del = p.call("site.delete", {{"domain", d}});
  ASSERT_TRUE(del.ok) << del.str();
  EXPECT_EQ(del.result["deleted"], true);
  EXPECT_EQ(del.result["applied"], true);
  EXPECT_FALSE(del.result.contains("backup_path"));
  EXPECT_FALSE(pathExists(sb.vhostPath(d)));
  EXPECT_TRUE(sb.manifestSites().empty());
  EXPECT_TRUE(waitNotListening(port2));
}

// Through the channel the plugin sees no master: a port another program
// holds is still refused before anything is written, while the port nginx
// itself listens on (a second site beside a first) is not.
TEST_F(SiteChannel, BusyPortsThroughTheChannel) {
  PrivateNginx nginx(sb.path("nginx"), sb.confDir());
  ASSERT_TRUE(nginx.start()) << nginx.errorLog();
  startEndpoint(nginx.commandLine());
  auto started = plugin();
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;

  const int busy = freePort();
  HeldPort held(busy);
  ASSERT_TRUE(held.ok());
  const Tree before = storeTree(sb);
  Answer c = p.call("site.create", {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}, {"port", busy}});
  ASSERT_FALSE(c.ok) << c.str();
  EXPECT_EQ(c.code, "E_CONFLICT");
  EXPECT_TRUE(c.message.starts_with(fmt::format("port {} 已被其他进程占用（pid {} ", busy, ::getpid()))) << c.message;
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");

  const int port = freePort();
  for (const char* d : {"a.test", "b.test"}) {
    Answer a =
        p.call("site.create", {{"domain", d}, {"root", sb.makeSiteRoot(d, {{"index.html", d}})}, {"port", port}});
    ASSERT_TRUE(a.ok) << d << ": " << a.str() << "\n" << ra->log();
  }
  EXPECT_TRUE(waitServed(port, "b.test", "/", 200, "b.test")) << nginx.errorLog();
}

// After a failing test or reload, whatever went through the channel is put
// back through the channel: every vhost and the manifest as before.
TEST_F(SiteChannel, FailuresAreUndoneThroughTheChannel) {
  startEndpoint(ngx.path());
  ngx.set({});
  for (const auto& [d, port] : {std::pair{"a.test", unboundPort(2)}, std::pair{"b.test", unboundPort(4)}}) {
    Answer c = callOnce(channelSpawnOptions(sb), "site.create",
                        {{"domain", d}, {"root", sb.makeSiteRoot(d, {})}, {"port", port}});
    ASSERT_TRUE(c.ok) << c.str() << "\n" << ra->log();
  }
  const Tree before = storeTree(sb);
  ASSERT_EQ(sb.manifestSites().size(), 2u);

  struct Case {
    std::string name, method;
    Json params;
    bool onReload;
    std::string code, prefix;
  };
  const Case cases[] = {
      {"edit, test",
       "site.setIndex",
       {{"domain", "a.test"}, {"files", {"home.htm"}}},
       false,
       "E_INVALID",
       tx::kTestFailedEdit},
      {"edit, reload",
       "site.setIndex",
       {{"domain", "a.test"}, {"files", {"home.htm"}}},
       true,
       "E_UPSTREAM",
       tx::kReloadFailedEdit},
      {"re-create, test",
       "site.create",
       {{"domain", "a.test"}, {"port", unboundPort(5)}},
       false,
       "E_INVALID",
       tx::kTestFailedCreate},
      {"create new, test",
       "site.create",
       {{"domain", "n.test"}, {"port", unboundPort(6)}},
       false,
       "E_INVALID",
       tx::kTestFailedCreate},
      {"delete, test", "site.delete", {{"domain", "b.test"}}, false, "E_INVALID", tx::kTestFailedDelete},
      {"delete, reload", "site.delete", {{"domain", "b.test"}}, true, "E_UPSTREAM", tx::kReloadFailedDelete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ngx.set({c.onReload ? nginxReload(1, "reload refused") : nginxTest(1, "test refused")});
    Answer a = callOnce(channelSpawnOptions(sb), c.method, c.params);
    ASSERT_FALSE(a.ok) << a.str();
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.prefix + channelFailure(c.onReload ? "nginx-reload" : "nginx-test",
                                                   c.onReload ? "reload refused" : "test refused"));
    EXPECT_EQ(diffTrees(before, storeTree(sb)), "") << ra->log();
  }

  // The sites still work afterwards.
  ngx.set({});
  Answer e = callOnce(channelSpawnOptions(sb), "site.setIndex", {{"domain", "a.test"}, {"files", {"home.htm"}}});
  ASSERT_TRUE(e.ok) << e.str();
  EXPECT_EQ(e.result["changed"], true);
  Answer d = callOnce(channelSpawnOptions(sb), "site.delete", {{"domain", "b.test"}});
  ASSERT_TRUE(d.ok) << d.str();
  EXPECT_FALSE(pathExists(sb.vhostPath("b.test")));
}

TEST_F(SiteChannel, RefusedByTheHost) {
  startEndpoint(ngx.path());
  ngx.set({});
  Answer c = callOnce(channelSpawnOptions(sb), "site.create",
                      {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}, {"port", unboundPort(1)}});
  ASSERT_TRUE(c.ok) << c.str();
  const Tree before = storeTree(sb);
  ra.reset();

  // The host is not root: every nginx action is refused with E_NEED_ROOT.
  auto r = RootAction::start(sb, {.dir = sb.confDir(),
                                  .nginx = ngx.path(),
                                  .extraArgs = {"--refuse", "nginx-test", "--refuse-message", "内核未以 root 运行"}});
  ASSERT_TRUE(r) << r.error().text;
  ra = std::move(*r);
  Answer e = callOnce(channelSpawnOptions(sb), "site.setIndex", {{"domain", "a.test"}, {"files", {"home.htm"}}});
  ASSERT_FALSE(e.ok);
  EXPECT_EQ(e.code, "E_NEED_ROOT");
  // The refusal is both the error and the output of the failed action: shown once.
  const std::string refusal = "E_NEED_ROOT: 内核未以 root 运行";
  EXPECT_EQ(e.message, std::string(tx::kLabelTest) + tx::kNeedRootSep + refusal);
  EXPECT_EQ(e.detail, Json({{"hint", tx::kNeedRootCommandHint}}));
  Answer d = callOnce(channelSpawnOptions(sb), "site.delete", {{"domain", "a.test"}});
  ASSERT_FALSE(d.ok);
  EXPECT_EQ(d.code, "E_NEED_ROOT");
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");
}

// A refusal longer than a message shows: cut once, shown once.
TEST_F(SiteChannel, LongRefusalShownOnceCutOnce) {
  startEndpoint(ngx.path());
  ngx.set({});
  Answer c = callOnce(channelSpawnOptions(sb), "site.create",
                      {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}, {"port", unboundPort(1)}});
  ASSERT_TRUE(c.ok) << c.str();
  ra.reset();
  const std::string longMessage(5000, 'x');
  auto r = RootAction::start(sb, {.dir = sb.confDir(),
                                  .nginx = ngx.path(),
                                  .extraArgs = {"--refuse", "nginx-test", "--refuse-message", longMessage}});
  ASSERT_TRUE(r) << r.error().text;
  ra = std::move(*r);
  Answer e = callOnce(channelSpawnOptions(sb), "site.setIndex", {{"domain", "a.test"}, {"files", {"home.htm"}}});
  EXPECT_EQ(e.code, "E_NEED_ROOT") << e.str();
  const std::string refusal = "E_NEED_ROOT: " + longMessage;
  EXPECT_EQ(e.message, std::string(tx::kLabelTest) + tx::kNeedRootSep + refusal.substr(0, 4096) + "…（输出截断）");
}

// A full state directory: the record of a change cannot be written there,
// so no change through the channel starts; conf.d and the manifest stay as
// they were and nginx is not run.
TEST_F(SiteChannel, FullStateDirectoryStopsAChangeBeforeTheChannel) {
  startEndpoint(ngx.path());
  ngx.set({});
  auto started = Plugin::start(channelSpawnOptions(sb, 256));
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  Answer c =
      p.call("site.create", {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}, {"port", unboundPort(2)}});
  ASSERT_TRUE(c.ok) << c.str() << "\n" << ra->log();
  EXPECT_EQ(fileMode(sb.vhostPath("a.test")), 0644) << "the endpoint wrote it, not the plugin";
  const std::string manifest = fmt::format("/proc/{}/root{}/tarv-site-manifest.json", p.pid(), sb.stateDir());
  const std::string manifestBefore = readText(manifest);
  ASSERT_NE(manifestBefore.find("a.test"), std::string::npos);
  const Tree before = snapshotTree(sb.confDir());
  ASSERT_TRUE(fillUp(p.pid(), sb.stateDir()));
  ngx.clearCalls();

  struct Case {
    std::string name, method;
    Json params;
  };
  const Case cases[] = {
      {"create new", "site.create", {{"domain", "n.test"}, {"port", unboundPort(4)}}},
      {"re-create", "site.create", {{"domain", "a.test"}, {"port", unboundPort(7)}}},
      {"delete", "site.delete", {{"domain", "a.test"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Answer a = p.call(k.method, k.params);
    ASSERT_FALSE(a.ok) << a.str();
    EXPECT_EQ(a.code, "E_INTERNAL");
    EXPECT_TRUE(a.message.starts_with("写入改动记录失败: ")) << a.message;
    EXPECT_EQ(diffTrees(before, snapshotTree(sb.confDir())), "") << ra->log();
    EXPECT_EQ(readText(manifest), manifestBefore);
  }
  EXPECT_TRUE(ngx.calls().empty()) << "nginx is not run after a failed store change";
}

// A 200 answer to the test action that is not the expected record is the
// endpoint's fault: E_INTERNAL saying so, never nginx refusing the change,
// and the edit is taken back.
TEST_F(SiteChannel, UnreadableTestAnswerIsTheEndpointsFault) {
  startEndpoint(ngx.path());
  ngx.set({});
  Answer c = callOnce(channelSpawnOptions(sb), "site.create",
                      {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}, {"port", unboundPort(1)}});
  ASSERT_TRUE(c.ok) << c.str();
  const Tree before = storeTree(sb);
  ra.reset();
  auto r = RootAction::start(
      sb, {.dir = sb.confDir(),
           .nginx = ngx.path(),
           .extraArgs = {"--refuse", "nginx-test", "--refuse-status", "200", "--refuse-body", "<html>gateway</html>"}});
  ASSERT_TRUE(r) << r.error().text;
  ra = std::move(*r);
  // The log of the endpoint before already says "listening": wait for this one.
  ASSERT_TRUE(waitFor([&] { return accepting(ra->socketPath()); }, Millis(10000)));
  Answer e = callOnce(channelSpawnOptions(sb), "site.setIndex", {{"domain", "a.test"}, {"files", {"home.htm"}}});
  ASSERT_FALSE(e.ok);
  EXPECT_EQ(e.code, "E_INTERNAL");
  EXPECT_TRUE(RE2::FullMatch(e.message,
                             "nginx 配置校验未完成：内核 root-action 的应答无法读取（解析 root-action "
                             "响应失败：.+）"))
      << e.message;
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");
}

// Only 200 means a vhost was written or deleted: any other status, with or
// without a body, is a failure and the manifest stays as it was.
TEST_F(SiteChannel, VHostActionsAnsweredWithoutTwoHundredFail) {
  startEndpoint(ngx.path());
  ngx.set({});
  Answer c = callOnce(channelSpawnOptions(sb), "site.create",
                      {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}, {"port", unboundPort(1)}});
  ASSERT_TRUE(c.ok) << c.str();
  const Tree before = storeTree(sb);
  for (const char* status : {"204", "301", "302"}) {
    for (const char* action : {"vhost-write", "vhost-delete"}) {
      SCOPED_TRACE(std::string(action) + " " + status);
      ra.reset();
      auto r =
          RootAction::start(sb, {.dir = sb.confDir(),
                                 .nginx = ngx.path(),
                                 .extraArgs = {"--refuse", action, "--refuse-status", status, "--refuse-body", ""}});
      ASSERT_TRUE(r) << r.error().text;
      ra = std::move(*r);
      ASSERT_TRUE(waitFor([&] { return accepting(ra->socketPath()); }, Millis(10000)));
      Answer a =
          std::string(action) == "vhost-write"
              ? callOnce(channelSpawnOptions(sb), "site.create",
                         {{"domain", "n.test"}, {"root", sb.makeSiteRoot("n.test", {})}, {"port", unboundPort(4)}})
              : callOnce(channelSpawnOptions(sb), "site.delete", {{"domain", "a.test"}});
      ASSERT_FALSE(a.ok) << a.str();
      EXPECT_EQ(a.code, "E_INTERNAL");
      EXPECT_NE(a.message.find(std::string("内核 root-action 返回 HTTP ") + status + ": "), std::string::npos)
          << a.message;
      EXPECT_EQ(diffTrees(before, storeTree(sb)), "");
    }
  }
}

// The host carries out a vhost write but answers after the plugin's limit
// (the test build with a 3 s limit): the outcome is unknown, so the plugin
// deletes the new file again through the channel and says so. No orphan is
// left for the next create to stumble over.
TEST_F(SiteChannel, LateAnsweredWriteIsTakenBack) {
  startEndpoint(ngx.path());
  ngx.set({});
  ra.reset();
  auto late = RootAction::start(
      sb, {.dir = sb.confDir(), .nginx = ngx.path(), .extraArgs = {"--late", "vhost-write", "--late-ms", "5000"}});
  ASSERT_TRUE(late) << late.error().text;
  ra = std::move(*late);
  tarvsite::SpawnOptions o = channelSpawnOptions(sb);
  ASSERT_EQ(o.args.back(), TARV_PLUGIN_BIN);
  o.args.back() = TARV_PLUGIN_SHORT_LIMIT_BIN;
  const std::string root = sb.makeSiteRoot("a.test", {});
  const Tree before = storeTree(sb);
  auto p = Plugin::start(o);
  ASSERT_TRUE(p) << p.error().text;
  Answer c = (*p)->call("site.create", {{"domain", "a.test"}, {"root", root}, {"port", unboundPort(1)}});
  ASSERT_FALSE(c.ok) << c.str();
  EXPECT_EQ(c.code, "E_INTERNAL");
  EXPECT_TRUE(c.message.starts_with("写入 vhost 失败: ")) << c.message;
  EXPECT_TRUE(c.message.ends_with("；通道超时，结果未知：已经通道删除可能写入的 vhost")) << c.message;
  // The write did happen (the endpoint carried it out before its late
  // answer), and the delete took it back.
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");
  EXPECT_FALSE(pathExists(sb.vhostPath("a.test")));

  // With a prompt endpoint the next create goes through.
  ra.reset();
  startEndpoint(ngx.path());
  Answer made = callOnce(channelSpawnOptions(sb), "site.create",
                         {{"domain", "a.test"}, {"root", root}, {"port", unboundPort(1)}});
  ASSERT_TRUE(made.ok) << made.str();
  EXPECT_EQ(made.result["created"], true);
}
