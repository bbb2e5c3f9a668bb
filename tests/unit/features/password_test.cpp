// Password protection: both verbs through the edit transaction (the hash and
// the password file are tested in tests/unit/site/authfile_test.cpp).
#include "features/password.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/process.h"
#include "support/site_sandbox.h"

namespace tarv::features {
namespace {

using namespace tarv::testsupport;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// Exercises setting and clearing a site's password on a sandboxed site with a fake nginx. Two
// files matter: the vhost, which only names the password file, and the password file itself, which
// holds user and hash. That split decides the outcome: turning protection on or off edits the
// vhost and runs nginx, while new credentials rewrite the password file alone. When nginx refuses
// an edit, both files must return to their former state. The helpers send JSON through the
// handlers and check a stored hash by computing it again.
class PasswordVerbs : public ::testing::Test {
 protected:
  SiteSandbox sb;
  // Built from sb, so it has to stay declared after it.
  site::SiteService svc = sb.service();
  const std::string d = "p.example.com";
  std::string authFile() const { return sb.conf + "/tarv-site-" + d + ".htpasswd"; }

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its site.
    ASSERT_TRUE(svc.create(d, false, "/srv/p", 80, "").has_value());
    sb.clearCalls();
  }
  // The values go through a JSON dump, so control characters and quotes reach the handler properly
  // escaped.
  std::expected<Json, pluginapi::Error> set(const std::string& user, const std::string& pw) {
    auto r = setPasswordHandler(svc, Json{{"domain", d}, {"username", user}, {"password", pw}}.dump());
    if (!r) return std::unexpected(r.error());
    return Json::parse(*r);
  }
  std::expected<Json, pluginapi::Error> clear() {
    auto r = clearPasswordHandler(svc, Json{{"domain", d}}.dump());
    if (!r) return std::unexpected(r.error());
    return Json::parse(*r);
  }
  // Hashes the password again with the salt taken from the stored hash and compares the results. A
  // fixed expected hash wouldn't do, because the salt changes with each set. A file without a
  // readable entry gives false.
  bool verifies(const std::string& user, const std::string& pw) const {
    auto e = site::readAuthEntry(readText(authFile()));
    return e && e->user == user && site::apr1Crypt(pw, e->hash) == e->hash;
  }
};

TEST_F(PasswordVerbs, SetSameAgainNewPasswordClear) {
  // Blanks around the user name are dropped; the answer and the file both say "admin".
  auto a = set("  admin  ", "secret-one");
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(keysOf(*a), (Keys{"nginx_mode", "domain", "username", "enabled", "changed", "auth_file", "hash_scheme",
                              "applied", "test_passed", "reloaded"}));
  // The path is pasted into the JSON text as it is, which works as long as it holds no quote or
  // backslash.
  EXPECT_EQ(*a, Json::parse(R"({"nginx_mode":"host","domain":"p.example.com","username":"admin","enabled":true,
      "changed":true,"auth_file":")" +
                            authFile() + R"(","hash_scheme":"apr1","applied":true,"test_passed":true,
      "reloaded":true})"));
  EXPECT_EQ(sb.calls(), "-t\n-s reload\n");
  const std::string vhost = readText(sb.vhost(d));
  EXPECT_NE(vhost.find("    # >>> tarv-site:auth >>>\n    auth_basic \"tarv site p.example.com\";\n"
                       "    auth_basic_user_file " +
                       authFile() + ";\n    # <<< tarv-site:auth <<<\n"),
            std::string::npos)
      << vhost;
  EXPECT_TRUE(verifies("admin", "secret-one"));
  const std::string first = readText(authFile());
  // FullMatch covers the whole file: one entry with a salt of 8 characters and a digest of 22, one
  // line break, nothing else.
  EXPECT_TRUE(RE2::FullMatch(first, R"(admin:\$apr1\$[./0-9A-Za-z]{8}\$[./0-9A-Za-z]{22}\n)")) << first;
  struct stat st {};
  ASSERT_EQ(::stat(authFile().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The same credentials: unchanged, no test, no reload, a new salt that verifies.
  sb.clearCalls();
  auto same = set("admin", "secret-one");
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_EQ(keysOf(*same), (Keys{"nginx_mode", "domain", "username", "enabled", "changed", "auth_file", "hash_scheme",
                                 "applied", "test_passed", "reloaded", "test_skipped", "reload_skipped", "hint"}));
  EXPECT_EQ((*same)["changed"], false);
  // "applied" is true although nginx didn't run: the wanted state is in place, and the two skipped
  // fields tell that nothing was needed.
  EXPECT_EQ((*same)["applied"], true);
  EXPECT_EQ((*same)["hint"], "用户名与密码未变化，vhost 无需改写（未触发 reload）。");
  EXPECT_EQ(sb.calls(), "");
  EXPECT_EQ(readText(sb.vhost(d)), vhost);
  // "changed" speaks of the credentials, not of the bytes: the file is written again with a fresh
  // salt even when they are equal.
  EXPECT_NE(readText(authFile()), first) << "the salt is new";
  EXPECT_TRUE(verifies("admin", "secret-one"));

  // A new password, another user: changed, yet the vhost stays as it is.
  for (const auto& [user, pw] : {std::pair{"admin", "secret-two"}, std::pair{"root2", "secret-two"}}) {
    auto n = set(user, pw);
    ASSERT_TRUE(n.has_value());
    // The vhost refers to the password file by path only, so other credentials count as a change
    // without a vhost edit, a test or a reload.
    EXPECT_EQ((*n)["changed"], true);
    EXPECT_EQ((*n)["test_skipped"], true);
    EXPECT_FALSE(n->contains("hint"));
    EXPECT_TRUE(verifies(user, pw));
  }
  EXPECT_EQ(sb.calls(), "");

  // Clear: the vhost without auth, the file gone.
  auto c = clear();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  // Turning protection off edits the vhost, so here the test and the reload do run.
  EXPECT_EQ(*c, Json::parse(R"({"nginx_mode":"host","domain":"p.example.com","enabled":false,"changed":true,
      "auth_file":")" + authFile() +
                            R"(","hash_scheme":"apr1","applied":true,"test_passed":true,"reloaded":true,
      "hint":"已移除密码访问；之前设置的密码文件已删除。"})"));
  EXPECT_FALSE(std::filesystem::exists(authFile()));
  EXPECT_EQ(readText(sb.vhost(d)).find("auth_basic"), std::string::npos);

  // Clear again: nothing to do, nothing written, nothing run.
  sb.clearCalls();
  const auto files = sb.files(true);
  auto again = clear();
  ASSERT_TRUE(again.has_value());
  // With no protection to remove, the answer has no auth_file and marks both nginx steps as
  // skipped.
  EXPECT_EQ(*again, Json::parse(R"({"nginx_mode":"host","domain":"p.example.com","enabled":false,"changed":false,
      "hash_scheme":"apr1","applied":true,"test_passed":false,"reloaded":false,"test_skipped":true,
      "reload_skipped":true,"hint":"该站点本来就没有开启密码访问。"})"));
  EXPECT_EQ(sb.files(true), files);
  EXPECT_EQ(sb.calls(), "");
}

TEST_F(PasswordVerbs, ForeignOrNonApr1EntryCountsAsChanged) {
  auto a = set("admin", "secret-one");
  ASSERT_TRUE(a.has_value());
  // This hash matches the password used below, so in the first row the user name is all that
  // differs.
  const std::string good = site::readAuthEntry(readText(authFile()))->hash;
  // In each row the old entry can't be shown to hold the same user and password, so setting them
  // must count as a change, even though they are the ones set above.
  const std::vector<std::string> files = {
      "other:" + good + "\n",                       // another user first
      "admin:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=\n",  // not APR1
      "admin:$apr1$x\n",                            // too few parts
      "# only a comment\n",
  };
  for (const auto& f : files) {
    replaceText(authFile(), f);
    auto r = set("admin", "secret-one");
    ASSERT_TRUE(r.has_value()) << f;
    EXPECT_EQ((*r)["changed"], true) << f;
    EXPECT_TRUE(verifies("admin", "secret-one"));
    const std::string now = readText(authFile());
    // The new entry replaces the old content instead of being appended to it, comments included.
    EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 1) << "one entry only: " << now;
  }
}

// A transaction that fails leaves the password file exactly as it was.
TEST_F(PasswordVerbs, FailingTransactionRestoresTheFile) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    mode_t mode;
    bool onReload;
  };
  // The contents and modes are odd on purpose: a comment line, text without a final line break,
  // 0640 and 0600. A restore that wrote a tidy file with the usual 0644 would be caught.
  const Case cases[] = {
      {"no file, test", std::nullopt, 0, false},
      {"no file, reload", std::nullopt, 0, true},
      {"old file, test", "old:$apr1$oldsalt1$AAAAAAAAAAAAAAAAAAAAAA\n# kept\n", 0640, false},
      {"old file, reload", "junk without entry", 0600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. Removing a file that isn't there just returns false.
    std::filesystem::remove(authFile());
    if (c.before) {
      replaceText(authFile(), *c.before);
      ::chmod(authFile().c_str(), c.mode);
    }
    // Only one step fails in each case, the test or the reload, so the error code can be traced to
    // it: a refused test gives E_INVALID, a failed reload E_UPSTREAM.
    sb.fakeNginx(c.onReload ? "exit 0" : "echo test refused; exit 1", c.onReload ? "echo no; exit 1" : "exit 0");
    const auto vhostBefore = readText(sb.vhost(d));
    auto r = set("admin", "secret-pass");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.onReload ? "E_UPSTREAM" : "E_INVALID");
    // The password must not leak into the error text.
    EXPECT_EQ(r.error().message.find("secret-pass"), std::string::npos);
    EXPECT_EQ(readText(sb.vhost(d)), vhostBefore);
    if (c.before) {
      EXPECT_EQ(readText(authFile()), *c.before);
      struct stat st {};
      ASSERT_EQ(::stat(authFile().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    } else {
      EXPECT_FALSE(std::filesystem::exists(authFile()));
    }
    // Neither the attempt nor the restore may leave a ".tarv-" file in the config directory.
    for (const auto& e : std::filesystem::directory_iterator(sb.conf))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tarv-")) << e.path();
  }
}

TEST_F(PasswordVerbs, RefusalsInOrderTouchNothing) {
  const auto before = sb.files(true);
  struct Case {
    Json params;
    std::string code, message;
  };
  const std::string userMsg = "用户名只允许字母、数字、点、下划线、连字符，长度 1..32，且以字母或数字开头";
  const std::string shortMsg = "密码至少 8 个字符（basic auth 会以明文经过网络，建议配合 HTTPS）";
  const std::string longMsg = "密码最长 128 个字符";
  // Checked after the length, so the rows that expect it use 9 characters, such as eight digits
  // and a line break.
  const std::string nlMsg = "密码不能包含换行或 NUL 字符";
  const std::string ok = "good-password";
  // Rows with several faults fix the order of the checks: domain, user name, password length,
  // password characters. So "a\nb" is too short before its line break matters, and 129 line breaks
  // are too long. The NUL case splits its literal because "\05" would be read as one octal escape,
  // and passes the length 9 because a plain C string would end at the NUL.
  const std::vector<Case> cases = {
      {{{"domain", ""}, {"username", "a:b"}, {"password", "x"}}, "E_INVALID", "缺少必填字段 domain"},
      {{{"domain", "BAD.test"}, {"username", "ok"}, {"password", ok}}, "E_INVALID", "domain 必须为小写"},
      {{{"domain", d}, {"username", "a:b"}, {"password", "x"}}, "E_INVALID", userMsg},
      {{{"domain", d}, {"username", "a\nb"}, {"password", ok}}, "E_INVALID", userMsg},
      {{{"domain", d}, {"username", ""}, {"password", ok}}, "E_INVALID", userMsg},
      {{{"domain", d}, {"username", "-admin"}, {"password", ok}}, "E_INVALID", userMsg},
      {{{"domain", d}, {"username", "ad min"}, {"password", ok}}, "E_INVALID", userMsg},
      {{{"domain", d}, {"username", std::string(33, 'a')}, {"password", ok}}, "E_INVALID", userMsg},
      {{{"domain", d}, {"username", "ädmin"}, {"password", ok}}, "E_INVALID", userMsg},
      {{{"domain", d}, {"username", "admin"}}, "E_INVALID", shortMsg},
      {{{"domain", d}, {"username", "admin"}, {"password", "1234567"}}, "E_INVALID", shortMsg},
      {{{"domain", d}, {"username", "admin"}, {"password", "a\nb"}}, "E_INVALID", shortMsg},
      {{{"domain", d}, {"username", "admin"}, {"password", std::string(129, 'p')}}, "E_INVALID", longMsg},
      {{{"domain", d}, {"username", "admin"}, {"password", std::string(129, '\n')}}, "E_INVALID", longMsg},
      {{{"domain", d}, {"username", "admin"}, {"password", "12345678\n"}}, "E_INVALID", nlMsg},
      {{{"domain", d}, {"username", "admin"}, {"password", "12345678\r"}}, "E_INVALID", nlMsg},
      {{{"domain", d},
        {"username", "admin"},
        {"password", std::string("1234\0"
                                 "5678",
                                 9)}},
       "E_INVALID",
       nlMsg},
      {{{"domain", d}, {"username", "admin"}, {"password", 123456789}},
       "E_INVALID",
       "params 解析失败: json: cannot unmarshal number into field password of type string"},
      {{{"domain", "none.example.com"}, {"username", "admin"}, {"password", ok}},
       "E_NOTFOUND",
       "站点不存在：none.example.com"},
  };
  for (const auto& c : cases) {
    // Calls the handler directly, since set() couldn't leave the password out or send it as a
    // number.
    auto r = setPasswordHandler(svc, c.params.dump());
    ASSERT_FALSE(r.has_value()) << c.params.dump();
    EXPECT_EQ(r.error().code, c.code) << c.params.dump();
    EXPECT_EQ(r.error().message, c.message) << c.params.dump();
  }
  auto r = clearPasswordHandler(svc, R"({"domain":"none.example.com"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "站点不存在：none.example.com");
  EXPECT_EQ(sb.files(true), before);
  EXPECT_EQ(sb.calls(), "");

  // Blanks around a password are part of it.
  auto s = set("admin", "  spaced  ");
  // Trimming would leave "spaced", 6 characters, below the minimum of 8, so this call would then
  // be refused. User names, by contrast, are trimmed.
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(verifies("admin", "  spaced  "));
  EXPECT_FALSE(verifies("admin", "spaced"));
}

}  // namespace
}  // namespace tarv::features
