// site.rewrite.set, site.rewrite.get and site.rewrite.remove with a fake
// nginx: what is stored and answered, the competition for "/", and the load
// check against the configuration dump.
#include "features/customrewrite.h"

#include <gtest/gtest.h>

#include "features/rewrite.h"
#include "support/site_sandbox.h"
#include "vhost/customrules.h"
#include "vhost/parse.h"
#include "vhost/render.h"

namespace tarv::features {
namespace {

using namespace tarv::testsupport;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// Runs the custom rewrite handlers on one sandboxed site and judges them three ways: by the JSON
// answer, by the vhost file read back from disk, and by the arguments the fake nginx logged. The
// fixture creates the site and then empties the log, so a test sees its own calls alone. A change
// that succeeds runs the config test, the dump and the reload in that order; a dump that lacks the
// new block or the site's name stops the reload and brings the old file back. Input refused up
// front leaves both files and log untouched.
const std::string kMarkerMissing =
    "nginx -T 未包含伪静态受管块标记 # >>> tarv-site:rewrite-custom >>>：配置已写入但未被加载（检查 conf.d 是否被 "
    "include、站点是否停用），已回滚";

// Members are built in declaration order, and the initialiser of svc uses both sb and d, so svc
// has to stay below them.
struct CustomSite : ::testing::Test {
  SiteSandbox sb;
  const std::string d = "c.example.com";
  // The lambda is called on the spot to create the site while the member is built. It uses EXPECT
  // because ASSERT expands to a bare return, which a lambda returning a value can't hold.
  tarv::site::SiteService svc = [this] {
    auto s = sb.service();
    EXPECT_TRUE(s.create(d, false, "/srv/c", 80, "").has_value());
    return s;
  }();
  void SetUp() override { sb.clearCalls(); }

  // Parses the file on disk anew at each call, so a check on the model is a check on what was
  // written.
  vhost::SiteState model() { return vhost::parseSiteState(d, readText(sb.vhost(d)), sb.env); }
  // Writes the rendered model straight to disk, past the handlers and nginx, so preparing a state
  // adds nothing to the call log.
  void store(const vhost::SiteState& m) { replaceText(sb.vhost(d), vhost::renderVHost(m)); }
  // Hands the handler's error on unchanged. The answer is parsed as ordered_json, which keeps the
  // key order that keysOf is compared on.
  std::expected<Json, pluginapi::Error> set(const std::string& text) {
    auto r = customRewriteSetHandler(svc, Json{{"domain", d}, {"text", text}}.dump());
    if (!r) return std::unexpected(r.error());
    return Json::parse(*r);
  }
  // A failed call is recorded and yields a null Json, so the caller's comparison fails too instead
  // of reading a missing value.
  Json get() {
    auto r = customRewriteGetHandler(svc, Json{{"domain", d}}.dump());
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? Json::parse(*r) : Json();
  }
  // A fake nginx whose dump prints the given text.
  void dumpPrints(const std::string& text) {
    // The text goes through a file that the script prints with cat, so quotes or dollar signs in
    // it need no shell escaping.
    replaceText(sb.tmp / "dump.txt", text);
    // The arguments are logged before the case statement, so a -T call shows in the log like the
    // others. The final exit 0 lets the test and the reload pass, which leaves the dump text as
    // the one thing that can fail a change.
    tarv::testsupport::writeScript(sb.nginx, "echo \"$*\" >> '" + sb.log + "'\ncase \"$1\" in\n  -T) cat '" +
                                                 (sb.tmp / "dump.txt") + "' ;;\nesac\nexit 0");
  }
};

TEST_F(CustomSite, SetGetRemove) {
  const std::string text =
      "\r\n# old links\r\nlocation /old {\r\n    rewrite ^/old/(.*)$ /new/$1 permanent;  \r\n}\r\n\r\n";
  auto j = set(text);
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(keysOf(*j), (Keys{"nginx_mode", "domain", "changed", "applied", "test_passed", "reloaded", "backup_path",
                              "vhost_path", "lines", "bytes", "root_location", "proxy_cleared"}));
  // What is left after tidying: the carriage returns, the blanks behind "permanent;" and the blank
  // lines at both ends are gone, while the inner indentation stays.
  const std::string stored = "# old links\nlocation /old {\n    rewrite ^/old/(.*)$ /new/$1 permanent;\n}";
  EXPECT_EQ((*j)["vhost_path"], sb.vhost(d));
  EXPECT_EQ((*j)["lines"], 4);
  // Line breaks between the lines count, but there is none after the last: 11 + 15 + 42 + 1
  // characters and 3 breaks make 72.
  EXPECT_EQ((*j)["bytes"], stored.size());
  EXPECT_EQ((*j)["root_location"], false);
  EXPECT_EQ((*j)["proxy_cleared"], false);
  EXPECT_EQ(sb.calls(), "-t\n-T\n-s reload\n");
  // ordered_json compares objects as sequences, so this fixes the order of the keys as well as
  // their values.
  EXPECT_EQ(get(), Json({{"domain", d},
                         {"vhost_path", sb.vhost(d)},
                         {"text", stored},
                         {"lines", 4},
                         {"bytes", stored.size()},
                         {"present", true},
                         {"enabled", true},
                         {"root_location", false}}));

  // The new text replaces the old one.
  j = set("return 410;");
  ASSERT_TRUE(j);
  EXPECT_EQ(model().rewriteCustom, (std::vector<std::string>{"return 410;"}));

  auto r = customRewriteRemoveHandler(svc, Json{{"domain", d}}.dump());
  ASSERT_TRUE(r) << r.error().message;
  j = Json::parse(*r);
  EXPECT_EQ(keysOf(*j), (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded",
                              "backup_path", "removed"}));
  EXPECT_EQ((*j)["removed"], true);
  vhost::SiteState plain = model();
  EXPECT_TRUE(plain.rewriteCustom.empty());
  // Removing twice is no error: the second call succeeds and reports that there was nothing to
  // remove.
  r = customRewriteRemoveHandler(svc, Json{{"domain", d}}.dump());
  ASSERT_TRUE(r);
  j = Json::parse(*r);
  EXPECT_EQ((*j)["removed"], false);
  EXPECT_EQ((*j)["changed"], false);
  EXPECT_EQ(get(), Json({{"domain", d},
                         {"vhost_path", sb.vhost(d)},
                         {"text", ""},
                         {"lines", 0},
                         {"bytes", 0},
                         {"present", false},
                         {"enabled", true},
                         {"root_location", false}}));

