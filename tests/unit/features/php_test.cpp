// site.setPHP, site.unsetPHP and site.getPHP through the edit transaction,
// against Unix sockets bound by the test.
#include "features/php.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "site/toggle.h"
#include "support/site_sandbox.h"

namespace tarv::features {
namespace {

using namespace tarv::testsupport;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// Hooks sandboxed sites up to PHP, unhooks them and reads the state back, using sockets the tests
// bind themselves. The socket to use comes from the parameters, from the configuration or from a
// scan of directories, and its file name supplies the version. The result lands in the vhost
// through the edit transaction, so the answers share the key list below and add the PHP fields at
// the end. A socket that can't be confirmed is still written but reported as unverified, while
// malformed input and a version no socket offers are refused.
const Keys kChangedKeys{"nginx_mode", "domain",      "vhost_path", "changed",
                        "applied",    "test_passed", "reloaded",   "backup_path"};

// Takes the base list by value, so the shared constant stays as it is; the extra keys follow in
// the order given.
Keys withPHPKeys(Keys k, std::initializer_list<std::string> more) {
  k.insert(k.end(), more.begin(), more.end());
  return k;
}

// On failure the error is recorded and a null Json returned. Reading a key of it yields null
// again, so the checks that follow fail instead of crashing.
Json parse(const std::expected<std::string, Error>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? Json::parse(*r) : Json();
}

TEST(SetPHP, EachSourceOfTheSocket) {
  SiteSandbox sb;
  // The sandbox's own settings lead detection to this directory, so no test setting is needed for
  // the scan.
  const std::string dir = sb.tmp / "php";
  Sockets s;
  // Two versions are offered, so that choosing 8.3 shows a real choice of the newest.
  s.listen(dir + "/php8.2-fpm.sock");
  s.listen(dir + "/php8.3-fpm.sock");
  auto svc = sb.service();
  const std::string d = "p.example.com";
  ASSERT_TRUE(svc.create(d, false, "/srv/p", 80, "").has_value());

  // Detection: " auto " counts as auto and picks the newest version.
  Json j = parse(setPHPHandler(svc, R"({"domain":"p.example.com","php_version":" auto "})"));
  EXPECT_EQ(keysOf(j), withPHPKeys(kChangedKeys, {"php_enabled", "php_version", "php_socket", "php_socket_verified",
                                                  "php_socket_source"}))
      << j.dump();
  EXPECT_EQ(j["php_enabled"], true);
  EXPECT_EQ(j["php_version"], "8.3");
  EXPECT_EQ(j["php_socket"], dir + "/php8.3-fpm.sock");
  EXPECT_EQ(j["php_socket_verified"], true);
  EXPECT_EQ(j["php_socket_source"], "detected");
  std::string v = readText(sb.vhost(d));
  // The version stands in a comment of the block, and the socket path follows "unix:" in the
  // fastcgi_pass line.
  EXPECT_NE(
      v.find("    # version: 8.3\n    location ~ \\.php$ {\n        try_files $uri =404;\n        fastcgi_pass unix:" +
             dir + "/php8.3-fpm.sock;\n"),
      std::string::npos)
      << v;

  // An explicit socket: its version from its name.
  j = parse(setPHPHandler(svc, R"({"domain":"p.example.com","socket":")" + dir + R"(/php8.2-fpm.sock"})"));
  EXPECT_EQ(j["php_version"], "8.2");
  EXPECT_EQ(j["php_socket_verified"], true);
  EXPECT_EQ(j["php_socket_source"], "param");
  // The hint goes with an unverified socket only.
  EXPECT_EQ(j.count("php_hint"), 0U);

  // The same hookup again: nothing changes, nothing runs.
  sb.clearCalls();
  // Sends what the vhost already holds. The log was emptied just before, so an entry in it would
  // come from this call.
  j = parse(setPHPHandler(svc, R"({"domain":"p.example.com","socket":")" + dir + R"(/php8.2-fpm.sock"})"));
  EXPECT_EQ(j["changed"], false);
  EXPECT_EQ(j["test_skipped"], true);
  EXPECT_EQ(sb.calls(), "");

  // The configured socket, not visible here: accepted, unverified, with the hint.
  sb.env.phpFpmSocket = "/run/elsewhere/php7.4-fpm.sock";
  // A new service is built after the setting changed. The configured path then wins over
  // detection, although the 8.3 socket can still be found.
  auto cfg = sb.service();
  j = parse(setPHPHandler(cfg, R"({"domain":"p.example.com"})"));
  EXPECT_EQ(keysOf(j), withPHPKeys(kChangedKeys, {"php_enabled", "php_version", "php_socket", "php_socket_verified",
                                                  "php_socket_source", "php_hint"}))
      << j.dump();
  // The version is read from the file name alone, since there is no socket at that path here.
  EXPECT_EQ(j["php_version"], "7.4");
  EXPECT_EQ(j["php_socket"], "/run/elsewhere/php7.4-fpm.sock");
  EXPECT_EQ(j["php_socket_verified"], false);
  EXPECT_EQ(j["php_socket_source"], "config");
  EXPECT_EQ(j["php_hint"], std::string(kPHPUnverifiedHint));

  // A requested version no socket offers.
  sb.env.phpFpmSocket.clear();
  // With the configured path cleared, detection decides again.
  auto det = sb.service();
  auto r = setPHPHandler(det, R"({"domain":"p.example.com","php_version":"8.1"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_INVALID");
  // A missing version isn't replaced by a near one; the message lists what was found instead,
  // newest first.
  EXPECT_EQ(r.error().message, "未找到 PHP 8.1 的 FPM socket；已检测到: 8.3 → " + dir + "/php8.3-fpm.sock；8.2 → " +
                                   dir + "/php8.2-fpm.sock。请先安装 php8.1-fpm，或把 php_version 改成 auto");
}

TEST(SetPHP, BadInputChangesNothing) {
  SiteSandbox sb;
  Sockets s;
  // A usable 8.3 socket is present, so no row can fail merely because nothing was detected.
  s.listen(sb.tmp / "php/php8.3-fpm.sock");
  auto svc = sb.service();
  ASSERT_TRUE(svc.create("p.example.com", false, "/srv/p", 80, "").has_value());
  const auto before = sb.files(true);
  sb.clearCalls();

  const std::string chars = "PHP-FPM socket 非法: 仅允许字母数字与 ._/@+-，禁止空白、分号、花括号与换行";
  // Builds the expected message around the rejected value, which the handler repeats as it was
  // sent.
  auto malformed = [](std::string v) { return "php_version 非法：只允许 X.Y（如 8.3）或 auto，当前 " + v; };
  // An empty message means that only the code is compared, as for the parameter of the wrong JSON
  // type.
  struct Refusal {
    Json params;
    std::string code, message;
  };
  // The first row has a bad domain and a bad version, and the domain is reported. The socket path
  // is written into an nginx directive, where a semicolon, a brace or a line break would end or
  // alter it, hence the narrow character set. A version that contradicts the one in the socket's
  // name is refused rather than ignored: 8.3 against php8.2-fpm.sock.
  const std::vector<Refusal> cases = {
      {{{"domain", "P.example.com"}, {"php_version", "8"}}, "E_INVALID", "domain 必须为小写"},
      {{{"domain", "p.example.com"}, {"php_version", "8"}}, "E_INVALID", malformed("8")},
      {{{"domain", "p.example.com"}, {"php_version", "8.3.1"}}, "E_INVALID", malformed("8.3.1")},
      {{{"domain", "p.example.com"}, {"php_version", "x.y"}}, "E_INVALID", malformed("x.y")},
      {{{"domain", "p.example.com"}, {"php_version", "auto8"}}, "E_INVALID", malformed("auto8")},
      {{{"domain", "p.example.com"}, {"php_version", 8.3}}, "E_INVALID", ""},
      {{{"domain", "p.example.com"}, {"socket", "run/php/php8.3-fpm.sock"}},
       "E_INVALID",
       "PHP-FPM socket 非法: 必须是绝对路径"},
      {{{"domain", "p.example.com"}, {"socket", "/run/php/../php8.3-fpm.sock"}},
       "E_INVALID",
       "PHP-FPM socket 非法: 不能含冗余路径分量"},
      {{{"domain", "p.example.com"}, {"socket", "/run/php//php8.3-fpm.sock"}},
       "E_INVALID",
       "PHP-FPM socket 非法: 不能含冗余路径分量"},
      {{{"domain", "p.example.com"}, {"socket", "/run/php/a b.sock"}}, "E_INVALID", chars},
      {{{"domain", "p.example.com"}, {"socket", "/run/php/a;b.sock"}}, "E_INVALID", chars},
      {{{"domain", "p.example.com"}, {"socket", "/run/php/{a}.sock"}}, "E_INVALID", chars},
      {{{"domain", "p.example.com"}, {"socket", "/run/php/a\n.sock"}}, "E_INVALID", chars},
      {{{"domain", "p.example.com"}, {"php_version", "8.3"}, {"socket", "/run/php/php8.2-fpm.sock"}},
       "E_INVALID",
       "请求 php_version=8.3，但 socket /run/php/php8.2-fpm.sock 对应的是 PHP 8.2；请改用一致的版本，或修改 "
       "php_fpm_socket"},
      {{{"domain", "none.example.com"}, {"php_version", "auto"}}, "E_NOTFOUND", "站点不存在：none.example.com"},
  };
  for (const auto& c : cases) {
    auto r = setPHPHandler(svc, c.params.dump());
    ASSERT_FALSE(r.has_value()) << c.params.dump();
    EXPECT_EQ(r.error().code, c.code) << c.params.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.params.dump();
    }
  }
  // These handlers are sent nothing but a domain here, so wrong shapes of it are the cases that
  // matter.
  const std::vector<Refusal> domainOnly = {
      {Json::array(), "E_INVALID", "params 必须是 JSON 对象"},
      {{{"domain", 1}}, "E_INVALID", ""},
      {{{"domain", "p"}}, "E_INVALID", "domain 非法：仅允许小写字母数字、连字符与点，且至少两个标签"},
  };
  for (const auto& c : domainOnly) {
    // Both handlers have the same signature, so one loop of function pointers covers the pair.
    for (auto* handler : {unsetPHPHandler, getPHPHandler}) {
      auto r = handler(svc, c.params.dump());
      ASSERT_FALSE(r.has_value()) << c.params.dump();
      EXPECT_EQ(r.error().code, c.code);
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().message, c.message);
      }
    }
  }
  // The snapshot was taken after the site was created, so it covers every refused call of both
  // loops.
  EXPECT_EQ(sb.files(true), before);
  EXPECT_EQ(sb.calls(), "");

  // A socket path that is no socket here is not refused: nginx may see
  // other paths. It is written and reported unverified.
  const std::string plain = sb.tmp / "php/plain.sock";
  // The file exists, so what is missing is the socket type and not the path.
  replaceText(plain, "not a socket");
  Json j = parse(setPHPHandler(svc, Json{{"domain", "p.example.com"}, {"socket", plain}}.dump()));
  EXPECT_EQ(j["php_socket_verified"], false);
  // "plain.sock" carries no version, so none is answered. The lookup gives null for an absent key
  // too, so this accepts either form.
  EXPECT_EQ(j["php_version"], nullptr);
  EXPECT_EQ(j["php_hint"], std::string(kPHPUnverifiedHint));
}

