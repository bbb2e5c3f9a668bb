// site.setRewrite and site.getRewrite: template names, the proxy clearing,
// the PHP hookup of PHP templates, and the second root location.
#include "features/rewrite.h"

#include <gtest/gtest.h>

#include "features/customrewrite.h"
#include "support/site_sandbox.h"
#include "vhost/parse.h"
#include "vhost/render.h"

namespace tarv::features {
namespace {

using namespace tarv::testsupport;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// The message lists the accepted names, so adding a template means changing this text as well as
// the table.
const std::string kNames = "template 必须是 none|wordpress|laravel|thinkphp|discuz|nextjs";

TEST(NormalizeTemplate, NamesAndRefusals) {
  struct Case {
    std::string in, out, message;
  };
  // An empty message marks an accepted row. Names are trimmed and lower-cased before the lookup,
  // but inner spaces stay, so "word press" is unknown. The last row begins with a full-width
  // letter, which must not be folded to a plain "w".
  const std::vector<Case> cases = {
      {"  WordPress ", "wordpress", ""},
      {"none", "none", ""},
      {"NEXTJS", "nextjs", ""},
      {"\tLaravel\n", "laravel", ""},
      {"thinkPHP", "thinkphp", ""},
      {"discuz", "discuz", ""},
      {"", "", "缺少必填字段 template"},
      {"   ", "", "缺少必填字段 template"},
      {"word press", "", kNames},
      {"wordpress;", "", kNames},
      {"joomla", "", kNames},
      {"Ｗordpress", "", kNames},
  };
  for (const auto& c : cases) {
    auto r = normalizeTemplate(c.in);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().code, "E_INVALID");
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// sb and d must stay above svc, because the initialiser of svc already uses both to create the
// site. EXPECT_TRUE is used there since the ASSERT macros return without a value and cannot stand
// in a lambda that returns the service.
struct RewriteSite : ::testing::Test {
  SiteSandbox sb;
  const std::string d = "r.example.com";
  tarv::site::SiteService svc = [this] {
    auto s = sb.service();
    EXPECT_TRUE(s.create(d, false, "/srv/r", 80, "").has_value());
    return s;
  }();
  // Runs after the members are built, so the commands caused by creating the site are gone before
  // the test body starts.
  void SetUp() override { sb.clearCalls(); }

  vhost::SiteState model() { return vhost::parseSiteState(d, readText(sb.vhost(d)), sb.env); }
  // Writes the rendered model directly, past svc, to set up states the verb under test did not
  // produce.
  void store(const vhost::SiteState& m) { replaceText(sb.vhost(d), vhost::renderVHost(m)); }
  std::expected<Json, pluginapi::Error> set(const std::string& tpl) {
    auto r = setRewriteHandler(svc, Json{{"domain", d}, {"template", tpl}}.dump());
    if (!r) return std::unexpected(r.error());
    return Json::parse(*r);
  }
};

TEST_F(RewriteSite, TemplatesClearAProxyAndHookUpPHP) {
  const std::string php = sb.tmp / "php";
  // The socket holder lives to the end of the test, so both sockets stay around for the later
  // steps, including those that expect no PHP hookup.
  Sockets fpm;
  fpm.listen(php + "/php7.4-fpm.sock");
  fpm.listen(php + "/php8.3-fpm.sock");

  vhost::SiteState m = model();
  m.proxy = vhost::ProxyState{"http://127.0.0.1:3000", true};
  store(m);
  // The site has a proxy and no PHP, and the template needs PHP. One call must therefore clear the
  // proxy and hook up a socket; of 7.4 and 8.3 the newer one is expected.
  auto j = set("  WordPress ");
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(keysOf(*j),
            (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded", "backup_path",
                  "template", "proxy_cleared", "php_enabled", "php_auto_enabled", "php_version"}));
  EXPECT_EQ((*j)["template"], "wordpress");
  EXPECT_EQ((*j)["proxy_cleared"], true);
  EXPECT_EQ((*j)["php_enabled"], true);
  EXPECT_EQ((*j)["php_auto_enabled"], true);
  EXPECT_EQ((*j)["php_version"], "8.3");
  m = model();
  EXPECT_EQ(m.rewrite, "wordpress");
  EXPECT_EQ(m.proxy, std::nullopt);
  EXPECT_EQ(m.php, (vhost::PhpState{"8.3", php + "/php8.3-fpm.sock"}));

  // A site with PHP keeps it, whatever the template.
  for (const std::string t : {"thinkphp", "nextjs", "none"}) {
    // php_auto_enabled tells whether this very call added the hookup. It is false here because the
    // site already had 8.3, even for nextjs and none, which would not have asked for it.
    j = set(t);
    ASSERT_TRUE(j) << j.error().message;
    EXPECT_EQ((*j)["proxy_cleared"], false);
    EXPECT_EQ((*j)["php_enabled"], true);
    EXPECT_EQ((*j)["php_auto_enabled"], false);
    EXPECT_EQ((*j)["php_version"], "8.3");
    EXPECT_EQ(model().php, (vhost::PhpState{"8.3", php + "/php8.3-fpm.sock"}));
  }

  // "none" clears a proxy too and leaves the default static location.
  m = model();
  m.proxy = vhost::ProxyState{"http://127.0.0.1:3000", false};
  // Without PHP in the model and with the sockets still present, php_enabled shows that "none"
  // does not hook up PHP by itself. php_version is then left out, not sent empty.
  m.php.reset();
  store(m);
  j = set("none");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["proxy_cleared"], true);
  EXPECT_EQ((*j)["php_enabled"], false);
  EXPECT_FALSE(j->contains("php_version"));
  m = model();
  // If a proxy were still in the file, the reset would drop it from the model and the rendered
  // text would differ from the file. The comparison thus shows both that it is gone and that the
  // file is what the renderer writes.
  m.proxy.reset();
  EXPECT_EQ(readText(sb.vhost(d)), vhost::renderVHost(m));
  EXPECT_NE(readText(sb.vhost(d)).find("        try_files $uri $uri/ =404;\n"), std::string::npos);