  // Comments alone are rules too; blanks alone are refused.
  j = set("# nothing yet\n# really");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["lines"], 2);
  // A disabled site shows its rules.
  const std::string copy = svc.store.disabledVHostPath(d);
  // Moving the file by hand puts the site in its disabled state. The answer still names the
  // enabled path, and bytes is 13 + 1 + 8 = 22.
  std::filesystem::rename(sb.vhost(d), copy);
  EXPECT_EQ(get(), Json({{"domain", d},
                         {"vhost_path", sb.vhost(d)},
                         {"text", "# nothing yet\n# really"},
                         {"lines", 2},
                         {"bytes", 22},
                         {"present", true},
                         {"enabled", false},
                         {"root_location", false}}));
  // The file goes back first, so that the refusal below can come only from the blank text and not
  // from a missing vhost.
  std::filesystem::rename(copy, sb.vhost(d));
  auto e = set("\n  \n\t\n");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, "E_INVALID");
  EXPECT_EQ(e.error().message, "rewrite 文本为空：清空请用 site.rewrite.remove");
}

// Two rivals for "/" are treated differently: a template makes the handler refuse, while a proxy
// gives way and is reported as cleared.
TEST_F(CustomSite, RootLocationBesideTemplateAndProxy) {
  const std::string rootRules = "location / {\n    try_files $uri /index.html;\n}";
  vhost::SiteState m = model();
  m.rewrite = "nextjs";
  store(m);
  const auto before = sb.files(true);
  auto e = set(rootRules);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, "E_INVALID");
  EXPECT_EQ(e.error().message,
            "自定义伪静态已含 location /，与模板 nextjs 的 location / 冲突：请先 site.setRewrite template=none");
  EXPECT_EQ(sb.files(true), before);
  EXPECT_EQ(sb.calls(), "");
  // Rules that leave "/" alone live beside the template.
  auto j = set("location /api {\n    return 404;\n}");
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ((*j)["root_location"], false);
  EXPECT_EQ(model().rewrite, "nextjs");

  m = model();
  // The template is switched off so that the proxy is the only rival left for "/".
  m.rewrite = "none";
  m.proxy = vhost::ProxyState{"http://127.0.0.1:3000", false};
  store(m);
  // An exact match on another path doesn't claim "/", so the proxy must survive it.
  j = set("location = /health {\n    return 404;\n}");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["proxy_cleared"], false);
  EXPECT_TRUE(model().proxy.has_value());
  // The modifier doesn't hide the root: "^~ /" counts as a root location just as a plain "/" does.
  j = set("location ^~ / {\n    return 404;\n}");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["proxy_cleared"], true);
  EXPECT_EQ((*j)["root_location"], true);
  m = model();
  EXPECT_EQ(m.proxy, std::nullopt);
  // The file holds one root location: the rules'.
  const std::string vhost = readText(sb.vhost(d));
  // The rules spell their block "location ^~ / {", which this search text doesn't match, so a hit
  // would have to come from some other root block.
  EXPECT_EQ(vhost.find("location / {"), std::string::npos) << vhost;
  EXPECT_EQ(get()["root_location"], true);
}

