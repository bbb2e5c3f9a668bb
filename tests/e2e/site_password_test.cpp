// site.setPassword and site.clearPassword against a private real nginx, by
// HTTP requests over loopback; the password file checked with Apache's own
// tool; the password looked for in everything the plugin wrote.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "base/process.h"
#include "support/harness.h"
#include "support/served_site.h"

using namespace tarv::e2e;

namespace {

using Keys = std::vector<std::string>;

std::string basic(const std::string& user, const std::string& pw) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + pw;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kB64[v & 63] : '=';
  }
  return "Authorization: Basic " + out;
}

bool htpasswdVerifies(const std::string& file, const std::string& user, const std::string& pw) {
  auto r = tarv::base::runProcess({"htpasswd", "-vb", file, user, pw});
  return r.started && !r.err;
}

// Every file below dir whose name or content holds the needle.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string p = it->path().string();
    if (p.find(needle) != std::string::npos || readFileOpt(p).value_or("").find(needle) != std::string::npos)
      out.push_back(p);
  }
  return out;
}

class SitePassword : public ServedSite {
 protected:
  SitePassword() : ServedSite("passwd", "s.test", "secret page\n") {}
  void configure() override { sb.setEnv("TARV_LOG_LEVEL", "debug"); }

  std::string authFile() const { return sb.confDir() + "/tarv-site-" + d + ".htpasswd"; }
  int status(const std::vector<std::string>& headers) {
    auto r = httpGet(port, d, "/", headers);
    return r ? r->status : -1;
  }
  // Waits until a request with these headers gets the status (after a reload
  // the old worker may still answer for a moment).
  bool becomes(const std::vector<std::string>& headers, int want) {
    return waitFor([&] { return status(headers) == want; }, Millis(10000), Millis(25));
  }
};

}  // namespace

// Whether a process has libcrypto mapped.
bool mapsLibcrypto(pid_t pid) {
  return readFileOpt("/proc/" + std::to_string(pid) + "/maps").value_or("").find("libcrypto") != std::string::npos;
}

