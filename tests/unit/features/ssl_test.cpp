// site.bindSSL and site.unbindSSL: the path and port rules, the privileged
// port hint, and the verbs through the edit transaction with a fake nginx.
#include "features/ssl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/site_sandbox.h"
#include "vhost/parse.h"
#include "vhost/render.h"

namespace tarv::features {
namespace {

using namespace tarv::testsupport;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// Follows the field name in the message, leading space included, so the cert_path and key_path
// cases share one text.
const std::string kCharRule = " 仅允许字母数字与 ._/@+-，禁止空白、分号、花括号与换行";
const std::string kCleanRule = " 必须是规范化的绝对路径";
// Used both as the output of a CommandOutcome and inside an echo '...' of the fake nginx script,
// so it must not contain a single quote.
const std::string kDeniedOutput = "nginx: [emerg] bind() to 0.0.0.0:443 failed (13: Permission denied)";
// Compared inside hand-written JSON, so it must stay free of characters that JSON escapes, such as
// quotes and backslashes. It names port 443, which is why the 1023 case below compares only the
// message.
const std::string kBindHint =
    "TLS 端口 443 属于特权端口（<1024）：nginx master 需以 root 或持有 CAP_NET_BIND_SERVICE 运行；请以 root 启动 "
    "Tarv（sudo systemctl restart tarv）后重试，或把 tls_port 改为 ≥1024 的端口（例如 8443）。";

// Takes the value as text, so that a request too large for an int, such as 99999999999, appears in
// the expected message in full.
std::string rangeMessage(const std::string& v) {
  return "tls_port 必须在 1..65535（当前 " + v + "）：443 是默认 HTTPS 端口，自定义 HTTPS 常用 8443";
}
// The suggestion must itself be free: it is 8443, except when the site's HTTP port is 8443, where
// 9443 is expected.
std::string conflictMessage(int port, int suggested) {
  return "tls_port 不能与站点 HTTP 监听端口相同（当前都是 " + std::to_string(port) +
         "）：同一地址:端口不能同时以明文和 ssl 监听。请把 tls_port 改为其他端口（例如 " + std::to_string(suggested) +
         "），或先调整站点 port 后再绑定证书。";
}

// Only the temporary entries and a few system paths need to exist. The paths under /etc/ssl are
// refused by the form and character rules before the file is looked at, otherwise they would give
// the "不可读" message.
TEST(CheckCertFile, PathRules) {
  TempDir t;
  // The name and its directory path together use each punctuation character the rule allows, so a
  // character dropped from the set makes the first case fail.
  const std::string file = t / "c@e+r-t_1.pem";
  replaceText(file, "x");
  const std::string dir = t / "d";
  std::filesystem::create_directories(dir);
  // A link to a regular file is accepted: the type rule applies to the target, not to the link.
  const std::string link = t / "link.pem";
  std::filesystem::create_symlink(file, link);
  // Opening a FIFO for reading blocks until a writer appears, so the check has to refuse it by its
  // type, without such an open.
  const std::string fifo = t / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, message;  // "" = accepted
  };
  // The bare "/" meets the absolute and normalized rule and is then refused by type. The NUL case
  // gives its length, 16, because a plain literal would end at the NUL and the test would check
  // "/etc/ssl/a" instead.
  const std::vector<Case> cases = {
      {file, ""},
      {link, ""},
      {"", "缺少必填字段 cert_path"},
      {"etc/ssl/a.pem", "cert_path" + kCleanRule},
      {"/etc/ssl/../ssl/a.pem", "cert_path" + kCleanRule},
      {"/etc/ssl/a.pem/", "cert_path" + kCleanRule},
      {"/etc//ssl/a.pem", "cert_path" + kCleanRule},
      {"/etc/./ssl/a.pem", "cert_path" + kCleanRule},
      {"/", "cert_path 不是普通文件: /"},
      {"/etc/ssl/my cert.pem", "cert_path" + kCharRule},
      {"/etc/ssl/a.pem;", "cert_path" + kCharRule},
      {"/etc/ssl/a{.pem", "cert_path" + kCharRule},
      {"/etc/ssl/a.pem\nssl_verify_client off", "cert_path" + kCharRule},
      {std::string("/etc/ssl/a\0b.pem", 16), "cert_path" + kCharRule},
      {"/etc/ssl/a\t.pem", "cert_path" + kCharRule},
      {"/etc/ssl/é.pem", "cert_path" + kCharRule},
      {"/etc/ssl/\"a.pem", "cert_path" + kCharRule},
      {t / "missing.pem", "cert_path 不可读: stat " + (t / "missing.pem") + ": No such file or directory"},
      {dir, "cert_path 不是普通文件: " + dir},
      {"/dev/null", "cert_path 不是普通文件: /dev/null"},
      {fifo, "cert_path 不是普通文件: " + fifo},
  };
  for (const auto& c : cases) {
    auto e = checkCertFile("cert_path", c.path);
    if (c.message.empty()) {
      // e is empty when the case passes. Reading e->message here is still fine, because gtest
      // evaluates the streamed text only after the expectation has failed.
      EXPECT_FALSE(e.has_value()) << c.path << ": " << e->message;
    } else {
      // Must be an ASSERT: the next lines dereference e.
      ASSERT_TRUE(e.has_value()) << c.path;
      EXPECT_EQ(e->code, "E_INVALID");
      EXPECT_EQ(e->message, c.message);
    }
  }
  // The field name in the message comes from the first argument, not from a fixed string.
  EXPECT_EQ(checkCertFile("key_path", "")->message, "缺少必填字段 key_path");
}

// Covers three sources of the port in order of precedence: the request, then the existing binding,
// then 443. The chosen port is afterwards compared with the HTTP port.
TEST(ResolveTlsPort, KeepsRangesAndConflicts) {
  // Only the port differs between the bindings; the paths are never opened here.
  const auto bound = [](int p) { return std::optional<vhost::SslState>(vhost::SslState{"/c", "/k", true, p}); };
  struct Case {
    // An empty value means that the site has no binding yet.
    std::optional<vhost::SslState> current;
    // An empty value means that the request left the port out. That differs from an explicit 0,
    // which is refused and does not fall back to a default.
    std::optional<std::int64_t> requested;
    int httpPort;
    // 0 can mark a refusal because it is never a valid result.
    int want;  // 0 = refused with message
    std::string message;
  };
  // A stored port out of range (70000, -5) falls back to 443, while such a value in a request is
  // an error. The conflict rule looks at the final port: with nothing bound or requested on HTTP
  // port 443, the default 443 collides and 8443 is suggested. A kept port can collide too, as 8080
  // on 8080 shows.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 80, 443, ""},
      {bound(8443), std::nullopt, 80, 8443, ""},
      {bound(70000), std::nullopt, 80, 443, ""},
      {bound(-5), std::nullopt, 80, 443, ""},
      {bound(8443), 9443, 80, 9443, ""},
      {std::nullopt, 1, 80, 1, ""},
      {std::nullopt, 65535, 80, 65535, ""},
      {std::nullopt, 0, 80, 0, rangeMessage("0")},
      {bound(8443), 0, 80, 0, rangeMessage("0")},
      {std::nullopt, -1, 80, 0, rangeMessage("-1")},
      {std::nullopt, 65536, 80, 0, rangeMessage("65536")},
      {std::nullopt, 99999999999, 80, 0, rangeMessage("99999999999")},
      {std::nullopt, std::nullopt, 443, 0, conflictMessage(443, 8443)},
      {std::nullopt, 8443, 8443, 0, conflictMessage(8443, 9443)},
      {bound(8080), std::nullopt, 8080, 0, conflictMessage(8080, 8443)},
  };
  for (const auto& c : cases) {
    auto r = resolveTlsPort(c.current, c.requested, c.httpPort);
    // -99 in a label means that no port was requested; no case requests that number.
    const std::string label = std::to_string(c.requested.value_or(-99)) + " on " + std::to_string(c.httpPort);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << label;
    } else {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error().code, "E_INVALID");
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// The hint needs three things together: TLS in the model, an effective port below 1024, and a
// failure that reads as a denial. Each empty result below takes away one of them.
TEST(WithTLSPermissionHint, OnlyPrivilegedPortsThatWereDenied) {
  nginx::CommandOutcome denied{kDeniedOutput, pluginapi::Fault::make("exit status 1"), true};
  nginx::CommandOutcome other{"nginx: [emerg] unknown directive", pluginapi::Fault::make("exit status 1"), true};
  // Here the denial stands only in the fault's text and the output is empty, so both places have
  // to be searched.
  nginx::CommandOutcome silent{"", pluginapi::Fault::make("operation not permitted"), true};
  vhost::SiteState m = vhost::parseDefaultSiteState("t.example.com", "/srv/t");
  EXPECT_FALSE(withTLSPermissionHint(denied, m).has_value());  // no TLS in the model

  // Port 0 in the model counts as 443, so the hint must work with the effective port and not the
  // stored one.
  m.ssl = vhost::SslState{"/c", "/k", true, 0};  // effective 443
  auto e = withTLSPermissionHint(denied, m);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, "E_NEED_ROOT");
  // The message is a prefix naming the port, then the fault's text, then ": " and the command
  // output. The silent case below shows that an empty output also drops the separator.
  EXPECT_EQ(e->message,
            "nginx 绑定 TLS 端口失败（TLS 端口 443 是特权端口：<1024 需要 root 或 CAP_NET_BIND_SERVICE）：exit status "
            "1: " +
                kDeniedOutput);
  // The detail is JSON in a string and is compared byte for byte, so a change of spacing or key
  // name fails here.
  EXPECT_EQ(e->detail, R"({"hint":")" + kBindHint + R"("})");
  EXPECT_FALSE(withTLSPermissionHint(other, m).has_value());

