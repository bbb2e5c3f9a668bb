// Hand-written rules that try to carry live configuration on a line that
// looks like a comment: nginx reads a backslash before a quote as an escape,
// so a quoted word can run on over the next line and whatever follows its
// closing quote there is a directive. Through the built plugin against a
// private real nginx: each such text is refused and nothing is served from
// it; rules with backslashes nginx keeps as they stand still work.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/served_site.h"

using namespace tarv::e2e;

namespace {

class SiteRulesSmuggle : public ServedSite {
 protected:
  SiteRulesSmuggle() : ServedSite("smuggle", "s.test", "site\n") {}
};

Tree withoutBackups(Tree t) { return without(std::move(t), ".conf.bak."); }

}  // namespace

TEST_F(SiteRulesSmuggle, CommentLookingLinesCarryNoDirectives) {
  const int other = freePort();
  ASSERT_GT(other, 0);
  const std::string takeOver = "listen 127.0.0.1:" + std::to_string(other) + " default_server;";
  struct Case {
    std::string why, text, message;
  };
  const std::vector<Case> cases = {
      {"alias after an escaped double quote",
       "location = /x {\n    return 301 \"/a\\\";\n    # \"; } location /leak/ { alias /etc/; #\n}",
       "第 2 行：引号未闭合"},
      {"default_server after an escaped double quote",
       "location = /x {\n    return 301 \"/a\\\";\n    # \"; } " + takeOver + " location = /y { #\n}",
       "第 2 行：引号未闭合"},
      {"alias after an escaped single quote",
       "location = /x {\n    return 301 '/a\\';\n    # '; } location /leak/ { alias /etc/; #\n}",
       "第 2 行：引号未闭合"},
      {"alias after a rewrite target",
       "location = /x {\n    rewrite ^/x \"/a\\\" last;\n    # \" last; } location /leak/ { alias /etc/; #\n}",
       "第 2 行：引号未闭合"},
      {"default_server at server level", "return 301 \"/a\\\";\n# \"; " + takeOver + " #", "第 1 行：引号未闭合"},
      {"a line-end backslash", "location /a {\n    rewrite ^/a /b\\\n    # x;\n}",
       "第 2 行：行尾的反斜杠会让 nginx 把下一行接进同一个 token（行尾不得是 \\）"},
      {"text after a closing quote", "location = /x {\n    return 301 \"/a\"#\";\n}",
       "第 2 行：引号闭合后必须紧跟空白、; 或 {（nginx 内核解析会报 unexpected，当前 \"#\"）"},
  };
  const Tree before = withoutBackups(storeTree(sb));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Answer a = call("site.rewrite.set", {{"domain", d}, {"text", c.text}});
    EXPECT_FALSE(a.ok) << a.str();
    EXPECT_EQ(a.code, "E_INVALID");
    EXPECT_EQ(a.message, c.message);
    EXPECT_EQ(diffTrees(before, withoutBackups(storeTree(sb))), "");
    // Nothing of it is served: no host file through the site, no other
    // host taken over. (Had the text been taken, the first answer could
    // still come from the configuration before it: then wait for a change.)
    const HttpReply leak =
        pollGet(port, d, "/leak/passwd", [&](const HttpReply& r) { return !a.ok || r.status != 404; });
    EXPECT_EQ(leak.status, 404) << leak.body;
    EXPECT_EQ(leak.body.find("root:"), std::string::npos);
    EXPECT_TRUE(waitNotListening(other));
  }

  // Backslashes nginx keeps as written pass and work: "\d" and "\." in a
  // regular expression.
  Answer a = call("site.rewrite.set", {{"domain", d}, {"text", "location ~ ^/n/\\d+\\.txt$ {\n    return 410;\n}"}});
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_EQ(a.result["test_passed"], true);
  EXPECT_TRUE(waitServed(port, d, "/n/12.txt", 410)) << ngx->errorLog();
  EXPECT_TRUE(waitServed(port, d, "/n/x.txt", 404));
}