TEST_F(SitePassword, ProtectsSameAgainNewPasswordClear) {
  const std::string pw = "Zugang: $ecret ü";
  // libcrypto is loaded by the first password, not at the start.
  EXPECT_FALSE(mapsLibcrypto(plugin->pid()));
  Answer s = call("site.setPassword", {{"domain", " " + d + " "}, {"username", " admin "}, {"password", pw}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.keys(), (Keys{"nginx_mode", "domain", "username", "enabled", "changed", "auth_file", "hash_scheme",
                            "applied", "test_passed", "reloaded"}))
      << s.raw;
  EXPECT_EQ(s.result["domain"], d);
  EXPECT_EQ(s.result["username"], "admin");
  EXPECT_EQ(s.result["enabled"], true);
  EXPECT_EQ(s.result["changed"], true);
  EXPECT_EQ(s.result["auth_file"], authFile());
  EXPECT_EQ(s.result["hash_scheme"], "apr1");
  EXPECT_EQ(s.result["test_passed"], true);
  EXPECT_EQ(s.result["reloaded"], true);
  EXPECT_TRUE(mapsLibcrypto(plugin->pid()));
  EXPECT_EQ(fileMode(authFile()), 0644);
  EXPECT_TRUE(RE2::FullMatch(readText(authFile()), R"(admin:\$apr1\$[./0-9A-Za-z]{8}\$[./0-9A-Za-z]{22}\n)"));
  EXPECT_TRUE(htpasswdVerifies(authFile(), "admin", pw));
  EXPECT_FALSE(htpasswdVerifies(authFile(), "admin", pw + "!"));

  ASSERT_TRUE(becomes({}, 401)) << ngx->errorLog();
  EXPECT_TRUE(becomes({basic("admin", "wrong-password")}, 401));
  EXPECT_TRUE(becomes({basic("other", pw)}, 401));
  EXPECT_TRUE(becomes({basic("admin", pw)}, 200));
  auto ok = httpGet(port, d, "/", {basic("admin", pw)});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "secret page\n");

  // The same credentials: unchanged, no test and no reload, a fresh salt that
  // nginx and htpasswd both still accept.
  const std::string first = readText(authFile());
  const std::string vhost = readText(sb.vhostPath(d));
  Answer same = call("site.setPassword", {{"domain", d}, {"username", "admin"}, {"password", pw}});
  ASSERT_TRUE(same.ok) << same.str();
  EXPECT_EQ(same.keys(), (Keys{"nginx_mode", "domain", "username", "enabled", "changed", "auth_file", "hash_scheme",
                               "applied", "test_passed", "reloaded", "test_skipped", "reload_skipped", "hint"}));
  EXPECT_EQ(same.result["changed"], false);
  EXPECT_EQ(same.result["test_skipped"], true);
  EXPECT_EQ(same.result["reload_skipped"], true);
  EXPECT_EQ(same.result["hint"], "用户名与密码未变化，vhost 无需改写（未触发 reload）。");
  EXPECT_EQ(readText(sb.vhostPath(d)), vhost);
  EXPECT_NE(readText(authFile()), first);
  EXPECT_TRUE(htpasswdVerifies(authFile(), "admin", pw));
  EXPECT_EQ(status({basic("admin", pw)}), 200);

  // A new password takes effect without a reload (nginx reads the file per request).
  Answer next = call("site.setPassword", {{"domain", d}, {"username", "admin"}, {"password", "another-pass"}});
  ASSERT_TRUE(next.ok) << next.str();
  EXPECT_EQ(next.result["changed"], true);
  EXPECT_EQ(next.result["reload_skipped"], true);
  EXPECT_TRUE(becomes({basic("admin", "another-pass")}, 200));
  EXPECT_TRUE(becomes({basic("admin", pw)}, 401));

  Answer c = call("site.clearPassword", {{"domain", d}});
  ASSERT_TRUE(c.ok) << c.str();
  EXPECT_EQ(c.keys(), (Keys{"nginx_mode", "domain", "enabled", "changed", "auth_file", "hash_scheme", "applied",
                            "test_passed", "reloaded", "hint"}));
  EXPECT_EQ(c.result["enabled"], false);
  EXPECT_EQ(c.result["changed"], true);
  EXPECT_EQ(c.result["hint"], "已移除密码访问；之前设置的密码文件已删除。");
  EXPECT_FALSE(pathExists(authFile()));
  EXPECT_TRUE(becomes({}, 200));

  Answer again = call("site.clearPassword", {{"domain", d}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.result,
            Json::parse(R"({"nginx_mode":"host","domain":"s.test","enabled":false,"changed":false,"hash_scheme":"apr1",
      "applied":true,"test_passed":false,"reloaded":false,"test_skipped":true,"reload_skipped":true,
      "hint":"该站点本来就没有开启密码访问。"})"));

  // Nowhere in what the plugin wrote or said.
  plugin.reset();
  for (const std::string& p : {pw, std::string("another-pass")}) {
    EXPECT_EQ(filesHolding(sb.dir(), p), std::vector<std::string>{}) << p;
    for (const auto& a : {s, same, next, c}) EXPECT_EQ(a.raw.find(p), std::string::npos);
  }
  EXPECT_NE(readText(sb.stderrPath()).find("level="), std::string::npos) << "debug records were written";
}

// A transaction that fails leaves the password file as it was, and the
// password is in no log record, answer, error or leftover file.
TEST_F(SitePassword, FailingTransactionRestoresAndLeaksNothing) {
  FakeCommand fake(sb.binDir() + "/nginx");
  fake.set({nginxTest(1, "nginx: [emerg] test refused"), nginxReload(0)});
  sb.setEnv(fakeNginxEnv(fake));
  const std::string pw = "do-not-leak-1234";
  const std::vector<std::optional<std::string>> befores = {std::nullopt,
                                                           "keep:$apr1$abcdefgh$0123456789012345678901\n# note\n"};
  for (const auto& before : befores) {
    SCOPED_TRACE(before ? "old file" : "no file");
    std::filesystem::remove(authFile());
    if (before) writeText(authFile(), *before, 0640);
    auto withoutBackups = [](Tree t) { return without(std::move(t), ".bak."); };
    const Tree tree = withoutBackups(storeTree(sb));
    Answer a = callOnce(sb, "site.setPassword", {{"domain", d}, {"username", "admin"}, {"password", pw}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.code, "E_INVALID");
    EXPECT_TRUE(a.message.starts_with("nginx 配置校验失败，已回滚: ")) << a.message;
    EXPECT_EQ(a.str().find(pw), std::string::npos);
    // Only the backup of the vhost is new.
    EXPECT_EQ(diffTrees(tree, withoutBackups(storeTree(sb))), "");
    if (before) {
      EXPECT_EQ(readText(authFile()), *before);
      EXPECT_EQ(fileMode(authFile()), 0640);
    } else {
      EXPECT_FALSE(pathExists(authFile()));
    }
  }
  EXPECT_EQ(filesHolding(sb.dir(), pw), std::vector<std::string>{});
  EXPECT_EQ(filesHolding(sb.dir(), ".tarv-auth-"), std::vector<std::string>{});
  EXPECT_NE(readText(sb.stderrPath()).find("level="), std::string::npos) << "debug records were written";
  EXPECT_EQ(status({}), 200) << "still open";
}

TEST_F(SitePassword, BadInputChangesNothing) {
  const Tree before = storeTree(sb);
  const std::string userMsg = "用户名只允许字母、数字、点、下划线、连字符，长度 1..32，且以字母或数字开头";
  struct Case {
    std::string user, pw, message;
  };
  const std::vector<Case> cases = {
      {"ad:min", "x", userMsg},
      {"ad\nmin", "good-password", userMsg},
      {"admin", "short", "密码至少 8 个字符（basic auth 会以明文经过网络，建议配合 HTTPS）"},
      {"admin", "s\nhort", "密码至少 8 个字符（basic auth 会以明文经过网络，建议配合 HTTPS）"},
      {"admin", std::string(129, 'x'), "密码最长 128 个字符"},
      {"admin", "long-enough\n", "密码不能包含换行或 NUL 字符"},
      {"admin", std::string("long-\0enough", 12), "密码不能包含换行或 NUL 字符"},
  };
  for (const auto& c : cases) {
    Answer a = call("site.setPassword", {{"domain", d}, {"username", c.user}, {"password", c.pw}});
    ASSERT_FALSE(a.ok) << c.user;
    EXPECT_EQ(a.code, "E_INVALID");
    EXPECT_EQ(a.message, c.message);
  }
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");
}

// The password file of a deleted site goes with it, backed up like its vhost,
// and comes back when nginx refuses the delete.
TEST(SitePasswordFile, DeleteTakesItAwayAndItsUndoBringsItBack) {
  PluginSandbox sb("pwdelete");
  FakeCommand fake(sb.binDir() + "/nginx");
  fake.set({});
  sb.setEnv(fakeNginxEnv(fake));
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  ASSERT_TRUE(p.call("site.create", {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}}).ok);
  Answer s = p.call("site.setPassword", {{"domain", "a.test"}, {"username", "admin"}, {"password", "delete-secret"}});
  ASSERT_TRUE(s.ok) << s.str();
  const std::string file = sb.confDir() + "/tarv-site-a.test.htpasswd";
  const std::string bytes = readText(file);

  fake.set({nginxTest(1, "refused")});
  Answer refused = p.call("site.delete", {{"domain", "a.test"}});
  EXPECT_EQ(refused.code, "E_INVALID") << refused.str();
  EXPECT_EQ(readFileOpt(file), bytes);
  EXPECT_EQ(fileMode(file), 0644);
  EXPECT_EQ(sb.manifestSites().count("a.test"), 1U);

  fake.set({});
  Answer d = p.call("site.delete", {{"domain", "a.test"}});
  ASSERT_TRUE(d.ok) << d.str();
  EXPECT_FALSE(pathExists(file));
  std::vector<std::string> kept;
  for (const auto& name : listDir(sb.stateDir() + "/backups"))
    if (name.starts_with("tarv-site-a.test.htpasswd.bak.")) kept.push_back(name);
  ASSERT_EQ(kept.size(), 2U) << "one backup per delete";
  EXPECT_EQ(readText(sb.stateDir() + "/backups/" + kept.back()), bytes);
}

// A password file that is there but cannot be read (a directory at its path)
// is not taken for a missing one: refused, nothing touched, nginx not run.
TEST(SitePasswordFile, UnreadableFileIsRefusedAndLeftAlone) {
  PluginSandbox sb("pwunread");
  FakeCommand fake(sb.binDir() + "/nginx");
  fake.set({});
  sb.setEnv(fakeNginxEnv(fake));
  ASSERT_TRUE(callOnce(sb, "site.create", {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}}).ok);
  const std::string file = sb.confDir() + "/tarv-site-a.test.htpasswd";
  makeDirs(file, 0755);
  const Tree before = storeTree(sb);
  fake.clearCalls();

  Answer a =
      callOnce(sb, "site.setPassword", {{"domain", "a.test"}, {"username", "admin"}, {"password", "unread-secret"}});
  EXPECT_EQ(a.code, "E_INTERNAL") << a.str();
  EXPECT_TRUE(a.message.starts_with("读取密码文件失败: ")) << a.message;
  EXPECT_NE(a.message.find("Is a directory"), std::string::npos) << a.message;
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");
  EXPECT_EQ(fake.calls(), std::vector<std::string>{});
}
