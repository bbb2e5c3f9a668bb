// The service, the domain and params checks, site.create and site.delete
// against a fake nginx: every outcome of the test and the reload, the undo
// and its failure, privilege errors and nginx switched off.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "site/lifecycle.h"
#include "site/php.h"
#include "support/site_sandbox.h"

namespace tarv::site {
namespace {

using namespace tarv::testsupport;

TEST(ValidateDomain, Rules) {
  const std::string label63(63, 'a');
  struct DomainCase {
    std::string domain;
    std::string error;  // empty: accepted
  };
  // The rows also fix which rule answers first. The 254-byte domain breaks the label limit too,
  // but the total length is reported. Upper case has its own message, ahead of the general one
  // about form. Labels made only of digits pass, as in 1.2, while a trailing dot or newline does
  // not.
  const std::vector<DomainCase> cases = {
      {"example.com", ""},
      {"a-b.c0.example.com", ""},
      {"1.2", ""},
      {"", "缺少必填字段 domain"},
      {std::string(250, 'a') + ".com", "domain 超过 253 字符"},
      {"Example.com", "domain 必须为小写"},
      {"localhost", "domain 非法：仅允许小写字母数字、连字符与点，且至少两个标签"},
      {"-a.example.com", "domain 非法：仅允许小写字母数字、连字符与点，且至少两个标签"},
      {"a-.example.com", "domain 非法：仅允许小写字母数字、连字符与点，且至少两个标签"},
      {"a..example.com", "domain 非法：仅允许小写字母数字、连字符与点，且至少两个标签"},
      {"a.example.com.", "domain 非法：仅允许小写字母数字、连字符与点，且至少两个标签"},
      {"a_b.example.com", "domain 非法：仅允许小写字母数字、连字符与点，且至少两个标签"},
      {"a.example.com/../x", "domain 非法：仅允许小写字母数字、连字符与点，且至少两个标签"},
      {"a.example.com\n", "domain 非法：仅允许小写字母数字、连字符与点，且至少两个标签"},
  };
  for (const auto& c : cases) {
    // The optional holds the error, so a value here means refused, the reverse of the
    // expected-style results used by the other calls in these tests.
    auto e = validateDomain(c.domain);
    if (c.error.empty()) {
      EXPECT_FALSE(e.has_value()) << c.domain;
    } else {
      ASSERT_TRUE(e.has_value()) << c.domain;
      EXPECT_EQ(e->code, "E_INVALID");
      EXPECT_EQ(e->message, c.error) << c.domain;
    }
  }
}

// Every name derived from a domain fits in a file name (255 bytes), and a
// label holds at most 63 bytes.
TEST(ValidateDomain, LengthsThatFitTheDerivedFileNames) {
  const std::string l63(63, 'a');
  // Three labels of 63 bytes, three dots and 17 more bytes: 189 + 3 + 17 = 209.
  const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(17, 'b');  // 209 bytes
  ASSERT_EQ(longest.size(), kMaxDomainBytes);
  EXPECT_FALSE(validateDomain(longest).has_value());
  // The backup name adds 46 bytes to the domain, which brings the longest one to exactly 255.
  // Lengthening the backup suffix therefore means lowering kMaxDomainBytes by as much.
  EXPECT_EQ(vhost::backupName(longest, std::chrono::system_clock::now()).size(), 255u);
  // The first row is one byte over, at 210. The second has 253 bytes, so it passes the general
  // limit of 253 and is stopped only by the tighter one. The last two put a 64-byte label first
  // and last, since each label has to be measured.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {longest + "b", "domain 超过 209 字符（由它派生的文件名不能超过 255 字节）"},
      {l63 + "." + l63 + "." + l63 + "." + std::string(61, 'c'),
       "domain 超过 209 字符（由它派生的文件名不能超过 255 字节）"},
      {std::string(64, 'a') + ".com", "domain 非法：每个标签不能超过 63 字符"},
      {"www." + std::string(64, 'a'), "domain 非法：每个标签不能超过 63 字符"},
  };
  for (const auto& [d, msg] : refused) {
    auto e = validateDomain(d);
    ASSERT_TRUE(e.has_value()) << d.size();
    EXPECT_EQ(e->code, "E_INVALID");
    EXPECT_EQ(e->message, msg) << d.size();
  }
  // The lifecycle params are checked by the same rule.
  auto p = parseSiteParams(R"({"domain":")" + std::string(64, 'a') + R"(.com"})");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message, "domain 非法：每个标签不能超过 63 字符");
}