  // 1023 and 1024 are the two sides of the limit: the first still gets the hint, the second does
  // not, even with the same denied output as before.
  m.ssl->tlsPort = 1023;
  e = withTLSPermissionHint(silent, m);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(
      e->message,
      "nginx 绑定 TLS 端口失败（TLS 端口 1023 是特权端口：<1024 需要 root 或 CAP_NET_BIND_SERVICE）：operation not "
      "permitted");
  m.ssl->tlsPort = 1024;
  EXPECT_FALSE(withTLSPermissionHint(denied, m).has_value());
}

// Gives each test a sandbox with one plain HTTP site on port 80 and two files that pass the path
// checks. The command log is emptied before the test body, so calls() shows only what the bind and
// unbind verbs ran.
struct TlsSite : ::testing::Test {
  SiteSandbox sb;
  const std::string d = "t.example.com";
  // Runs during member initialization and uses sb and d, so both must stay declared above it. The
  // check is an EXPECT because a gtest ASSERT returns without a value, which a lambda returning
  // the service can't do.
  tarv::site::SiteService svc = [this] {
    auto s = sb.service();
    EXPECT_TRUE(s.create(d, false, "/srv/t", 80, "").has_value());
    return s;
  }();
  std::string cert = sb.tmp / "cert.pem";
  std::string key = sb.tmp / "key.pem";
  // The contents are no real certificate or key. The path rules look at the name and file type,
  // and the fake nginx loads nothing.
  void SetUp() override {
    replaceText(cert, "cert");
    replaceText(key, "key");
    sb.clearCalls();
  }
  // Sends the standard request with the fields of extra added or replaced, so a test names only
  // what it varies. A refusal is reported here and gives back a null Json.
  Json bind(const Json& extra = Json::object()) {
    Json p = {{"domain", d}, {"cert_path", cert}, {"key_path", key}};
    p.update(extra);
    auto r = bindSSLHandler(svc, p.dump());
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? Json::parse(*r) : Json();
  }
  // Reads the vhost file back from disk, so the tests compare what was really saved and not just
  // what the answer claims.
  vhost::SiteState model() { return vhost::parseSiteState(d, readText(sb.vhost(d)), sb.env); }
};

