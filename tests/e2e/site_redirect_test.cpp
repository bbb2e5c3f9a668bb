// site.setRedirect and site.unsetRedirect against a private real nginx, by
// HTTP requests over loopback.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/served_site.h"

using namespace tarv::e2e;

namespace {

class SiteRedirect : public ServedSite {
 protected:
  SiteRedirect() : ServedSite("redir", "r.test", "static\n", {{"old-long", "longer path\n"}}) {}
  // Waits until the path answers with the status (and Location, when given:
  // after a reload the old worker may still answer for a moment), then gives
  // that reply.
  HttpReply served(const std::string& path, int status, const std::optional<std::string>& loc = std::nullopt) {
    auto want = [&](const HttpReply& r) { return r.status == status && (!loc || location(r) == *loc); };
    HttpReply last = pollGet(port, d, path, want);
    EXPECT_TRUE(want(last)) << path << " answered " << last.status << "\n" << last.headers << "\n" << ngx->errorLog();
    return last;
  }
};

}  // namespace

TEST_F(SiteRedirect, ExactPathsCodesReplaceLimitUnset) {
  Answer a =
      call("site.setRedirect", {{"domain", d}, {"from_path", "/old"}, {"to_url", "https://example.com/new?a=1"}});
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_EQ(a.keys(),
            (std::vector<std::string>{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed",
                                      "reloaded", "backup_path", "from_path", "to_url", "code", "redirects"}));
  EXPECT_EQ(a.result["code"], 301);
  EXPECT_EQ(a.result["test_passed"], true);
  EXPECT_EQ(a.result["reloaded"], true);
  Answer b = call("site.setRedirect", {{"domain", d}, {"from_path", "/tmp-move"}, {"to_url", "/x/y"}, {"code", 302}});
  ASSERT_TRUE(b.ok) << b.str();
  EXPECT_EQ(b.result["redirects"], 2);

  const std::string self = "http://r.test:" + std::to_string(port);
  served("/old", 301, "https://example.com/new?a=1");
  // The query string is not part of the match and is not carried over.
  served("/old?x=1&y=2", 301, "https://example.com/new?a=1");
  served("/tmp-move", 302, self + "/x/y");
  // Only the exact path.
  EXPECT_EQ(served("/old-long", 200).body, "longer path\n");
  served("/old/", 404);
  served("/Old", 404);
  EXPECT_EQ(served("/", 200).body, "static\n");

  // Replaced in place: the new target and code, the same count.
  Answer rep = call("site.setRedirect", {{"domain", d}, {"from_path", "/old"}, {"to_url", "/newer"}, {"code", 302}});
  ASSERT_TRUE(rep.ok) << rep.str();
  EXPECT_EQ(rep.result["redirects"], 2);
  served("/old", 302, self + "/newer");

  // Up to 32; the 33rd path is refused and changes nothing.
  for (int i = 2; i < 32; ++i) {
    Answer n = call("site.setRedirect", {{"domain", d}, {"from_path", "/p" + std::to_string(i)}, {"to_url", "/"}});
    ASSERT_TRUE(n.ok) << n.str();
    EXPECT_EQ(n.result["redirects"], i + 1);
  }
  const Tree full = storeTree(sb);
  Answer over = call("site.setRedirect", {{"domain", d}, {"from_path", "/p32"}, {"to_url", "/"}});
  ASSERT_FALSE(over.ok);
  EXPECT_EQ(over.code, "E_INVALID");
  EXPECT_EQ(over.message, "重定向条数已达上限 32，请先 unsetRedirect 清理");
  EXPECT_EQ(diffTrees(full, storeTree(sb)), "");
  served("/p31", 301);

  // Unset removes its own path only.
  Answer u = call("site.unsetRedirect", {{"domain", d}, {"from_path", "/old"}});
  ASSERT_TRUE(u.ok) << u.str();
  EXPECT_EQ(u.keys(),
            (std::vector<std::string>{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed",
                                      "reloaded", "backup_path", "from_path", "removed", "redirects"}));
  EXPECT_EQ(u.result["removed"], true);
  EXPECT_EQ(u.result["redirects"], 31);
  served("/old", 404);
  served("/tmp-move", 302);
  served("/p2", 301);
  Answer none = call("site.unsetRedirect", {{"domain", d}, {"from_path", "/old"}});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.result["removed"], false);
  EXPECT_EQ(none.result["changed"], false);
}

// Bad paths and targets are refused in the order of the checks, before
// anything is written.
TEST_F(SiteRedirect, BadInputChangesNothing) {
  const Tree before = storeTree(sb);
  const std::string fromShape = "from_path 必须以 / 开头，仅允许字母数字与 ._~/-";
  const std::string toShape = "to_url 只允许 http:// 或 https:// 开头，或以 / 开头的站内路径";
  struct Case {
    std::string from, to;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/a b", "/ok", 301, fromShape},
      {"/a\"b", "/ok", 301, fromShape},
      {"/a;b", "/ok", 301, fromShape},
      {"/a{", "/ok", 301, fromShape},
      {"/a}", "/ok", 301, fromShape},
      {"/a\nreturn 200", "/ok", 301, fromShape},
      {std::string("/a\0b", 4), "/ok", 301, fromShape},
      {"/$uri", "/ok", 301, fromShape},
      {"/ö", "/ok", 301, fromShape},
      {"/../x", "/a b", 999, "from_path 不允许包含 .."},
      {"/ok", "/a b", 999, toShape},
      {"/ok", "/a\"b", 301, toShape},
      {"/ok", "/a;return 200", 301, toShape},
      {"/ok", "/a{", 301, toShape},
      {"/ok", "/a}", 301, toShape},
      {"/ok", "/a\nb", 301, toShape},
      {"/ok", std::string("/a\0b", 4), 301, toShape},
      {"/ok", "/$host", 301, toShape},
      {"/ok", "/ü", 301, toShape},
      {"/ok", "//evil.example", 999, "to_url 不允许协议相对地址（//host）"},
      {"/ok", "/fine", 303, "code 只允许 301 或 302"},
  };
  for (const auto& c : cases) {
    Answer a = call("site.setRedirect", {{"domain", d}, {"from_path", c.from}, {"to_url", c.to}, {"code", c.code}});
    ASSERT_FALSE(a.ok) << c.from << " " << c.to;
    EXPECT_EQ(a.code, "E_INVALID");
    EXPECT_EQ(a.message, c.message) << c.from << " " << c.to;
  }
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");
}