TEST(ParseSiteParams, DecodingAndChecksInOrder) {
  struct ParamsCase {
    std::string raw;
    std::string error;  // empty: accepted; a prefix otherwise
  };
  // Empty text and null count as an object without a domain, while other non-objects are refused.
  // Types are checked during decoding, before any rule on values. The domain comes before
  // default_server: A.com with default_server true gets the lower-case message. A null port and
  // unknown keys are accepted.
  const std::vector<ParamsCase> cases = {
      {"", "缺少必填字段 domain"},
      {"null", "缺少必填字段 domain"},
      {"[]", "params 必须是 JSON 对象"},
      {R"("x")", "params 必须是 JSON 对象"},
      {R"({"domain":1})", "params 解析失败: "},
      {R"({"domain":"a.com","port":"80"})", "params 解析失败: "},
      {R"({"domain":"a.com","port":1.5})", "params 解析失败: "},
      {R"({"domain":"a.com","default_server":"yes"})", "params 解析失败: "},
      {R"({"domain":"A.com","default_server":true})", "domain 必须为小写"},
      {R"({"domain":"a.com","default_server":true})", "禁止占用 default_server（红队 R6）"},
      {R"({"domain":"a.com","default_server":false,"port":null,"extra":[1]})", ""},
  };
  for (const auto& c : cases) {
    auto p = parseSiteParams(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << c.raw << ": " << p.error().message;
    } else {
      ASSERT_FALSE(p.has_value()) << c.raw;
      EXPECT_EQ(p.error().code, "E_INVALID");
      // Only the start is compared, because the decoding errors go on with details after the fixed
      // text.
      EXPECT_TRUE(p.error().message.starts_with(c.error)) << c.raw << " -> " << p.error().message;
    }
  }
  auto p = parseSiteParams(R"({"domain":"a.com","root":" /srv/a ","port":8080,"php_version":"8.3"})");
  ASSERT_TRUE(p.has_value());
  // Parsing hands the root on with its blanks; it does not trim.
  EXPECT_EQ(p->root, " /srv/a ");
  EXPECT_EQ(p->port, 8080);
  EXPECT_EQ(p->phpVersion, "8.3");
}

TEST(OpenSiteService, BrokenSettingsAnswerBeforeAnything) {
  SiteSandbox sb;
  sb.env.nginxMode = "sideways";
  auto s = openSiteService(sb.env);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, "E_INTERNAL");
  EXPECT_TRUE(s.error().message.starts_with("插件配置非法: nginx_mode 只能是 auto/host/docker/off"))
      << s.error().message;

  // The mode is made valid again first, so that the second failure can come only from the test
  // command.
  sb.env.nginxMode = "host";
  sb.env.nginxTestCmd = "-t";
  s = openSiteService(sb.env);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, "E_INTERNAL");
  EXPECT_TRUE(s.error().message.starts_with("TARV_NGINX_TEST_CMD 非法")) << s.error().message;
}

TEST(Create, AppliedWithTestAndReload) {
  SiteSandbox sb;
  auto svc = sb.service();
  auto r = svc.create("a.example.com", false, "/srv/a", 8080, "");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The keys are compared as an ordered list, so moving, adding or dropping one in the answer
  // fails here even if the values are right.
  EXPECT_EQ(keysOf(*r), (std::vector<std::string>{"nginx_mode", "domain", "vhost_path", "root", "default_root",
                                                  "default_server", "test_passed", "reloaded", "applied",
                                                  "config_saved", "status", "created", "php_enabled"}));
  EXPECT_EQ((*r)["nginx_mode"], "host");
  EXPECT_EQ((*r)["vhost_path"], sb.vhost("a.example.com"));
  EXPECT_EQ((*r)["root"], "/srv/a");
  EXPECT_EQ((*r)["default_root"], "/var/www/a.example.com");
  EXPECT_EQ((*r)["status"], "applied");
  EXPECT_TRUE((*r)["applied"] && (*r)["test_passed"] && (*r)["reloaded"] && (*r)["created"]);
  // The log holds the arguments of each nginx run in order: the configuration is tested before
  // nginx is told to reload it.
  EXPECT_EQ(sb.calls(), "-t\n-s reload\n");
  EXPECT_TRUE(std::filesystem::exists(sb.vhost("a.example.com")));

  // Re-created with a new port: a backup, created false, the root kept from the file.
  auto again = svc.create("a.example.com", false, "", 9090, "");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE((*again)["created"]);
  EXPECT_EQ((*again)["root"], "/srv/a");
  ASSERT_TRUE(again->contains("backup_path"));
  EXPECT_TRUE(std::filesystem::exists((*again)["backup_path"].get<std::string>()));
  EXPECT_NE(readText(sb.vhost("a.example.com")).find("listen 9090;"), std::string::npos);
}