// Follows one site through a first bind, a port change, binds without a port, and two unbinds. The
// steps depend on each other: each starts from the file the previous one left.
TEST_F(TlsSite, BindKeepsThePortAndUnbindRemovesIt) {
  Json j = bind();
  // The vectors are compared element by element, so both the set of keys and their order are
  // fixed.
  EXPECT_EQ(keysOf(j), (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded",
                             "backup_path", "ssl_bound", "force_https", "cert_path", "key_path", "tls_port"}));
  EXPECT_EQ(j["ssl_bound"], true);
  EXPECT_EQ(j["force_https"], true);
  EXPECT_EQ(j["cert_path"], cert);
  EXPECT_EQ(j["key_path"], key);
  EXPECT_EQ(j["tls_port"], 443);
  // Without the optional fields a first bind stores forced HTTPS and port 443.
  EXPECT_EQ(model().ssl, (vhost::SslState{cert, key, true, 443}));
  // One changed bind runs one configuration test followed by one reload.
  EXPECT_EQ(sb.calls(), "-t\n-s reload\n");

  j = bind({{"tls_port", 8443}, {"force_https", false}});
  EXPECT_EQ(j["tls_port"], 8443);
  EXPECT_EQ(j["force_https"], false);
  // Only the port is carried over. force_https was false in the previous bind and returns to true
  // here because the request leaves it out.
  j = bind();  // the port of the binding stays
  EXPECT_EQ(j["tls_port"], 8443);
  EXPECT_EQ(j["force_https"], true);
  EXPECT_EQ(model().ssl, (vhost::SslState{cert, key, true, 8443}));
  // The same binding again renders the same bytes.
  sb.clearCalls();
  j = bind();
  EXPECT_EQ(j["changed"], false);
  EXPECT_EQ(j["test_skipped"], true);
  // An unchanged file needs neither a test nor a reload, so nginx isn't called at all.
  EXPECT_EQ(sb.calls(), "");

  auto u = unbindSSLHandler(svc, Json{{"domain", d}}.dump());
  ASSERT_TRUE(u.has_value()) << u.error().message;
  j = Json::parse(*u);
  EXPECT_EQ(keysOf(j), (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded",
                             "backup_path", "ssl_bound"}));
  EXPECT_EQ(j["ssl_bound"], false);
  EXPECT_EQ(model().ssl, std::nullopt);
  // Kept to show that a second unbind is accepted and leaves the file byte for byte the same. Its
  // answer has no backup_path, and has test_skipped and reload_skipped instead.
  const std::string plain = readText(sb.vhost(d));
  u = unbindSSLHandler(svc, Json{{"domain", d}}.dump());
  ASSERT_TRUE(u.has_value());
  j = Json::parse(*u);
  EXPECT_EQ(keysOf(j), (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded",
                             "test_skipped", "reload_skipped", "ssl_bound"}));
  EXPECT_EQ(j["changed"], false);
  EXPECT_EQ(readText(sb.vhost(d)), plain);
}

