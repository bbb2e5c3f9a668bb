// site.setProxy and site.unsetProxy: the upstream rule and both verbs
// through the edit transaction.
#include "features/proxy.h"

#include <gtest/gtest.h>

#include "support/rule_table.h"
#include "support/site_sandbox.h"
#include "vhost/parse.h"
#include "vhost/render.h"

namespace tarv::features {
namespace {

using namespace tarv::testsupport;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// The tables below compare these texts whole with the returned message, so new wording in the
// upstream rule must be carried over here. kPort, kTLS and kEmpty also appear in
// RefusalsTouchNothing, which shows that setProxyHandler hands on the parser's message unaltered.
const std::string kShape = "upstream 必须是 http://host:port（host 只允许域名或 IP，禁止路径与凭据）";
const std::string kPort = "upstream 端口必须在 1..65535";
const std::string kTLS = "upstream 只支持 http://，TLS 终止由站点 SSL 承担";
const std::string kEmpty = "缺少必填字段 upstream";

TEST(ParseUpstream, Rules) {
  struct Case {
    std::string in, out, error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", ""},
      {"  http://app.internal:3000 \t", "http://app.internal:3000", ""},
      {"http://a:1", "http://a:1", ""},
      {"http://a-b.c-d.example:65535", "http://a-b.c-d.example:65535", ""},
      {"http://localhost:08080", "http://localhost:08080", ""},
      {"http://h:00001", "http://h:00001", ""},
      {"", "", kEmpty},
      {" \t\n", "", kEmpty},
      {"http://h:0", "", kPort},
      {"http://h:00000", "", kPort},
      {"http://h:65536", "", kPort},
      {"http://h:99999", "", kPort},
      {"http://h:123456", "", kShape},
      {"http://h:8080/", "", kShape},
      {"http://h:8080/app", "", kShape},
      {"http://user:pw@h:8080", "", kShape},
      {"http://user@h:8080", "", kShape},
      {"HTTP://h:8080", "", kShape},
      {"http://h", "", kShape},
      {"http://h:", "", kShape},
      {"http://[::1]:8080", "", kShape},
      {"http://::1:8080", "", kShape},
      {"http://-h:8080", "", kShape},
      {"http://h-:8080", "", kShape},
      {"http://h:8080\n;", "", kShape},
      {"http://h:80;", "", kShape},
      {"http://h:80{", "", kShape},
      {"http://h:80 ; return 200", "", kShape},
      {"http://h\n:80", "", kShape},
      {"http://h k:80", "", kShape},
      {"http://h_k:80", "", kShape},
      {"http://hé:80", "", kShape},
      {"ftp://h:21", "", kShape},
      {"h:8080", "", kShape},
      {"https://h:8443", "", kTLS},
      {"https://h:0", "", kTLS},
      {"https://", "", kTLS},
  };
  expectRuleTable(cases, [](const auto& in) { return parseUpstream(in); });
}

// GoogleTest builds a new fixture object for each test, so no test sees the site of another. sb
// must stay declared before svc: members are initialised in declaration order, and svc comes from
// sb.service().
class ProxyVerbs : public ::testing::Test {
 protected:
  SiteSandbox sb;
  site::SiteService svc = sb.service();
  const std::string d = "x.example.com";