TEST_F(CustomSite, LoadCheckRollsBackWhatTheDumpDoesNotShow) {
  const std::string old = readText(sb.vhost(d));
  // This dump names the site but lacks the marker, so the marker message is the one expected.
  dumpPrints("# configuration file /etc/nginx/nginx.conf:\nhttp {\n    server_name c.example.com;\n}\n");
  auto e = set("return 410;");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, "E_CONFLICT");
  EXPECT_EQ(e.error().message, kMarkerMissing);
  EXPECT_EQ(readText(sb.vhost(d)), old);
  EXPECT_EQ(sb.calls(), "-t\n-T\n");  // no reload

  sb.clearCalls();
  // Now the marker is there but belongs to another server, which shows that the marker alone
  // doesn't satisfy the check.
  dumpPrints("    # >>> tarv-site:rewrite-custom >>>\n    server_name other.example.com;\n");
  e = set("return 410;");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, "E_CONFLICT");
  EXPECT_EQ(e.error().message, "nginx -T 未包含 server_name c.example.com;：该站点未被加载，已回滚");
  EXPECT_EQ(readText(sb.vhost(d)), old);
  EXPECT_EQ(sb.calls(), "-t\n-T\n");

  // A dump that shows both passes; a blank one is not judged.
  dumpPrints("    # >>> tarv-site:rewrite-custom >>>\n    server_name c.example.com;\n");
  ASSERT_TRUE(set("return 410;"));
  dumpPrints("  \n");
  // Each of these calls sends a different text from the one before, so each is a real change and
  // not a repeat that could be answered without running nginx.
  ASSERT_TRUE(set("return 404;"));
  // A dump switched off does not run.
  sb.env.nginxDumpCmd = "off";
  // The service is built again after sb.env changed, so that it works with the new setting.
  svc = sb.service();
  sb.clearCalls();
  ASSERT_TRUE(set("return 403;"));
  EXPECT_EQ(sb.calls(), "-t\n-s reload\n");
}

// Accepted rules land in the file as sent and nothing else: the file is what
// the renderer makes of the site with those lines.
TEST_F(CustomSite, AcceptedCorpusAddsOnlyTheRules) {
  // Taken once, before the loop. Each set replaces the earlier rules, so the plain site plus the
  // current lines is the right expectation for each file, in whatever order the directory is read.
  const vhost::SiteState plain = model();
  int n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(TARV_SOURCE_DIR "/tests/fixtures/vhost/custom-rewrite-accepted")) {
    const std::string text = readText(e.path().string());
    auto j = set(text);
    ASSERT_TRUE(j) << e.path() << ": " << j.error().message;
    vhost::SiteState want = plain;
    // Dereferenced without a check of its own, because the handler has just accepted the same
    // text.
    want.rewriteCustom = *vhost::validateCustomRewrite(text);
    EXPECT_EQ(readText(sb.vhost(d)), vhost::renderVHost(want)) << e.path();
    EXPECT_EQ(model(), want) << e.path();
    ++n;
  }
  // An empty fixture directory would skip the loop and pass without testing a thing.
  EXPECT_GT(n, 0);
}

TEST_F(CustomSite, RefusalsChangeNothing) {
  const auto before = sb.files(true);
  auto hostile = nlohmann::json::parse(readText(TARV_SOURCE_DIR "/tests/fixtures/vhost/custom-rewrite-hostile.json"));
  // Guards against a shortened fixture, which would make the loop below pass with little or no
  // work.
  ASSERT_GT(hostile.size(), 10u);
  for (const auto& c : hostile) {
    auto e = set(c["text"].get<std::string>());
    ASSERT_FALSE(e) << c["why"];
    EXPECT_EQ(e.error().code, "E_INVALID") << c["why"];
    EXPECT_EQ(e.error().message, c["message"].get<std::string>()) << c["why"];
  }
  struct Case {
    std::string params, code, message;
  };
  const std::vector<Case> cases = {
      {R"({"text":"return 410;"})", "E_INVALID", "缺少必填字段 domain"},
      {R"({"domain":"c.example.com"})", "E_INVALID", "rewrite 文本为空：清空请用 site.rewrite.remove"},
      {R"({"domain":"c.example.com","text":["return 410;"]})", "E_INVALID",
       "params 解析失败: json: cannot unmarshal array into field text of type string"},
      {R"({"domain":"x.example.com","text":"return 410;"})", "E_NOTFOUND", "站点不存在：x.example.com"},
  };
  for (const auto& c : cases) {
    // Called directly, since set() fills in both fields itself and couldn't send a missing or
    // mistyped one.
    auto r = customRewriteSetHandler(svc, c.params);
    ASSERT_FALSE(r.has_value()) << c.params;
    EXPECT_EQ(r.error().code, c.code) << c.params;
    EXPECT_EQ(r.error().message, c.message) << c.params;
  }
  for (auto h : {customRewriteGetHandler, customRewriteRemoveHandler}) {
    auto r = h(svc, R"({"domain":"x.example.com"})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "站点不存在：x.example.com");
  }
  // One snapshot spans all the refusals above, from the set, get and remove handlers alike.
  EXPECT_EQ(sb.files(true), before);
  EXPECT_EQ(sb.calls(), "");
}

}  // namespace
}  // namespace tarv::features