// Whatever passes the checks lands in the file as the binding asked, and
// nothing else: the file is exactly what the renderer makes of the site with
// that binding, and it parses back to it.
TEST_F(TlsSite, AcceptedPathsAddNoOtherDirective) {
  // Taken before the loop, so each expected state is the unbound site plus one binding. Each bind
  // has to replace the previous paths completely for the comparison to hold.
  const vhost::SiteState plain = model();
  // Odd names that the rules allow. "..." is an ordinary file name, unlike "." and "..", so
  // normalizing the path leaves it alone.
  for (const std::string name : {"a@b+c-d_e.crt", "...", "-", "x.pem.key", "@"}) {
    const std::string path = sb.tmp / name;
    replaceText(path, "x");
    // The same file serves as certificate and key; the handler doesn't require them to differ.
    auto r = bindSSLHandler(svc, Json{{"domain", d}, {"cert_path", path}, {"key_path", path}}.dump());
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message;
    vhost::SiteState want = plain;
    want.ssl = vhost::SslState{path, path, true, 443};
    // The byte comparison catches an extra directive that the parser might ignore, and the model
    // comparison below catches a path that doesn't survive being read back.
    EXPECT_EQ(readText(sb.vhost(d)), vhost::renderVHost(want)) << name;
    EXPECT_EQ(model(), want) << name;
  }
}