  // Creates a plain static site on port 80 through the service, then drops the recorded commands,
  // so that the later checks of sb.calls() see only what the verb under test ran. A failed ASSERT
  // here keeps the test body from running on a site that does not exist.
  void SetUp() override {
    ASSERT_TRUE(svc.create(d, false, "/srv/x", 80, "").has_value());
    sb.clearCalls();
  }
  // Rewrites the site's vhost from a model changed by f.
  void reshape(const std::function<void(vhost::SiteState&)>& f) {
    // Parses the stored file, changes the model and writes the rendered text straight back, past
    // svc. This sets up states without going through the verbs being tested.
    vhost::SiteState m = vhost::parseSiteState(d, readText(sb.vhost(d)), sb.env);
    f(m);
    replaceText(sb.vhost(d), vhost::renderVHost(m));
  }
  // Reads the file anew at each call, so the expectations test what was stored and can be parsed
  // back, not what the handler claims in its reply.
  vhost::SiteState model() const { return vhost::parseSiteState(d, readText(sb.vhost(d)), sb.env); }
};

TEST_F(ProxyVerbs, SetReplaceUnset) {
  // Kept for the comparison after the unset, which expects this very text again.
  const std::string original = readText(sb.vhost(d));
  auto r = setProxyHandler(svc, R"({"domain":"x.example.com","upstream":" http://127.0.0.1:3000 "})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto j = Json::parse(*r);
  // Json is ordered_json, which keeps keys in the order of the reply text, and the vectors compare
  // element by element. A moved key therefore fails here just like a missing or an added one.
  EXPECT_EQ(keysOf(j), (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded",
                             "backup_path", "proxy", "upstream", "ws", "rewrite_cleared"}));
  EXPECT_EQ(j["proxy"], true);
  EXPECT_EQ(j["upstream"], "http://127.0.0.1:3000");
  EXPECT_EQ(j["ws"], false);
  EXPECT_EQ(j["rewrite_cleared"], false);
  EXPECT_EQ(j["changed"], true);
  // An edit that changes the file runs the configuration test first and the reload after it, once
  // each. The exact string would also catch a swapped order or a second reload.
  EXPECT_EQ(sb.calls(), "-t\n-s reload\n");
  EXPECT_EQ(model().proxy, (vhost::ProxyState{"http://127.0.0.1:3000", false}));
  const std::string plain = readText(sb.vhost(d));
  // With ws left out it counts as false, and no Upgrade header may be written.
  EXPECT_EQ(plain.find("Upgrade"), std::string::npos);
  EXPECT_EQ(plain.find("try_files $uri $uri/ =404;"), std::string::npos) << "the proxy takes /";

  // Replaced, not merged: a new upstream with ws.
  r = setProxyHandler(svc, R"({"domain":"x.example.com","upstream":"http://app:08080","ws":true})");
  ASSERT_TRUE(r.has_value());
  j = Json::parse(*r);
  EXPECT_EQ(j["upstream"], "http://app:08080");
  EXPECT_EQ(j["ws"], true);
  EXPECT_EQ(model().proxy, (vhost::ProxyState{"http://app:08080", true}));
  const std::string ws = readText(sb.vhost(d));
  // The text is matched with its indentation. The "# ws: 1" line stands directly above the
  // location, and the port is written as 08080, the way it was given.
  EXPECT_NE(ws.find("    # ws: 1\n    location / {\n        proxy_pass http://app:08080;\n"), std::string::npos) << ws;
  EXPECT_NE(ws.find("        proxy_http_version 1.1;\n        proxy_set_header Upgrade $http_upgrade;\n"
                    "        proxy_set_header Connection \"upgrade\";\n    }\n"),
            std::string::npos)
      << ws;

  // The same again: unchanged, nothing run.
  sb.clearCalls();
  r = setProxyHandler(svc, R"({"domain":"x.example.com","upstream":"http://app:08080","ws":true})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Json::parse(*r)["changed"], false);
  EXPECT_EQ(sb.calls(), "");

  auto u = unsetProxyHandler(svc, R"({"domain":"x.example.com"})");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  j = Json::parse(*u);
  // The unset reply ends with proxy alone: upstream, ws and rewrite_cleared belong to the set
  // verb.
  EXPECT_EQ(keysOf(j), (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded",
                             "backup_path", "proxy"}));
  EXPECT_EQ(j["proxy"], false);
  EXPECT_EQ(j["changed"], true);
  // Compared as whole text, so set, replace and unset together may not leave a stray marker, blank
  // line or header behind.
  EXPECT_EQ(readText(sb.vhost(d)), original) << "the static site as before";

  // Unset on a site without a proxy: a success that changes nothing.
  sb.clearCalls();
  u = unsetProxyHandler(svc, R"({"domain":"x.example.com"})");
  ASSERT_TRUE(u.has_value());
  // The whole reply is compared because its shape differs from that of a real change: backup_path
  // is absent, test_skipped and reload_skipped are added, and applied is still true although
  // changed is false.
  EXPECT_EQ(Json::parse(*u), Json::parse(R"({"nginx_mode":"host","domain":"x.example.com","vhost_path":")" +
                                         sb.vhost(d) + R"(","changed":false,"applied":true,"test_passed":false,
      "reloaded":false,"test_skipped":true,"reload_skipped":true,"proxy":false})"));
  EXPECT_EQ(sb.calls(), "");
}

TEST_F(ProxyVerbs, ClearsTheTemplateKeepsPHP) {
  const vhost::PhpState php{"8.2", "/run/php/php8.2-fpm.sock"};
  // Stores a template and a PHP hookup together, so the test can tell that the proxy removes the
  // first and leaves the second.
  reshape([&](vhost::SiteState& m) {
    m.rewrite = "laravel";
    m.php = php;
  });
  auto r = setProxyHandler(svc, R"({"domain":"x.example.com","upstream":"http://127.0.0.1:9000"})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(Json::parse(*r)["rewrite_cleared"], true);
  const auto m = model();
  EXPECT_EQ(m.rewrite, "none");
  EXPECT_EQ(m.php, php);
  // The model alone would not show a leftover marker that parses as "none", so the text is
  // searched as well.
  EXPECT_EQ(readText(sb.vhost(d)).find("tarv-site:rewrite"), std::string::npos);

  // Unsetting keeps the template "none" and the PHP hookup.
  auto u = unsetProxyHandler(svc, R"({"domain":"x.example.com"})");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(model().rewrite, "none");
  EXPECT_EQ(model().php, php);
}

// Hand-written rules that take "/": with a configuration test the test
// refuses the second root location and the edit is undone; without one the
// edit is refused before anything is written.
TEST_F(ProxyVerbs, SecondRootLocation) {
  // The custom rules are held as one string per line. Their "location / {" claims the path that
  // the proxy location needs too.
  reshape([](vhost::SiteState& m) { m.rewriteCustom = {"location / {", "    try_files $uri /index.html;", "}"}; });
  // Taken after reshape, so the rollback has to bring back the file with the custom rules, not the
  // one SetUp created.
  const auto before = sb.files();
  const std::string params = R"({"domain":"x.example.com","upstream":"http://127.0.0.1:3000"})";

  // The test script prints a message and exits with 1. That printed text must turn up in the error
  // below, so the caller learns nginx's own reason.
  sb.fakeNginx("echo duplicate location /; exit 1", "exit 0");
  auto tested = setProxyHandler(svc, params);
  ASSERT_FALSE(tested.has_value());
  EXPECT_EQ(tested.error().code, "E_INVALID");
  EXPECT_TRUE(tested.error().message.starts_with("nginx 配置校验失败，已回滚: ")) << tested.error().message;
  EXPECT_NE(tested.error().message.find("duplicate location /"), std::string::npos) << tested.error().message;
  EXPECT_EQ(sb.files(), before);

  // svc was obtained while the test was still enabled, so a second service is requested once the
  // setting is "off".
  sb.env.nginxTestCmd = "off";
  sb.clearCalls();
  auto untested = sb.service();
  auto r = setProxyHandler(untested, params);
  ASSERT_FALSE(r.has_value());
  // The code differs from the tested case: E_INVALID stands for a configuration that nginx
  // refused, E_CONFLICT for a clash found without asking nginx.
  EXPECT_EQ(r.error().code, "E_CONFLICT");
  EXPECT_EQ(r.error().message,
            "location / 被两处占用：自定义伪静态（site.rewrite.set）与反向代理（site.setProxy）。nginx "
            "配置校验未启用，这样的 vhost 会在 nginx 下次加载时被拒绝，已拒绝保存：请先移除其中一处");
  EXPECT_EQ(sb.calls(), "");
  EXPECT_EQ(sb.files(), before);
}

TEST_F(ProxyVerbs, RefusalsTouchNothing) {
  const auto before = sb.files(true);
  struct Case {
    std::string params, code, message;
  };
  // One snapshot is compared after the last row, so a trace left by any of these requests fails
  // the test. The rows cover a missing field, a wrong JSON type, a broken upstream rule and, with
  // a valid upstream, an unknown site.
  const std::vector<Case> cases = {
      {R"({"upstream":"http://h:1"})", "E_INVALID", "缺少必填字段 domain"},
      {R"({"domain":"x.example.com","upstream":"https://h:1"})", "E_INVALID", kTLS},
      {R"({"domain":"x.example.com"})", "E_INVALID", kEmpty},
      {R"({"domain":"x.example.com","upstream":"http://h:1","ws":"yes"})", "E_INVALID",
       "params 解析失败: json: cannot unmarshal string into field ws of type bool"},
      {R"({"domain":"x.example.com","upstream":"http://h:65536"})", "E_INVALID", kPort},
      {R"({"domain":"nope.example.com","upstream":"http://h:1"})", "E_NOTFOUND", "站点不存在：nope.example.com"},
  };
  for (const auto& c : cases) {
    auto r = setProxyHandler(svc, c.params);
    ASSERT_FALSE(r.has_value()) << c.params;
    EXPECT_EQ(r.error().code, c.code) << c.params;
    EXPECT_EQ(r.error().message, c.message) << c.params;
  }
  // An upper-case domain is refused for its form. The answer is not "site not found", so the name
  // is checked before the lookup.
  auto u = unsetProxyHandler(svc, R"({"domain":"Bad"})");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message, "domain 必须为小写");
  EXPECT_EQ(sb.files(true), before);
  EXPECT_EQ(sb.calls(), "");
}

}  // namespace
}  // namespace tarv::features
