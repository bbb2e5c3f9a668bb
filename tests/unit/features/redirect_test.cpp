// site.setRedirect and site.unsetRedirect: the path and target rules, the
// list kept in order, the limit of 32.
#include "features/redirect.h"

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

// Both texts are matched whole. kFromShape also serves the handler table further down, where it
// shows which field is reported first.
const std::string kFromShape = "from_path 必须以 / 开头，仅允许字母数字与 ._~/-";
const std::string kToShape = "to_url 只允许 http:// 或 https:// 开头，或以 / 开头的站内路径";

TEST(RedirectRules, FromPath) {
  struct Case {
    std::string in, out, error;
  };
  // The limit of 256 counts the leading slash: "/" plus 255 letters is 256 and passes, "/" plus
  // 256 is 257 and fails. Three rows fix the order of the checks. 257 characters full of ";"
  // report the length, so length comes before the character set; "/a/..;" reports the shape, so
  // the character set comes before the search for "..". The row with \0 passes its length of 4,
  // since a plain literal would end at the NUL and arrive as the valid path "/a".
  const std::vector<Case> cases = {
      {"/", "/", ""},
      {"  /old-page.html ", "/old-page.html", ""},
      {"/a_b/~c/d.e-f/", "/a_b/~c/d.e-f/", ""},
      {"/" + std::string(255, 'a'), "/" + std::string(255, 'a'), ""},
      {"", "", "缺少必填字段 from_path"},
      {"\t \n", "", "缺少必填字段 from_path"},
      {"/" + std::string(256, 'a'), "", "from_path 超过 256 字符"},
      {"/" + std::string(256, ';'), "", "from_path 超过 256 字符"},
      {"old", "", kFromShape},
      {"/a b", "", kFromShape},
      {"/a?b=1", "", kFromShape},
      {"/a\"b", "", kFromShape},
      {"/a'b", "", kFromShape},
      {"/a;b", "", kFromShape},
      {"/a{", "", kFromShape},
      {"/a}", "", kFromShape},
      {"/a\nb", "", kFromShape},
      {std::string("/a\0b", 4), "", kFromShape},
      {"/a$b", "", kFromShape},
      {"/ä", "", kFromShape},
      {"/a#b", "", kFromShape},
      {"/../etc", "", "from_path 不允许包含 .."},
      {"/a..b", "", "from_path 不允许包含 .."},
      {"/a/..;", "", kFromShape},
  };
  expectRuleTable(cases, [](const auto& in) { return validateFromPath(in); });
}

TEST(RedirectRules, ToURL) {
  struct Case {
    std::string in, out, error;
  };
  // The limit is 512 with the slash included, so 511 letters after it pass and 512 fail. Targets
  // may hold "?", "&", "=", "%" and ":", which source paths may not, but "#" and "+" are still
  // refused. "//a b" breaks two rules and reports the protocol-relative one, so the double slash
  // is looked at before the characters.
  const std::vector<Case> cases = {
      {"/new", "/new", ""},
      {" https://example.com/x?a=1&b=%20 ", "https://example.com/x?a=1&b=%20", ""},
      {"http://h:8080/p.q_r~s-t", "http://h:8080/p.q_r~s-t", ""},
      {"/" + std::string(511, 'a'), "/" + std::string(511, 'a'), ""},
      {"", "", "缺少必填字段 to_url"},
      {"/" + std::string(512, 'a'), "", "to_url 超过 512 字符"},
      {"//evil.example/x", "", "to_url 不允许协议相对地址（//host）"},
      {"//", "", "to_url 不允许协议相对地址（//host）"},
      {"//a b", "", "to_url 不允许协议相对地址（//host）"},
      {"new", "", kToShape},
      {"ftp://h/x", "", kToShape},
      {"HTTPS://h/x", "", kToShape},
      {"javascript:alert(1)", "", kToShape},
      {"/a b", "", kToShape},
      {"/a\"b", "", kToShape},
      {"/a;b", "", kToShape},
      {"/a{b", "", kToShape},
      {"/a}b", "", kToShape},
      {"/a\nreturn 200", "", kToShape},
      {std::string("/a\0b", 4), "", kToShape},
      {"/$host", "", kToShape},
      {"/ü", "", kToShape},
      {"/a#frag", "", kToShape},
      {"/a+b", "", kToShape},
  };
  expectRuleTable(cases, [](const auto& in) { return validateToURL(in); });
}