  // nextjs needs no PHP.
  j = set("nextjs");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["php_enabled"], false);
  EXPECT_EQ((*j)["php_auto_enabled"], false);
  EXPECT_FALSE(j->contains("php_version"));

  auto g = getRewriteHandler(svc, Json{{"domain", d}}.dump());
  ASSERT_TRUE(g);
  // Compared as text, so the key order and spacing of the reply count too.
  EXPECT_EQ(*g, Json({{"domain", d}, {"vhost_path", sb.vhost(d)}, {"template", "nextjs"}, {"enabled", true}}).dump());
}

TEST_F(RewriteSite, ConfiguredSocketFirstAndRefusalWithoutFPM) {
  // No socket anywhere: refused with the resolution's message, nothing written.
  const auto before = sb.files(true);
  // No Sockets object exists yet, so detection finds nothing. The message must name both the
  // template and the directory that was scanned.
  auto j = set("laravel");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().code, "E_INVALID");
  EXPECT_EQ(
      j.error().message,
      "伪静态模板 laravel 需要 PHP-FPM 才能运行；未检测到可用的 PHP-FPM socket（已扫描 " + (sb.tmp / "php") +
          "）。请先安装并启动 PHP-FPM（Debian/Ubuntu: apt install php-fpm；RHEL: dnf install php-fpm），再重试；若 "
          "nginx 运行在容器内，请在插件配置 php_fpm_socket 里填容器内 socket "
          "路径。本插件不会生成一个跑不起来的静态站来假装成功");
  EXPECT_EQ(sb.files(true), before);
  EXPECT_EQ(sb.calls(), "");

  // The configured socket wins over a detected one.
  Sockets found;
  found.listen(sb.tmp / "php/php8.3-fpm.sock");
  // The two versions differ on purpose: 8.3 could be detected, 8.1 is only configured. The test
  // opens no listener at the configured path, and the reported version matches the one in its file
  // name.
  sb.env.phpFpmSocket = "/run/php/php8.1-fpm.sock";
  // The earlier service was requested before the socket was configured, so a new one is taken.
  svc = sb.service();
  j = set("discuz");
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ((*j)["php_auto_enabled"], true);
  EXPECT_EQ((*j)["php_version"], "8.1");
  EXPECT_EQ(model().php, (vhost::PhpState{"8.1", "/run/php/php8.1-fpm.sock"}));
}

