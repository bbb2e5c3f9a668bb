// The refusal of a second root location when no configuration test will run,
// checked against what the renderer really writes.
#include "features/rootlocation.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "vhost/render.h"

namespace tarv::features {
namespace {

// The root locations of a rendered vhost ("location /" and "location ^~ /").
int renderedRootLocations(const vhost::SiteState& m) {
  const std::string text = vhost::renderVHost(m);
  static const RE2 kRoot(R"((?m)^\s*location\s+(\^~\s+)?/\s*\{)");
  int n = 0;
  re2::StringPiece in(text);
  while (RE2::FindAndConsume(&in, kRoot)) ++n;
  return n;
}

TEST(SecondRootLocation, RefusedOnlyWhenTwoAreRenderedAndNoTestRuns) {
  const std::vector<std::string> customRoot = {"location / {", "    try_files $uri /index.html;", "}"};
  const std::vector<std::string> customCaret = {"location ^~ / {", "    return 404;", "}"};
  const std::vector<std::string> customOther = {"location /api {", "    return 410;", "}",
                                                "location = / {",  "    return 404;", "}"};
  const std::string head = "location / 被两处占用：自定义伪静态（site.rewrite.set）与";
  const std::string tail =
      "。nginx 配置校验未启用，这样的 vhost 会在 nginx 下次加载时被拒绝，已拒绝保存：请先移除其中一处";
  struct Case {
    std::vector<std::string> custom;
    std::string rewrite;
    bool proxy;
    std::string message;  // with the test off; "" = accepted
  };
  const std::vector<Case> cases = {
      {customRoot, "none", false, ""},
      {customRoot, "wordpress", false, head + "伪静态模板 wordpress（site.setRewrite）" + tail},
      {customCaret, "nextjs", false, head + "伪静态模板 nextjs（site.setRewrite）" + tail},
      {customRoot, "none", true, head + "反向代理（site.setProxy）" + tail},
      // The proxy wins over the template in the file, so it is the one named.
      {customCaret, "discuz", true, head + "反向代理（site.setProxy）" + tail},
      {customOther, "laravel", true, ""},
      {{}, "thinkphp", false, ""},
      {{}, "none", true, ""},
      // A name without template lines writes no location.
      {customRoot, "unknown", false, ""},
  };
  for (const auto& c : cases) {
    vhost::SiteState m = vhost::parseDefaultSiteState("r.example.com", "/srv/r");
    m.rewriteCustom = c.custom;
    m.rewrite = c.rewrite;
    if (c.proxy) m.proxy = vhost::ProxyState{"http://127.0.0.1:3000", false};
    const std::string label = c.rewrite + (c.proxy ? "+proxy" : "") + " " + std::to_string(c.custom.size());
    EXPECT_EQ(renderedRootLocations(m), c.message.empty() ? 1 : 2) << label;

    nginx::NginxRunner on;
    EXPECT_FALSE(secondRootLocationErr(m, on).has_value()) << label;
    nginx::NginxRunner off;
    off.test.disabled = true;
    auto e = secondRootLocationErr(m, off);
    if (c.message.empty()) {
      EXPECT_FALSE(e.has_value()) << label;
    } else {
      ASSERT_TRUE(e.has_value()) << label;
      EXPECT_EQ(e->code, "E_CONFLICT");
      EXPECT_EQ(e->message, c.message);
    }
  }
}

}  // namespace
}  // namespace tarv::features