TEST_F(TlsSite, RefusalsChangeNoFileAndRunNothing) {
  // Taken once and compared after the last refusal, so a write by any of the cases shows up.
  const auto before = sb.files(true);
  const std::string dir = sb.tmp / "dir";
  std::filesystem::create_directories(dir);
  struct Case {
    Json params;
    std::string code, message;
  };
  // Each request breaks one rule and is otherwise valid, so the message shows which check
  // answered. Port 80 conflicts because the fixture created the site on it. The last case passes
  // all field checks and fails only when the site is looked up.
  const std::vector<Case> cases = {
      {{{"cert_path", cert}, {"key_path", key}}, "E_INVALID", "缺少必填字段 domain"},
      {{{"domain", "T.example.com"}, {"cert_path", cert}, {"key_path", key}}, "E_INVALID", "domain 必须为小写"},
      {{{"domain", d}, {"key_path", key}}, "E_INVALID", "缺少必填字段 cert_path"},
      {{{"domain", d}, {"cert_path", cert}}, "E_INVALID", "缺少必填字段 key_path"},
      {{{"domain", d}, {"cert_path", "../cert.pem"}, {"key_path", key}}, "E_INVALID", "cert_path" + kCleanRule},
      {{{"domain", d}, {"cert_path", cert}, {"key_path", key + ";"}}, "E_INVALID", "key_path" + kCharRule},
      {{{"domain", d}, {"cert_path", cert}, {"key_path", dir}}, "E_INVALID", "key_path 不是普通文件: " + dir},
      {{{"domain", d}, {"cert_path", cert}, {"key_path", key}, {"tls_port", 0}}, "E_INVALID", rangeMessage("0")},
      {{{"domain", d}, {"cert_path", cert}, {"key_path", key}, {"tls_port", 65536}},
       "E_INVALID",
       rangeMessage("65536")},
      {{{"domain", d}, {"cert_path", cert}, {"key_path", key}, {"tls_port", -1}}, "E_INVALID", rangeMessage("-1")},
      {{{"domain", d}, {"cert_path", cert}, {"key_path", key}, {"tls_port", "443"}},
       "E_INVALID",
       "params 解析失败: json: cannot unmarshal string into field tls_port of type int64"},
      {{{"domain", d}, {"cert_path", cert}, {"key_path", key}, {"tls_port", 80}},
       "E_INVALID",
       conflictMessage(80, 8443)},
      {{{"domain", d}, {"cert_path", cert}, {"key_path", key}, {"force_https", "yes"}},
       "E_INVALID",
       "params 解析失败: json: cannot unmarshal string into field force_https of type bool"},
      {{{"domain", "none.example.com"}, {"cert_path", cert}, {"key_path", key}},
       "E_NOTFOUND",
       "站点不存在：none.example.com"},
  };
  for (const auto& c : cases) {
    auto r = bindSSLHandler(svc, c.params.dump());
    ASSERT_FALSE(r.has_value()) << c.params.dump();
    EXPECT_EQ(r.error().code, c.code) << c.params.dump();
    EXPECT_EQ(r.error().message, c.message) << c.params.dump();
  }
  // unbind looks the site up as well, and doesn't treat an unknown domain as already unbound.
  auto u = unbindSSLHandler(svc, R"({"domain":"none.example.com"})");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message, "站点不存在：none.example.com");
  EXPECT_EQ(sb.files(true), before);
  EXPECT_EQ(sb.calls(), "");
}

// After each failure the vhost must hold its old bytes, whichever nginx step failed. The cases
// differ in the error code, the message and the hint.
TEST_F(TlsSite, FailedTestIsUndoneWithThePrivilegeHintOnlyBelow1024) {
  const std::string old = readText(sb.vhost(d));
  // The first script answers the configuration test and the second the reload. Here the test
  // fails, so the reload is never the cause.
  sb.fakeNginx("echo '" + kDeniedOutput + "'; exit 1", "exit 0");
  auto r = bindSSLHandler(svc, Json{{"domain", d}, {"cert_path", cert}, {"key_path", key}}.dump());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_NEED_ROOT");
  EXPECT_EQ(r.error().message,
            "nginx 绑定 TLS 端口失败（TLS 端口 443 是特权端口：<1024 需要 root 或 CAP_NET_BIND_SERVICE）：exit status "
            "1: " +
                kDeniedOutput);
  EXPECT_EQ(r.error().detail, R"({"hint":")" + kBindHint + R"("})");
  EXPECT_EQ(readText(sb.vhost(d)), old);

  // The same denial on port 8443 keeps the code E_NEED_ROOT but gets the general message, because
  // a port from 1024 up is no privileged port.
  r = bindSSLHandler(svc, Json{{"domain", d}, {"cert_path", cert}, {"key_path", key}, {"tls_port", 8443}}.dump());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_NEED_ROOT");
  EXPECT_EQ(r.error().message, "nginx 配置校验失败：exit status 1: " + kDeniedOutput);
  EXPECT_EQ(readText(sb.vhost(d)), old);

  // A denied reload gets the same hint; nginx keeps running the old file.
  sb.fakeNginx("exit 0", "echo '" + kDeniedOutput + "'; exit 1");
  r = bindSSLHandler(svc, Json{{"domain", d}, {"cert_path", cert}, {"key_path", key}}.dump());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_NEED_ROOT");
  EXPECT_EQ(r.error().detail, R"({"hint":")" + kBindHint + R"("})");
  // The configuration test had passed by then, so this shows that a failed reload also restores
  // the file.
  EXPECT_EQ(readText(sb.vhost(d)), old);

  // A failure that is no denial gives E_INVALID, even though port 443 is privileged. The port
  // alone must not bring up the hint.
  sb.fakeNginx("echo 'nginx: [emerg] cannot load certificate'; exit 1", "exit 0");
  r = bindSSLHandler(svc, Json{{"domain", d}, {"cert_path", cert}, {"key_path", key}}.dump());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_INVALID");
  EXPECT_EQ(r.error().message, "nginx 配置校验失败，已回滚: exit status 1: nginx: [emerg] cannot load certificate");
  EXPECT_EQ(readText(sb.vhost(d)), old);
}

}  // namespace
}  // namespace tarv::features