TEST(UnsetPHP, StopsPHPAndKeepsTheTemplate) {
  SiteSandbox sb;
  Sockets s;
  // Needed further down, where PHP is switched on without naming a version or a socket.
  s.listen(sb.tmp / "php/php8.3-fpm.sock");
  auto svc = sb.service();
  const std::string d = "u.example.com";
  ASSERT_TRUE(svc.create(d, false, "/srv/u", 80, "").has_value());

  // A site without PHP: unchanged.
  Json j = parse(unsetPHPHandler(svc, R"({"domain":"u.example.com"})"));
  // The dumped texts are compared, so the order of the keys counts as well. "applied" is true with
  // nothing run, because PHP was already off.
  EXPECT_EQ(j.dump(), Json({{"nginx_mode", "host"},
                            {"domain", d},
                            {"vhost_path", sb.vhost(d)},
                            {"changed", false},
                            {"applied", true},
                            {"test_passed", false},
                            {"reloaded", false},
                            {"test_skipped", true},
                            {"reload_skipped", true},
                            {"php_enabled", false},
                            {"php_socket_verified", false}})
                          .dump());

  ASSERT_TRUE(setPHPHandler(svc, R"({"domain":"u.example.com"})").has_value());
  // Edits the model through the service's own transaction, so the template is written as a normal
  // change. An ASSERT in here ends only the lambda, not the test.
  auto setTemplate = [&](const std::string& t) {
    auto e = svc.applyEditWith(d,
                               [&](vhost::SiteState& m) -> std::optional<Error> {
                                 // Returning nullopt tells the transaction that the edit raised no
                                 // error.
                                 m.rewrite = t;
                                 return std::nullopt;
                               },
                               nullptr, {});
    ASSERT_TRUE(e.has_value()) << e.error().message;
  };
  // Each of these templates relies on PHP, so switching PHP off under it has to be refused with
  // the template's name in the message.
  for (const std::string t : {"wordpress", "laravel", "thinkphp", "discuz"}) {
    setTemplate(t);
    // Taken after setTemplate, which writes the vhost itself; the log is emptied next for the same
    // reason.
    const auto before = sb.files(true);
    sb.clearCalls();
    auto r = unsetPHPHandler(svc, R"({"domain":"u.example.com"})");
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error().code, "E_INVALID");
    EXPECT_EQ(
        r.error().message,
        "当前伪静态模板 " + t + " 依赖 PHP-FPM，关闭 PHP 会让整站 404；请先 site.setRewrite template=none 再关闭 PHP");
    EXPECT_EQ(sb.files(true), before);
    EXPECT_EQ(sb.calls(), "");
  }

  // A template that needs no PHP stays when PHP goes.
  setTemplate("nextjs");
  j = parse(unsetPHPHandler(svc, R"({"domain":"u.example.com"})"));
  EXPECT_EQ(keysOf(j), withPHPKeys(kChangedKeys, {"php_enabled", "php_socket_verified"})) << j.dump();
  EXPECT_EQ(j["changed"], true);
  EXPECT_EQ(j["php_enabled"], false);
  const std::string v = readText(sb.vhost(d));
  // Only the PHP block goes; the template's block must survive the same edit.
  EXPECT_EQ(v.find("tarv-site:php"), std::string::npos) << v;
  EXPECT_NE(v.find("    # template: nextjs\n"), std::string::npos) << v;
}

