// The proxy, redirect and password verbs in channel mode: the plugin writes
// vhosts and runs nginx through the stand-in root-action endpoint
// (`tarv-site root-action`) and sees conf.d as it sees a root-owned
// directory. The password file is the plugin's own write next to the vhost,
// which the channel does not carry: that verb is refused with a clear error
// and changes nothing.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/harness.h"
#include "support/texts.h"

using namespace tarv::e2e;
namespace tx = tarv::e2e::text;

namespace {

constexpr const char* kChannelPasswordHint =
    "内核受控写通道只写 vhost 文件（vhost-write），没有写密码文件的动作；密码文件须由插件进程直接写在 vhost "
    "旁，以 root 重启 Tarv 也不能代写。当前部署下无法开启密码访问，vhost 与密码文件均未改动。";

class FeaturesChannel : public ::testing::Test {
 protected:
  PluginSandbox sb{"fchan"};
  std::unique_ptr<PrivateNginx> ngx;
  std::unique_ptr<RootAction> ra;
  const std::string d = "c.test";
  int port = 0;

  void SetUp() override {
    if (auto why = channelUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ngx = std::make_unique<PrivateNginx>(sb.path("nginx"), sb.confDir());
    ASSERT_TRUE(ngx->start()) << ngx->errorLog();
    auto r = RootAction::start(sb, {.dir = sb.confDir(), .nginx = ngx->commandLine()});
    ASSERT_TRUE(r) << r.error().text;
    ra = std::move(*r);
    sb.setEnv(ra->pluginEnv());
    sb.setEnv("TARV_NGINX_MODE", "host");
    port = freePort();
    Answer c =
        callOnce(channelSpawnOptions(sb), "site.create",
                 {{"domain", d}, {"root", sb.makeSiteRoot(d, {{"index.html", "channel site\n"}})}, {"port", port}});
    ASSERT_TRUE(c.ok) << c.str() << "\n" << ra->log();
    ASSERT_TRUE(waitServed(port, d, "/", 200, "channel site\n")) << ngx->errorLog();
  }
};

}  // namespace

TEST_F(FeaturesChannel, ProxyAndRedirectThroughTheEndpoint) {
  const int upPort = freePort();
  auto app = Child::spawn({TARV_SITE_BIN, "upstream", "--port", std::to_string(upPort), "--body", "app\n"}, {}, "");
  ASSERT_TRUE(app) << app.error().text;
  ASSERT_TRUE(waitServed(upPort, "up", "/", 200, "app\n"));

  Answer s = callOnce(channelSpawnOptions(sb), "site.setProxy",
                      {{"domain", d}, {"upstream", "http://127.0.0.1:" + std::to_string(upPort)}});
  ASSERT_TRUE(s.ok) << s.str() << "\n" << ra->log();
  EXPECT_EQ(s.result["vhost_path"], channelVhostPath(sb, d));
  EXPECT_EQ(s.result["changed"], true);
  EXPECT_EQ(s.result["test_passed"], true);
  EXPECT_EQ(s.result["reloaded"], true);
  EXPECT_FALSE(s.result.contains("backup_path")) << "no backup with the channel";
  EXPECT_TRUE(waitServed(port, d, "/", 200, "app\n")) << ngx->errorLog();

  Answer r = callOnce(channelSpawnOptions(sb), "site.setRedirect",
                      {{"domain", d}, {"from_path", "/go"}, {"to_url", "https://example.com/"}});
  ASSERT_TRUE(r.ok) << r.str();
  EXPECT_EQ(r.result["redirects"], 1);
  const HttpReply g = pollGet(
      port, d, "/go", [](const HttpReply& h) { return h.status == 301 && location(h) == "https://example.com/"; });
  EXPECT_EQ(g.status, 301) << g.headers;
  EXPECT_EQ(location(g), "https://example.com/");

  Answer ur = callOnce(channelSpawnOptions(sb), "site.unsetRedirect", {{"domain", d}, {"from_path", "/go"}});
  ASSERT_TRUE(ur.ok) << ur.str();
  EXPECT_EQ(ur.result["removed"], true);
  Answer u = callOnce(channelSpawnOptions(sb), "site.unsetProxy", {{"domain", d}});
  ASSERT_TRUE(u.ok) << u.str();
  EXPECT_TRUE(waitServed(port, d, "/", 200, "channel site\n"));
  EXPECT_TRUE(waitServed(port, d, "/go", 404));
}

// The password file would lie beside the vhost in the channel's conf.d,
// which the plugin cannot write: a true error, nothing written.
TEST_F(FeaturesChannel, PasswordCannotBeWrittenThroughTheChannel) {
  const Tree before = storeTree(sb);
  const Json params = {{"domain", d}, {"username", "admin"}, {"password", "channel-secret"}};

  // A plugin with root, conf.d read-only to it: the write error itself.
  Answer a = callOnce(channelSpawnOptions(sb), "site.setPassword", params);
  ASSERT_FALSE(a.ok) << a.str();
  EXPECT_EQ(a.code, "E_INTERNAL");
  EXPECT_TRUE(RE2::FullMatch(a.message, RE2::QuoteMeta("写入密码文件失败: 创建临时文件: open " +
                                                       std::string(kChannelConfDir) + "/.tarv-auth-") +
                                            "[0-9a-f]{16}" + RE2::QuoteMeta(".tmp: ") + ".+"))
      << a.message;
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");

  // The plugin without root, conf.d owned by root: E_NEED_ROOT, saying that
  // root for the host would not help.
  if (auto why = unprivilegedUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  Answer n = callOnce(channelUnprivilegedSpawnOptions(sb), "site.setPassword", params);
  ASSERT_FALSE(n.ok) << n.str();
  EXPECT_EQ(n.code, "E_NEED_ROOT");
  EXPECT_TRUE(
      RE2::FullMatch(n.message, RE2::QuoteMeta(tx::kConfDirRootA + std::string(kChannelConfDir) + tx::kConfDirRootB) +
                                    ".+" + RE2::QuoteMeta("）")))
      << n.message;
  EXPECT_EQ(n.detail, Json({{"hint", kChannelPasswordHint}}));
  EXPECT_EQ(n.str().find("channel-secret"), std::string::npos);
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");

  // Clearing a site that is not protected works as anywhere.
  Answer c = callOnce(channelUnprivilegedSpawnOptions(sb), "site.clearPassword", {{"domain", d}});
  ASSERT_TRUE(c.ok) << c.str();
  EXPECT_EQ(c.result["hint"], "该站点本来就没有开启密码访问。");
  EXPECT_TRUE(waitServed(port, d, "/", 200, "channel site\n"));
}