// The helpers go through the JSON handlers, not the validators, so the tests cover decoding, rule,
// edit and reply in one pass. sb has to precede svc, which is initialised from it.
class RedirectVerbs : public ::testing::Test {
 protected:
  SiteSandbox sb;
  site::SiteService svc = sb.service();
  const std::string d = "r.example.com";

  void SetUp() override {
    ASSERT_TRUE(svc.create(d, false, "/srv/r", 80, "").has_value());
    sb.clearCalls();
  }
  // Works on a copy and fills in the domain, so callers pass only the redirect's own fields and
  // can leave some out. A refusal comes back as the handler's error, a success as the parsed
  // reply.
  std::expected<Json, pluginapi::Error> set(const Json& p) {
    Json q = p;
    q["domain"] = d;
    auto r = setRedirectHandler(svc, q.dump());
    if (!r) return std::unexpected(r.error());
    return Json::parse(*r);
  }
  std::expected<Json, pluginapi::Error> unset(const std::string& from) {
    auto r = unsetRedirectHandler(svc, Json{{"domain", d}, {"from_path", from}}.dump());
    if (!r) return std::unexpected(r.error());
    return Json::parse(*r);
  }
  // Takes the list from the stored file, in file order, which is what the order checks below rest
  // on.
  std::vector<vhost::RedirectRule> rules() const {
    return vhost::parseSiteState(d, readText(sb.vhost(d)), sb.env).redirects;
  }
};

TEST_F(RedirectVerbs, AddReplaceRemoveInOrder) {
  // Both values carry outer spaces and are expected back trimmed. No code is sent, so 301 is the
  // default.
  auto a = set({{"from_path", " /old "}, {"to_url", " https://example.com/new?x=1 "}});
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(keysOf(*a), (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded",
                              "backup_path", "from_path", "to_url", "code", "redirects"}));
  EXPECT_EQ((*a)["from_path"], "/old");
  EXPECT_EQ((*a)["to_url"], "https://example.com/new?x=1");
  EXPECT_EQ((*a)["code"], 301);
  EXPECT_EQ((*a)["redirects"], 1);
  // The path is part of both marker lines, and "location =" matches this one path exactly. The
  // lone "}" after the end marker shows that the redirect is written as the last block of the
  // server.
  EXPECT_NE(readText(sb.vhost(d))
                .find("    # >>> tarv-site:redirect:/old >>>\n    location = /old {\n"
                      "        return 301 https://example.com/new?x=1;\n    }\n"
                      "    # <<< tarv-site:redirect:/old <<<\n}\n"),
            std::string::npos)
      << readText(sb.vhost(d));

  // A code of 0 counts as not given; the list below shows /b stored with 301.
  ASSERT_TRUE(set({{"from_path", "/b"}, {"to_url", "/bee"}, {"code", 0}}).has_value());
  auto c = set({{"from_path", "/c"}, {"to_url", "/sea"}, {"code", 302}});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)["code"], 302);
  EXPECT_EQ((*c)["redirects"], 3);

  // Replacing keeps the place and the count.
  auto r = set({{"from_path", "/old"}, {"to_url", "/newer"}, {"code", 302}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["redirects"], 3);
  using R = vhost::RedirectRule;
  // Had the replacement been a removal and an append, /old would now come after /c.
  EXPECT_EQ(rules(), (std::vector<R>{{"/old", "/newer", 302}, {"/b", "/bee", 301}, {"/c", "/sea", 302}}));

  // The path is trimmed here too; otherwise " /b " would find no rule to remove.
  auto u = unset(" /b ");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(keysOf(*u), (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded",
                              "backup_path", "from_path", "removed", "redirects"}));
  EXPECT_EQ((*u)["from_path"], "/b");
  EXPECT_EQ((*u)["removed"], true);
  EXPECT_EQ((*u)["redirects"], 2);
  EXPECT_EQ(rules(), (std::vector<R>{{"/old", "/newer", 302}, {"/c", "/sea", 302}}));

  // A path without a rule: a success that changes nothing.
  sb.clearCalls();
  // removed tells whether a rule was found, while redirects still gives the size of the list, here
  // 2.
  u = unset("/b");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ((*u)["removed"], false);
  EXPECT_EQ((*u)["redirects"], 2);
  EXPECT_EQ((*u)["changed"], false);
  EXPECT_EQ(sb.calls(), "");
}