TEST_F(RewriteSite, RefusalsAndReads) {
  const auto before = sb.files(true);
  struct Case {
    std::string params, code, message;
  };
  // A blank template counts as missing, while "Word Press" is present but unknown, so the two get
  // different messages. The unknown site is sent with a valid template, so only the lookup can
  // refuse it.
  const std::vector<Case> cases = {
      {R"({"template":"none"})", "E_INVALID", "缺少必填字段 domain"},
      {R"({"domain":"r.example.com"})", "E_INVALID", "缺少必填字段 template"},
      {R"({"domain":"r.example.com","template":" "})", "E_INVALID", "缺少必填字段 template"},
      {R"({"domain":"r.example.com","template":"Word Press"})", "E_INVALID", kNames},
      {R"({"domain":"r.example.com","template":7})", "E_INVALID",
       "params 解析失败: json: cannot unmarshal number 7 into field template of type string"},
      {R"({"domain":"x.example.com","template":"none"})", "E_NOTFOUND", "站点不存在：x.example.com"},
  };
  for (const auto& c : cases) {
    auto r = setRewriteHandler(svc, c.params);
    ASSERT_FALSE(r.has_value()) << c.params;
    EXPECT_EQ(r.error().code, c.code) << c.params;
    EXPECT_EQ(r.error().message, c.message) << c.params;
  }
  EXPECT_EQ(sb.files(true), before);
  EXPECT_EQ(sb.calls(), "");

  // The read verb reports an unknown site with the same text as the write verb.
  auto g = getRewriteHandler(svc, R"({"domain":"x.example.com"})");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "站点不存在：x.example.com");
  g = getRewriteHandler(svc, Json{{"domain", d}}.dump());
  ASSERT_TRUE(g);
  // enabled is true although the template is "none", so it must not be read as "a template is
  // active".
  EXPECT_EQ(*g, Json({{"domain", d}, {"vhost_path", sb.vhost(d)}, {"template", "none"}, {"enabled", true}}).dump());
}

// Hand-written rules that take "/" beside a template: with no configuration
// test to refuse it, the template is refused before anything is written.
TEST_F(RewriteSite, SecondRootLocationWithoutATestIsRefused) {
  vhost::SiteState m = model();
  m.rewriteCustom = {"location / {", "    try_files $uri /index.html;", "}"};
  store(m);
  // With the test off, nginx cannot refuse the doubled location, so the handler has to find the
  // clash itself. The service is requested again after the setting changes.
  sb.env.nginxTestCmd = "off";
  svc = sb.service();
  const auto before = sb.files(true);
  auto j = set("nextjs");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().code, "E_CONFLICT");
  EXPECT_EQ(j.error().message,
            "location / 被两处占用：自定义伪静态（site.rewrite.set）与伪静态模板 nextjs（site.setRewrite）。nginx "
            "配置校验未启用，这样的 vhost 会在 nginx 下次加载时被拒绝，已拒绝保存：请先移除其中一处");
  EXPECT_EQ(sb.files(true), before);
  EXPECT_EQ(sb.calls(), "");
  // "none" leaves the rules alone with "/".
  j = set("none");
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ((*j)["changed"], false);
}

}  // namespace
}  // namespace tarv::features