TEST(GetPHP, ListsTheSocketsInChoiceOrder) {
  SiteSandbox sb;
  const std::string a = sb.tmp / "a", b = sb.tmp / "b", elsewhere = sb.tmp / "elsewhere";
  // One directory appears twice and one entry is relative. In the expected list the sockets of the
  // first aren't repeated, and the relative entry adds nothing.
  sb.env.phpSocketDirs = a + ":" + b + ":" + a + ":relative/dir";
  Sockets s;
  // Bound out of order on purpose, so that the sorted answer can't come from the order of
  // creation.
  s.listen(a + "/php7.4-fpm.sock");
  s.listen(a + "/php-8.3-fpm.sock");
  s.listen(a + "/php10.0-fpm.sock");
  s.listen(a + "/www.sock");
  s.listen(a + "/other.sock");         // a name that does not count
  s.listen(a + "/php8.3-fpm.socket");  // neither does this one
  s.listen(b + "/php8.3-fpm.sock");
  s.listen(elsewhere + "/real.sock");
  std::filesystem::create_symlink(elsewhere + "/real.sock", a + "/php8.1-fpm.sock");  // a link to a socket counts
  replaceText(a + "/php-fpm.sock", "a regular file");                                 // not a socket
  // A regular file and, next, a dangling link. Their versions 9.9 and 9.8 would rank right after
  // 10.0, so counting either by name alone would show at once.
  replaceText(b + "/php9.9-fpm.sock", "a regular file");
  std::filesystem::create_symlink(elsewhere + "/missing.sock", b + "/php9.8-fpm.sock");

  auto svc = sb.service();
  const std::string d = "g.example.com";
  ASSERT_TRUE(svc.create(d, false, "/srv/g", 80, "").has_value());
  // Versions are compared as numbers: 10.0 leads, though as text it would sort behind 7.4. Equal
  // versions follow the order of the directories, so the 8.3 in a precedes the one in b. The
  // linked socket is listed under the link's path, and the one without a version comes last and
  // has no version key.
  Json available = Json::parse(R"([
    {"version":"10.0","socket":")" +
                               a + R"(/php10.0-fpm.sock"},
    {"version":"8.3","socket":")" +
                               a + R"(/php-8.3-fpm.sock"},
    {"version":"8.3","socket":")" +
                               b + R"(/php8.3-fpm.sock"},
    {"version":"8.1","socket":")" +
                               a + R"(/php8.1-fpm.sock"},
    {"version":"7.4","socket":")" +
                               a + R"(/php7.4-fpm.sock"},
    {"socket":")" + a + R"(/www.sock"}])");
  Json j = parse(getPHPHandler(svc, R"({"domain":"g.example.com"})"));
  // Without PHP the version and socket keys are absent, not null, and there is no hint because
  // sockets were found.
  EXPECT_EQ(j.dump(), Json({{"domain", d},
                            {"vhost_path", sb.vhost(d)},
                            {"enabled", true},
                            {"php_enabled", false},
                            {"available", available}})
                          .dump());

  // Hooked up ("auto" takes the first), then disabled: still shown.
  ASSERT_TRUE(setPHPHandler(svc, R"({"domain":"g.example.com","php_version":"auto"})").has_value());
  // Disabling leaves the hookup in place: the next answer has enabled false beside php_enabled
  // true.
  ASSERT_TRUE(site::toggle(svc, d, false).has_value());
  j = parse(getPHPHandler(svc, R"({"domain":"g.example.com"})"));
  EXPECT_EQ(j.dump(), Json({{"domain", d},
                            {"vhost_path", sb.vhost(d)},
                            {"enabled", false},
                            {"php_enabled", true},
                            {"php_version", "10.0"},
                            {"php_socket", a + "/php10.0-fpm.sock"},
                            {"available", available}})
                          .dump());

  // No FPM anywhere: an empty list and, for a site without PHP, the no-FPM message.
  svc.env.phpSocketDirs = sb.tmp / "empty";
  // Here the setting is changed on the service itself, so no new one is built. The directory named
  // isn't created, and the scan simply finds nothing.
  ASSERT_TRUE(svc.create("n.example.com", false, "/srv/n", 80, "").has_value());
  j = parse(getPHPHandler(svc, R"({"domain":"n.example.com"})"));
  EXPECT_EQ(j.dump(), Json({{"domain", "n.example.com"},
                            {"vhost_path", sb.vhost("n.example.com")},
                            {"enabled", true},
                            {"php_enabled", false},
                            {"available", Json::array()},
                            {"hint", site::phpNoFPMMessage(svc.env)}})
                          .dump());
  // The slash binds tighter than the plus, so the path is joined first and then placed into the
  // text. The message has to name the directory that was scanned.
  EXPECT_NE(site::phpNoFPMMessage(svc.env).find("（已扫描 " + sb.tmp / "empty" + "）。"), std::string::npos);
  j = parse(getPHPHandler(svc, R"({"domain":"g.example.com"})"));
  // This site was hooked up earlier, so an empty list matters less to it: the hint is for sites
  // that have no PHP yet.
  EXPECT_EQ(j["available"], Json::array());
  EXPECT_EQ(j.count("hint"), 0U) << "a site with PHP gets no hint";

  auto r = getPHPHandler(svc, R"({"domain":"none.example.com"})");
  ASSERT_FALSE(r.has_value());
  // Reading a site that doesn't exist is an error of its own and not an empty answer.
  EXPECT_EQ(r.error().code, "E_NOTFOUND");
  EXPECT_EQ(r.error().message, "站点不存在：none.example.com");
}

}  // namespace
}  // namespace tarv::features