TEST(Create, NginxOffSavesWithoutApplying) {
  SiteSandbox sb;
  sb.env.nginxMode = "off";
  auto r = sb.service().create("off.example.com", false, "", 0, "");
  ASSERT_TRUE(r.has_value());
  // Against the applied answer this one gains nginx_reason, message, test_skipped and
  // reload_skipped. The skipped flags tell a step that did not run from one that ran and failed,
  // as test_passed and reloaded are present in both cases.
  EXPECT_EQ(keysOf(*r),
            (std::vector<std::string>{"nginx_mode", "nginx_reason", "domain", "vhost_path", "root", "default_root",
                                      "default_server", "test_passed", "reloaded", "applied", "config_saved", "status",
                                      "message", "created", "test_skipped", "reload_skipped", "php_enabled"}));
  EXPECT_EQ((*r)["status"], "saved_not_applied");
  EXPECT_EQ((*r)["message"], kCreateNotAppliedMessage);
  // With an empty root and no earlier file to take one from, the root falls back to /var/www plus
  // the domain.
  EXPECT_EQ((*r)["root"], "/var/www/off.example.com");
  EXPECT_FALSE((*r)["applied"]);
  EXPECT_TRUE((*r)["config_saved"]);
  EXPECT_EQ(sb.calls(), "");
  EXPECT_TRUE(std::filesystem::exists(sb.vhost("off.example.com")));
}

TEST(Create, FailedTestIsUndoneExactly) {
  SiteSandbox sb;
  auto svc = sb.service();
  ASSERT_TRUE(svc.create("old.example.com", false, "/srv/old", 80, "").has_value());
  // Taken after the first site exists and before nginx starts to fail, so it is the state that
  // both failed attempts below must return to.
  const auto before = sb.files();
  sb.fakeNginx("echo 'nginx: [emerg] unknown directive' ; exit 1", "exit 0");
  // The first create logged a test and a reload of its own; without this the count at the end
  // would include them.
  sb.clearCalls();

  // The two domains need different undos: the new one has to vanish, while the existing one must
  // get its old content back in place of port 8081.
  for (const auto& [domain, port] :
       std::vector<std::pair<std::string, int>>{{"new.example.com", 80}, {"old.example.com", 8081}}) {
    auto r = svc.create(domain, false, "", port, "");
    ASSERT_FALSE(r.has_value()) << domain;
    EXPECT_EQ(r.error().code, "E_INVALID");
    EXPECT_EQ(r.error().message, "nginx 配置校验失败，已回滚 vhost: exit status 1: nginx: [emerg] unknown directive")
        << domain;
    EXPECT_EQ(sb.files(), before) << domain;
  }
  EXPECT_EQ(sb.calls(), "-t\n-t\n");  // never reloaded
}

TEST(Create, FailedReloadKeepsTheSite) {
  SiteSandbox sb;
  sb.fakeNginx("exit 0", "echo 'nginx: [error] invalid PID number' ; exit 1");
  auto r = sb.service().create("k.example.com", false, "", 0, "");
  // Unlike a failed test, a failed reload is not undone: the configuration was found valid, so the
  // file stays, and so does its entry in the manifest, which keeps the site managed. The error
  // still tells the caller that the site is not live.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_UPSTREAM");
  EXPECT_EQ(r.error().message, "站点已写入但 nginx 重载失败，当前未生效（vhost: " + sb.vhost("k.example.com") +
                                   "）: exit status 1: nginx: [error] invalid PID number");
  EXPECT_TRUE(std::filesystem::exists(sb.vhost("k.example.com")));
  EXPECT_NE(readText(sb.state + "/tarv-site-manifest.json").find("k.example.com"), std::string::npos);
}

