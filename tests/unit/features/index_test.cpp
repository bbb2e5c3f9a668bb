// site.setIndex: the normalising rules and the verb through the edit transaction.
#include "features/index.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/rule_table.h"
#include "support/site_sandbox.h"

namespace tarv::features {
namespace {

using namespace tarv::testsupport;

// Checks the index file list at two levels: first the normalising function through a table of
// inputs, then the handler on a sandboxed site. The handler's cases follow a list from the JSON
// parameters into the vhost's index directive and back into the answer. Refused input must leave
// files and nginx log as they were.
TEST(NormalizeIndexFiles, Rules) {
  using List = std::vector<std::string>;
  // The limit applies before repeats are dropped: seventeen times the same name would shrink to
  // one, yet it is refused. Sixteen different names just pass.
  List sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen.push_back("i" + std::to_string(i) + ".html");
  seventeen = List(17, "index.html");  // repeats still count
  struct IndexCase {
    List in;
    List out;
    std::string error;
  };
  const std::string bad = "（只允许字母数字与 ._-，且不得为 . / ..）";
  // An empty error means that out is expected. An empty list gives the defaults; names are trimmed
  // and repeats dropped, the first one keeping its place. With several bad names the first is
  // reported, so "a;b" hides "c d", and a name of blanks shows up as nothing after the colon.
  const std::vector<IndexCase> cases = {
      {{}, {"index.html", "index.htm", "index.php"}, ""},
      {{"index.php", "  index.html  ", "index.php"}, {"index.php", "index.html"}, ""},
      {{".htaccess", "index-2.HTML", "a_b"}, {".htaccess", "index-2.HTML", "a_b"}, ""},
      {sixteen, sixteen, ""},
      {seventeen, {}, "index 文件数超过上限 16"},
      {{"ok.html", "."}, {}, "index 文件名非法: ." + bad},
      {{".."}, {}, "index 文件名非法: .." + bad},
      {{"a b"}, {}, "index 文件名非法: a b" + bad},
      {{"a/b"}, {}, "index 文件名非法: a/b" + bad},
      {{"   "}, {}, "index 文件名非法: " + bad},
      {{"a;b", "c d"}, {}, "index 文件名非法: a;b" + bad},
      {{"índex.html"}, {}, "index 文件名非法: índex.html" + bad},
      // The directive's own name reads back as no names at all.
      {{"a.html", " index "}, {}, "index 文件名非法: index（不得与指令名 index 相同）"},
      {{"index.index", "index-"}, {"index.index", "index-"}, ""},
      {{std::string(4095, 'a')}, {std::string(4095, 'a')}, ""},
      {{std::string(4096, 'a')}, {}, "index 文件名 超过 4095 字节（nginx 单个参数的上限）"},
  };
  expectRuleTable(cases, [](const auto& in) { return normalizeIndexFiles(in); });
}

TEST(SetIndex, EditsTheSiteAndAnswersTheList) {
  SiteSandbox sb;
  auto svc = sb.service();
  ASSERT_TRUE(svc.create("i.example.com", false, "/srv/i", 80, "").has_value());
  sb.clearCalls();

  // The two spellings of home.htm are equal once trimmed, so three entries become two.
  auto r = setIndexHandler(svc, R"({"domain":"i.example.com","files":["home.htm"," home.htm ","index.html"]})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto j = nlohmann::ordered_json::parse(*r);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"nginx_mode", "domain", "vhost_path", "changed", "applied",
                                                 "test_passed", "reloaded", "backup_path", "index"}));
  EXPECT_EQ(j["index"], nlohmann::ordered_json::parse(R"(["home.htm","index.html"])"));
  EXPECT_TRUE(j["changed"]);
  EXPECT_NE(readText(sb.vhost("i.example.com")).find("index home.htm index.html;"), std::string::npos);
  EXPECT_EQ(sb.calls(), "-t\n-s reload\n");

  // Absent files: the default list.
  r = setIndexHandler(svc, R"({"domain":"i.example.com"})");
  // Leaving files out doesn't keep the list set above; the defaults replace it.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(nlohmann::ordered_json::parse(*r)["index"],
            nlohmann::ordered_json::parse(R"(["index.html","index.htm","index.php"])"));

  // Refusals before the transaction touch nothing and run nothing.
  const auto before = sb.files(true);
  sb.clearCalls();
  // An empty message means that only the code is compared.
  struct Refusal {
    std::string params, code, message;
  };
  // Empty params count as an object without fields, so they fail on the missing domain, whereas an
  // array fails on its type.
  const std::vector<Refusal> cases = {
      {"[1]", "E_INVALID", "params 必须是 JSON 对象"},
      {"", "E_INVALID", "缺少必填字段 domain"},
      {R"({"domain":"i.example.com","files":"index.html"})", "E_INVALID", ""},
      {R"({"domain":"i.example.com","files":["../x"]})", "E_INVALID",
       "index 文件名非法: ../x（只允许字母数字与 ._-，且不得为 . / ..）"},
      {R"({"domain":"none.example.com","files":["a.html"]})", "E_NOTFOUND", "站点不存在：none.example.com"},
  };
  for (const auto& c : cases) {
    auto e = setIndexHandler(svc, c.params);
    ASSERT_FALSE(e.has_value()) << c.params;
    EXPECT_EQ(e.error().code, c.code) << c.params;
    if (!c.message.empty()) {
      EXPECT_EQ(e.error().message, c.message);
    }
  }
  // Compared once after the loop, so a write by any of the refused calls would show here.
  EXPECT_EQ(sb.files(true), before);
  EXPECT_EQ(sb.calls(), "");
}

}  // namespace
}  // namespace tarv::features
