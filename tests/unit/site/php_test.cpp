// Choosing a PHP-FPM socket: detection order, the directory list, explicit
// and configured sockets against a requested version.
#include "site/php.h"

#include <gtest/gtest.h>

#include "support/site_sandbox.h"

namespace tarv::site {
namespace {

using namespace tarv::testsupport;

// Numeric parts are compared as numbers, so 8.10 beats 8.9, which plain text order would reverse.
// The 100.0 row pins an exception: it ranks below 1.0, though both numeric and text order would
// put it above.
TEST(PHPVersions, Order) {
  struct OrderCase {
    std::string a, b;
    int sign;
  };
  const std::vector<OrderCase> cases = {
      {"8.3", "7.4", 1}, {"8.10", "8.9", 1},   {"10.0", "9.99", 1}, {"8.3", "8.3", 0},
      {"8.3", "", 1},    {"100.0", "1.0", -1}, {"", "", 0},         {"b", "a", 1},
  };
  for (const auto& c : cases) {
    const int got = comparePHPVersions(c.a, c.b);
    // Folds the result to -1, 0 or 1, so only its sign matters and comparePHPVersions may return a
    // value of any size.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(PHPDetect, CandidatesInChoiceOrder) {
  SiteSandbox sb;
  const std::string a = sb.tmp / "a", b = sb.tmp / "b";
  tarv::settings::Environment env;
  // Padding, a relative entry, repeats and a trailing slash in one list. The expected result
  // trims, drops the relative entry and keeps the first of each repeat, with a/ equal to a. A
  // directory that does not exist stays in the list.
  env.phpSocketDirs = " " + b + ":relative:" + a + ":" + b + ":" + a + "/:" + sb.tmp / "missing";
  EXPECT_EQ(phpSocketDirs(env), (std::vector<std::string>{b, a, sb.tmp / "missing"}));
  Sockets s;
  s.listen(a + "/php7.4-fpm.sock");
  s.listen(a + "/www.sock");
  s.listen(a + "/php-8.3-fpm.sock");
  s.listen(b + "/php8.3-fpm.sock");
  s.listen(a + "/other.sock");
  // A regular file bearing the highest version: if detection went by name alone, 9.0 would head
  // the list.
  replaceText(a + "/php9.0-fpm.sock", "not a socket");
  // Newest version first, and the socket without a version last. The two 8.3 sockets show that
  // list order does not break a tie: b is listed first, yet the one in a wins. other.sock is a
  // socket too, but its name keeps it out.
  const auto got = detectFPMCandidates(env);
  EXPECT_EQ(got, (std::vector<FpmCandidate>{{"8.3", a + "/php-8.3-fpm.sock"},
                                            {"8.3", b + "/php8.3-fpm.sock"},
                                            {"7.4", a + "/php7.4-fpm.sock"},
                                            {"", a + "/www.sock"}}));
  EXPECT_EQ(describeCandidates({{"8.3", "/x"}, {"", "/y"}}), "8.3 → /x；无版本号 → /y");
  EXPECT_EQ(describeCandidates({}), "（无）");

  settings::PluginSettings st;
  // The blanks around auto are ignored, and the first candidate of the order above is taken.
  auto c = resolvePHPState(" auto ", "", st, env);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->socket, a + "/php-8.3-fpm.sock");
  EXPECT_EQ(c->source, "detected");
  EXPECT_TRUE(c->verified);
  c = resolvePHPState("7.4", "", st, env);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->socket, a + "/php7.4-fpm.sock");
}

TEST(PHPResolve, ExplicitAndConfiguredSockets) {
  SiteSandbox sb;
  settings::PluginSettings st;
  // Sockets named inside the sandbox: none of them exists, whatever PHP this
  // machine runs.
  const std::string run = sb.tmp / "run/php";
  struct ResolveCase {
    std::string version, socket, configured;
    std::string error;  // empty: accepted
    std::string wantVersion, wantSource;
  };
  const std::vector<ResolveCase> cases = {
      {"8", "", "", "php_version 非法：只允许 X.Y（如 8.3）或 auto，当前 8"},
      {"8.3.1", "", "", "php_version 非法：只允许 X.Y（如 8.3）或 auto，当前 8.3.1"},
      {std::string(4096, '8'), "", "", "php_version 超过 4095 字节（nginx 单个参数的上限）"},
      {"8.3", run + "/php8.2-fpm.sock", "",
       "请求 php_version=8.3，但 socket " + run +
           "/php8.2-fpm.sock 对应的是 PHP 8.2；请改用一致的版本，或修改 "
           "php_fpm_socket"},
      {"auto", run + "/php8.2-fpm.sock", "", "", "8.2", "param"},
      {"", run + "/php8.2-fpm.sock", "", "", "8.2", "param"},
      {"7.4", run + "/www.sock", "", "", "7.4", "param"},
      {"", "run/php.sock", "", "PHP-FPM socket 非法: 必须是绝对路径"},
      {"", "/run//php.sock", "", "PHP-FPM socket 非法: 不能含冗余路径分量"},
      {"", "/run/php;x.sock", "", "PHP-FPM socket 非法: 仅允许字母数字与 ._/@+-，禁止空白、分号、花括号与换行"},
      {"", "", run + "/php8.1-fpm.sock", "", "8.1", "config"},
      {"", run + "/php8.0-fpm.sock", run + "/php8.1-fpm.sock", "", "8.0", "param"},
  };
  for (const auto& c : cases) {
    st.phpFPMSocket = c.configured;
    auto r = resolvePHPState(c.version, c.socket, st, sb.env);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.version << " " << c.socket << ": " << r.error().message;
      EXPECT_EQ(r->version, c.wantVersion);
      EXPECT_EQ(r->source, c.wantSource);
      EXPECT_FALSE(r->verified);  // not on this host
    } else {
      ASSERT_FALSE(r.has_value()) << c.version << " " << c.socket;
      EXPECT_EQ(r.error().code, "E_INVALID");
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // The last row left a configured socket in st. Without clearing it, this call would resolve from
  // the configuration and not reach the failed detection it is meant to show.
  st.phpFPMSocket.clear();
  auto none = resolvePHPState("", "", st, sb.env);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, phpNoFPMMessage(sb.env));
  EXPECT_NE(none.error().message.find("（已扫描 " + sb.tmp / "php" + "）。"), std::string::npos);
}

}  // namespace
}  // namespace tarv::site