TEST(Create, PermissionDeniedBecomesNeedRoot) {
  SiteSandbox sb;
  const std::string denied =
      "nginx: [alert] could not open error log file: open() \"/var/log/nginx/error.log\" "
      "failed (13: Permission denied)";
  // The exit status is the same as for a bad configuration; the denied text in the output is what
  // turns E_INVALID into E_NEED_ROOT. The undo still happens, as the missing vhost below shows.
  sb.fakeNginx("echo '" + denied + "' ; exit 1", "exit 0");
  auto svc = sb.service();
  auto r = svc.create("p.example.com", false, "", 0, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_NEED_ROOT");
  EXPECT_EQ(r.error().message, "nginx 配置校验失败：exit status 1: " + denied);
  EXPECT_NE(r.error().detail.find("nginx 命令需要 root：请以 root 启动 Tarv"), std::string::npos) << r.error().detail;
  EXPECT_FALSE(std::filesystem::exists(sb.vhost("p.example.com")));

  // The second wording for missing privilege, this time from the reload. The message keeps the
  // notice that the site was written and adds the command's output after it.
  sb.fakeNginx("exit 0", "echo 'kill(1234, 1) failed (1: Operation not permitted)' ; exit 1");
  r = svc.create("p.example.com", false, "", 0, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_NEED_ROOT");
  EXPECT_EQ(r.error().message,
            "站点已写入但 nginx 重载失败，当前未生效（vhost: " + sb.vhost("p.example.com") +
                "）：nginx 重载失败：exit status 1: kill(1234, 1) failed (1: Operation not permitted)");
  // The detail is JSON text with the hint as its first key, not a plain sentence.
  EXPECT_TRUE(r.error().detail.starts_with(R"({"hint":"nginx 命令需要 root)"));
}

TEST(Create, UndoFailureIsReported) {
  SiteSandbox sb;
  auto svc = sb.service();
  ASSERT_TRUE(svc.create("u.example.com", false, "", 0, "").has_value());
  // The test removes the backup the undo needs.
  sb.fakeNginx("rm -f '" + sb.state + "'/backups/*.bak.* ; echo bad ; exit 1", "exit 0");
  // The site must exist already: only then does undoing mean restoring a backup. The error carries
  // both the reason the undo failed and the output of the test that called for it.
  auto r = svc.create("u.example.com", false, "", 8080, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_INTERNAL");
  EXPECT_TRUE(r.error().message.starts_with("nginx 配置校验失败且回滚失败: 恢复 vhost 备份: ")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with("；校验输出: exit status 1: bad")) << r.error().message;
}

TEST(Create, UnmanagedFileInTheWay) {
  SiteSandbox sb;
  // Written directly, not through create, so the file is not a managed site. Create must refuse
  // before it touches the file or runs nginx.
  replaceText(sb.vhost("h.example.com"), "host's");
  auto r = sb.service().create("h.example.com", false, "", 0, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_CONFLICT");
  EXPECT_EQ(readText(sb.vhost("h.example.com")), "host's");
  EXPECT_EQ(sb.calls(), "");
}

// A listening Unix socket at path (a stand-in PHP-FPM).
int listenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path longer than sun_path would be cut here, so the sandbox path has to stay short.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // Binding is what makes the socket file appear at path. A failure marks the test as failed but
  // still returns the descriptor, which the caller has to close.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << path;
  return fd;
}

TEST(Create, PHPVersionIsResolvedBeforeAnyWrite) {
  SiteSandbox sb;
  // The scanned directory exists but is empty, so this is the case of no PHP at all, with its own
  // message.
  std::filesystem::create_directories(sb.tmp / "php");
  auto svc = sb.service();
  auto r = svc.create("php.example.com", false, "", 0, "7.4");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_INVALID");
  EXPECT_EQ(r.error().message, phpNoFPMMessage(svc.env));
  EXPECT_FALSE(std::filesystem::exists(sb.vhost("php.example.com")));

  const std::string sock = sb.tmp / "php/php8.3-fpm.sock";
  // The same service is used again after the socket appears: candidates are looked up on each
  // create, not once when the service is opened.
  int fd = listenUnix(sock);
  r = svc.create("php.example.com", false, "", 0, "7.4");
  ASSERT_FALSE(r.has_value());
  // Once something is detected, the refusal lists it, so the caller can choose between installing
  // 7.4 and asking for auto.
  EXPECT_EQ(r.error().message, "未找到 PHP 7.4 的 FPM socket；已检测到: 8.3 → " + sock +
                                   "。请先安装 php7.4-fpm，或把 php_version 改成 auto");
  // The descriptor stays open until this call returns, so the socket is still bound while
  // detection looks at it.
  r = svc.create("php.example.com", false, "", 0, "auto");
  ::close(fd);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE((*r)["php_enabled"]);
  EXPECT_EQ((*r)["php_version"], "8.3");
  EXPECT_EQ((*r)["php_socket"], sock);
}

TEST(Delete, AppliedAndNotManaged) {
  SiteSandbox sb;
  auto svc = sb.service();
  // Deleting a site that is not there succeeds. Nothing is left to apply, so applied is true while
  // deleted is false, and both nginx steps count as skipped. The whole text is compared, key order
  // included.
  auto none = svc.deleteSite("none.example.com");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(
      none->dump(),
      R"({"nginx_mode":"host","domain":"none.example.com","vhost_path":")" + sb.vhost("none.example.com") +
          R"(","applied":true,"status":"applied","deleted":false,"test_passed":false,"reloaded":false,"test_skipped":true,"reload_skipped":true})");
  EXPECT_EQ(sb.calls(), "");

  ASSERT_TRUE(svc.create("d.example.com", false, "", 0, "").has_value());
  sb.clearCalls();
  auto r = svc.deleteSite("d.example.com");
  ASSERT_TRUE(r.has_value());
  // A real deletion adds backup_path, the copy that a failed test or reload is undone from, and
  // has no skipped flags.
  EXPECT_EQ(keysOf(*r), (std::vector<std::string>{"nginx_mode", "domain", "vhost_path", "applied", "status", "deleted",
                                                  "backup_path", "test_passed", "reloaded"}));
  EXPECT_TRUE((*r)["deleted"] && (*r)["applied"]);
  EXPECT_EQ(sb.calls(), "-t\n-s reload\n");
  EXPECT_FALSE(std::filesystem::exists(sb.vhost("d.example.com")));
}

TEST(Delete, NginxOffIsSavedNotApplied) {
  SiteSandbox sb;
  sb.env.nginxMode = "off";
  auto svc = sb.service();
  ASSERT_TRUE(svc.create("d.example.com", false, "", 0, "").has_value());
  // The file is deleted although nginx is off; only the test and reload are left out, which the
  // status and message tell the caller.
  auto r = svc.deleteSite("d.example.com");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "saved_not_applied");
  EXPECT_EQ((*r)["message"], kDeleteNotAppliedMessage);
  EXPECT_TRUE((*r)["test_skipped"] && (*r)["reload_skipped"] && (*r)["deleted"]);
}

TEST(Delete, FailedTestOrReloadPutsTheSiteBack) {
  struct FailCase {
    std::string testBody, reloadBody, code, message;
    std::string calls;
  };
  // Here a failed reload is undone as well, whereas create keeps the site. The logs also show that
  // putting the site back runs no further nginx command. In the last row the message does not
  // mention the restore, yet the files are checked for it all the same.
  const std::vector<FailCase> cases = {
      {"echo broken ; exit 1", "exit 0", "E_INVALID", "删除后 nginx 配置校验失败，已恢复备份: exit status 1: broken",
       "-t\n"},
      {"exit 0", "echo down ; exit 1", "E_UPSTREAM", "删除后 nginx 重载失败，已恢复备份: exit status 1: down",
       "-t\n-s reload\n"},
      {"echo 'open() failed (13: Permission denied)' ; exit 1", "exit 0", "E_NEED_ROOT",
       "nginx 配置校验失败：exit status 1: open() failed (13: Permission denied)", "-t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new sandbox for each row, so the site is created under an nginx that works before the
    // failing bodies are installed.
    SiteSandbox sb;
    auto svc = sb.service();
    ASSERT_TRUE(svc.create("d.example.com", false, "/srv/d", 80, "").has_value());
    const auto before = sb.files();
    sb.fakeNginx(c.testBody, c.reloadBody);
    sb.clearCalls();
    auto r = svc.deleteSite("d.example.com");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(sb.calls(), c.calls);
    // Compares the files as a whole, so a backup or manifest change left behind among them would
    // fail too, not just a missing vhost.
    EXPECT_EQ(sb.files(), before);
  }
}

TEST(Delete, UndoFailureIsReported) {
  SiteSandbox sb;
  auto svc = sb.service();
  ASSERT_TRUE(svc.create("d.example.com", false, "", 0, "").has_value());
  // The backup is removed during the test, after the deletion made it and before the undo reads
  // it. Nothing is printed this time, so the message ends at the exit status, with no colon and
  // output after it.
  sb.fakeNginx("rm -f '" + sb.state + "'/backups/*.bak.* ; exit 1", "exit 0");
  auto r = svc.deleteSite("d.example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_INTERNAL");
  EXPECT_TRUE(r.error().message.starts_with("删除后 nginx 配置校验失败且恢复备份失败: 恢复删除备份: "))
      << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with("；校验输出: exit status 1")) << r.error().message;
}

}  // namespace
}  // namespace tarv::site