TEST_F(RedirectVerbs, LimitOf32) {
  // Fills the list with /p0 to /p31. The count in the reply is the one after the edit, hence i +
  // 1.
  for (int i = 0; i < 32; ++i) {
    auto r = set({{"from_path", "/p" + std::to_string(i)}, {"to_url", "/t"}});
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message;
    EXPECT_EQ((*r)["redirects"], i + 1);
  }
  const auto before = sb.files(true);
  sb.clearCalls();
  // /p32 would be the 33rd rule. It is refused before anything is written or run.
  auto over = set({{"from_path", "/p32"}, {"to_url", "/t"}});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, "E_INVALID");
  EXPECT_EQ(over.error().message, "重定向条数已达上限 32，请先 unsetRedirect 清理");
  EXPECT_EQ(sb.files(true), before);
  EXPECT_EQ(sb.calls(), "");

  // The limit applies to growth only: /p7 is already in the list, so a full list still takes its
  // new target and code. It was added eighth and keeps index 7.
  auto again = set({{"from_path", "/p7"}, {"to_url", "/seven"}, {"code", 302}});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ((*again)["redirects"], 32);
  EXPECT_EQ(rules()[7], (vhost::RedirectRule{"/p7", "/seven", 302}));
  // Removing /p0 leaves 31 rules, so the path refused above now fits as the 32nd and goes to the
  // end.
  ASSERT_TRUE(unset("/p0").has_value());
  auto room = set({{"from_path", "/p32"}, {"to_url", "/t"}});
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ((*room)["redirects"], 32);
  EXPECT_EQ(rules().back().fromPath, "/p32");
}

TEST_F(RedirectVerbs, RefusalsInOrderTouchNothing) {
  const auto before = sb.files(true);
  struct Case {
    Json params;
    std::string code, message;
  };
  // The rows break several fields at once to fix the order of the checks: domain, then from_path,
  // then to_url, then code. The first row is wrong in all four and reports only the domain; the
  // second has a valid domain and reports from_path although its target and code are wrong too.
  // The unknown site comes with valid fields, and -301 shows that the sign is not dropped.
  const std::vector<Case> cases = {
      {{{"domain", ""}, {"from_path", "x"}, {"to_url", "y"}, {"code", 1}}, "E_INVALID", "缺少必填字段 domain"},
      {{{"domain", d}, {"from_path", "x"}, {"to_url", "//y"}, {"code", 1}}, "E_INVALID", kFromShape},
      {{{"domain", d}, {"from_path", "/x"}, {"to_url", "//y"}, {"code", 1}},
       "E_INVALID",
       "to_url 不允许协议相对地址（//host）"},
      {{{"domain", d}, {"from_path", "/x"}}, "E_INVALID", "缺少必填字段 to_url"},
      {{{"domain", d}, {"from_path", "/x"}, {"to_url", "/y"}, {"code", 307}}, "E_INVALID", "code 只允许 301 或 302"},
      {{{"domain", d}, {"from_path", "/x"}, {"to_url", "/y"}, {"code", -301}}, "E_INVALID", "code 只允许 301 或 302"},
      {{{"domain", d}, {"from_path", "/x"}, {"to_url", "/y"}, {"code", "301"}},
       "E_INVALID",
       "params 解析失败: json: cannot unmarshal string into field code of type int"},
      {{{"domain", "no.example.com"}, {"from_path", "/x"}, {"to_url", "/y"}},
       "E_NOTFOUND",
       "站点不存在：no.example.com"},
  };
  for (const auto& c : cases) {
    auto r = setRedirectHandler(svc, c.params.dump());
    ASSERT_FALSE(r.has_value()) << c.params.dump();
    EXPECT_EQ(r.error().code, c.code) << c.params.dump();
    EXPECT_EQ(r.error().message, c.message) << c.params.dump();
  }
  // Unset applies the same path rule as set, so a malformed path is an error and not a quiet
  // "nothing removed".
  auto u = unsetRedirectHandler(svc, Json{{"domain", d}, {"from_path", "/a/../b"}}.dump());
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message, "from_path 不允许包含 ..");
  EXPECT_EQ(sb.files(true), before);
  EXPECT_EQ(sb.calls(), "");
}

}  // namespace
}  // namespace tarv::features
