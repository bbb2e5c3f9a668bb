// site.list, site.get and site.status against real files and a generated
// fake nginx (per-operation exit code and output; its dump is the conf.d
// files unless told otherwise), the site-directory probes with a generated
// fake docker, and the install command from os-release texts.
#include "site/list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pluginapi/frame.h"
#include "site/probes.h"
#include "site/service.h"
#include "support/fake_command.h"
#include "support/store_sandbox.h"
#include "vhost/model.h"
#include "vhost/render.h"

namespace tarv::site {
namespace {

namespace fs = std::filesystem;
using tarv::testsupport::readText;

using tarv::testsupport::writeSteeredFakeNginx;
using tarv::testsupport::writeText;

// Tests lay out vhost files, the manifest and the fake's answers first, then call service(), then
// the function under test. The order matters because opening the service already reads the files
// and checks managed sites against them. A vhost file and its manifest entry are written
// separately, so tests can have one without the other.
class SiteRead : public tarv::testsupport::StoreSandbox {
 protected:
  SiteRead() : StoreSandbox("tarv-site-list") {}
  void SetUp() override {
    StoreSandbox::SetUp();
    // A fatal failure in the base SetUp returns from that function alone; without this check the
    // directories below would be built on unset paths.
    if (HasFatalFailure()) return;
    www_ = dir_ + "/www";
    fs::create_directories(www_);
    // The sandbox's bin comes first so that a docker written there is found before one on the
    // machine, while the system directories keep sh, head and sleep reachable.
    processEnv_.set("PATH", bin_ + ":/usr/bin:/bin");
    const std::string fake = bin_ + "/fake-nginx";
    writeSteeredFakeNginx(fake, bin_, conf_);
    // One script serves all three commands; nginxOp sets the answer of each operation. Tests
    // switch a single command off by assigning "off" before the service is built.
    env_.nginxTestCmd = env_.nginxReloadCmd = env_.nginxDumpCmd = fake;
  }

  // Takes env_ and the files as they are at the time of the call, so changes to the commands, PATH
  // or manifest belong before it.
  SiteService service(const std::string& mode = "host") {
    settings::PluginSettings s;
    s.nginxMode = mode;
    s.hostConfDir = conf_;
    auto svc = openSiteService(env_, s);
    EXPECT_TRUE(svc) << svc.error().message;
    return std::move(*svc);
  }
  std::string vhost(const std::string& d) const { return conf_ + "/tarv-site-" + d + ".conf"; }
  // Disabled copies live in the state directory and not in conf.d, so the fake's usual dump, made
  // of the conf.d files, does not name them.
  std::string disabledCopy(const std::string& d) const { return state_ + "/tarv-site-" + d + ".conf.disabled"; }
  // Records the domains in the manifest (each at its vhost path unless given).
  void manifest(const std::vector<std::pair<std::string, std::string>>& sites) const {
    nlohmann::json m = nlohmann::json::object();
    // An empty path stands for the site's vhost path. nlohmann::json sorts object keys, so the
    // order of the argument is not kept in the file.
    for (const auto& [d, p] : sites) m[d] = p.empty() ? vhost(d) : p;
    writeText(state_ + "/tarv-site-manifest.json", nlohmann::json{{"version", 1}, {"sites", m}}.dump());
  }
  // The root below www_ is only named here, not created. A test that wants site_dir_state
  // "present" makes the directory itself; otherwise it comes out as "absent".
  vhost::SiteState model(const std::string& d) const {
    vhost::SiteState m = vhost::newSiteState();
    m.domain = d;
    m.root = www_ + "/" + d;
    m.port = 8080;
    m.index = {"index.html"};
    return m;
  }
  // Uses the plugin's own renderer, so the readers under test parse what the plugin really writes.
  // It does not touch the manifest.
  void site(const vhost::SiteState& m, bool disabled = false) const {
    writeText(disabled ? disabledCopy(m.domain) : vhost(m.domain), vhost::renderVHost(m));
  }
  // The answer stays in force until its two files are removed, which is why tests that loop over
  // cases unlink them first. Without them the operation succeeds.
  void nginxOp(const std::string& op, int rc, const std::string& out) const {
    writeText(bin_ + "/" + op + ".rc", std::to_string(rc));
    writeText(bin_ + "/" + op + ".out", out);
  }
  // One entry per run of the fake, holding its arguments; an empty list means that nginx was not
  // run at all.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(readText(bin_ + "/calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // site.list's answer parsed; its text must be exactly what the JSON
  // library writes for the same members (compact, in order, escaped alike).
  static std::expected<ordered_json, Error> listed(SiteService& svc) {
    auto text = list(svc);
    if (!text) return std::unexpected(text.error());
    // ordered_json keeps the members in the order of the text. Plain nlohmann::json would sort
    // them, and the comparison on the next line would fail for correct output.
    ordered_json j = ordered_json::parse(*text);
    EXPECT_EQ(*text, pluginapi::dumpJSON(j));
    return j;
  }
  static std::vector<std::string> keys(const ordered_json& j) {
    std::vector<std::string> k;
    for (const auto& [key, v] : j.items()) k.push_back(key);
    return k;
  }

  std::string www_;
};

// ---------------------------------------------------------------------------
// site.list

TEST_F(SiteRead, ListOfNoSitesRunsNothing) {
  auto svc = service();
  auto r = listed(svc);
  ASSERT_TRUE(r) << r.error().message;
  // With nothing to load, an empty listing counts as applied, and even the configuration test is
  // left out.
  EXPECT_EQ(r->dump(), R"({"nginx_mode":"host","sites":[],"count":0,"applied":true,"default_root_base":"/var/www"})");
  EXPECT_TRUE(calls().empty());
}

TEST_F(SiteRead, ListIsSortedAndRunsTestAndDumpOnce) {
  for (const char* d : {"c.example.com", "a.example.com", "b.example.com"}) site(model(d));
  manifest({{"c.example.com", ""}, {"a.example.com", ""}, {"b.example.com", ""}});
  auto svc = service();
  auto r = listed(svc);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(keys(*r), (std::vector<std::string>{"nginx_mode", "sites", "count", "applied", "default_root_base"}));
  std::vector<std::string> domains;
  for (const auto& s : (*r)["sites"]) domains.push_back(s["domain"]);
  EXPECT_EQ(domains, (std::vector<std::string>{"a.example.com", "b.example.com", "c.example.com"}));
  EXPECT_EQ((*r)["count"], 3);
  EXPECT_EQ((*r)["applied"], true);
  EXPECT_EQ((*r)["sites"][0].dump(),
            R"({"domain":"a.example.com","vhost_path":")" + vhost("a.example.com") +
                R"(","enabled":true,"disabled":false,"exists":true,"test_ok":true,"reloaded":true,)"
                R"("test_skipped":false,"reload_skipped":false})");
  // Three sites, yet one -t and one -T: the results are fetched once and shared by all entries.
  // The list of calls would grow with the sites if each entry asked for itself.
  EXPECT_EQ(calls(), (std::vector<std::string>{"-t", "-T"}));
}

TEST_F(SiteRead, ListAppliedFollowsTestDumpAndFiles) {
  // The check runs on every site entry of the answer, so expectations that differ between the two
  // sites are written in terms of the entry's domain.
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool applied;
    std::function<void(const ordered_json&)> check;
    bool afterStore = false;  // the setup runs once the service is built
  };
  // The rule behind applied: the test must have run and passed, and each enabled site must be
  // named by the dump. A dump switched off is not held against it, but a test switched off is. In
  // the non-UTF-8 case, the bytes ff and fe each become one U+FFFD, because JSON text must be
  // valid UTF-8.
  const std::vector<Case> cases = {
      {"failed test", [&] { nginxOp("test", 1, "nginx: [emerg] unknown directive \"foo\""); }, false,
       [](const ordered_json& s) {
         EXPECT_EQ(s["test_ok"], false);
         // The output is prefixed with how the command ended, so exit code 1 and the emerg line
         // are joined by a colon.
         EXPECT_EQ(s["test_output"], "exit status 1: nginx: [emerg] unknown directive \"foo\"");
       }},
      {"test output with quotes, a tab and bytes that are not UTF-8",
       [&] { nginxOp("test", 1, "bad \\ \"q\"\tx \xff\xfe end"); }, false,
       [](const ordered_json& s) { EXPECT_EQ(s["test_output"], "exit status 1: bad \\ \"q\"\tx \ufffd\ufffd end"); }},
      {"dump lacks a domain", [&] { nginxOp("dump", 0, "server {\n    server_name a.example.com;\n}\n"); }, false,
       [](const ordered_json& s) { EXPECT_EQ(s["reloaded"], s["domain"] == "a.example.com") << s["domain"]; }},
      {"failed dump", [&] { nginxOp("dump", 1, "boom"); }, false,
       [](const ordered_json& s) { EXPECT_EQ(s["reloaded"], false); }},
      {"dump switched off", [&] { env_.nginxDumpCmd = "off"; }, true,
       [](const ordered_json& s) {
         EXPECT_EQ(s["reload_skipped"], true);
         // Skipped is not the same as loaded: reloaded stays false although applied is true for
         // this case.
         EXPECT_EQ(s["reloaded"], false);
       }},
      {"test switched off", [&] { env_.nginxTestCmd = "off"; }, false,
       [](const ordered_json& s) {
         EXPECT_EQ(s["test_skipped"], true);
         // No command ran, so there is no output to show and the member is left out instead of
         // being empty.
         EXPECT_FALSE(s.contains("test_output"));
       }},
      // A managed site without any file closes the store (the migration
      // cannot account for it). Files that go after the store was built are
      // not looked at again: the listing answers what the check read, and
      // the dump no longer names the site.
      {"files gone after the check", [&] { ::unlink(vhost("b.example.com").c_str()); }, false,
       [](const ordered_json& s) {
         EXPECT_EQ(s["exists"], true);
         EXPECT_EQ(s["reloaded"], s["domain"] != "b.example.com");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's answers and call log; a leftover test.rc of 1 would make a later
    // case fail its test for the wrong reason.
    for (const char* f : {"test.rc", "test.out", "dump.rc", "dump.out", "calls"}) ::unlink((bin_ + "/" + f).c_str());
    // Two cases set a command to "off" in the shared env_, so both are restored before the next
    // setup runs.
    env_.nginxTestCmd = bin_ + "/fake-nginx";
    env_.nginxDumpCmd = bin_ + "/fake-nginx";
    site(model("a.example.com"));
    site(model("b.example.com"));
    manifest({{"a.example.com", ""}, {"b.example.com", ""}});
    // Exactly one of the two setup calls runs, on either side of service(), since removing a
    // managed site's file beforehand would keep the store from opening.
    if (!c.afterStore) c.setup();
    auto svc = service();
    if (c.afterStore) c.setup();
    auto r = listed(svc);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["applied"], c.applied);
    for (const auto& s : (*r)["sites"]) c.check(s);
  }
}

TEST_F(SiteRead, ListDisabledSiteDoesNotSpoilApplied) {
  site(model("a.example.com"));
  site(model("off.example.com"), true);
  manifest({{"a.example.com", ""}, {"off.example.com", ""}});
  auto svc = service();
  auto r = listed(svc);
  ASSERT_TRUE(r) << r.error().message;
  // Index 1 because the listing is sorted by domain and "a" comes before "off".
  const auto& off = (*r)["sites"][1];
  EXPECT_EQ(off["domain"], "off.example.com");
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["disabled"], true);
  // The disabled copy is enough for exists; enabled and disabled tell which of the two places the
  // file is in.
  EXPECT_EQ(off["exists"], true);
  EXPECT_EQ(off["reloaded"], false);
  // The disabled site is missing from the dump, but only enabled sites are expected there, so
  // applied holds.
  EXPECT_EQ((*r)["applied"], true);
}

TEST_F(SiteRead, ListInModeOffSuggestsAnInstallCommand) {
  site(model("a.example.com"));
  manifest({{"a.example.com", ""}});
  // The fake commands are still configured; the mode alone must keep them from running, as the
  // empty call list at the end confirms.
  auto svc = service("off");
  auto r = listed(svc);
  ASSERT_TRUE(r) << r.error().message;
  // The suggestion depends on the machine running the test, so the expected value is computed. An
  // empty command means that the system was not recognised, and then the member must be absent.
  const std::string expected = nginxInstallCommand();
  if (expected.empty()) {
    EXPECT_FALSE(r->contains("nginx_install_command"));
  } else {
    EXPECT_EQ((*r)["nginx_install_command"], expected);
  }
  EXPECT_EQ((*r)["nginx_reason"], "nginx_mode=off：已关闭 nginx 校验与重载");
  EXPECT_EQ((*r)["applied"], false) << "the test did not pass";
  EXPECT_FALSE(r->contains("nginx_container")) << "no docker on PATH";
  EXPECT_TRUE(calls().empty());
}

// ---------------------------------------------------------------------------
// site.get

TEST_F(SiteRead, GetShowsTheModelForDisplay) {
  vhost::SiteState m = model("a.example.com");
  // No protocols are given and the last value is 0, while the answer lists protocols and tls_port
  // 443: the model is rendered to a file and read back, so get reports what the file says.
  m.ssl = vhost::SslState{"/etc/ssl/a.crt", "/etc/ssl/a.key", true, 0};
  m.proxy = vhost::ProxyState{"http://127.0.0.1:3000", true};
  m.redirects = {{"/old", "https://a.example.com/new", 301}, {"/x", "/y", 302}};
  site(m);
  // Without this directory the answer would say "absent", as it does for the disabled site in the
  // next test.
  fs::create_directories(www_ + "/a.example.com");
  manifest({{"a.example.com", ""}});
  auto svc = service();
  auto r = get(svc, "a.example.com");
  ASSERT_TRUE(r) << r.error().message;
  // The whole text is compared, which also fixes the member order and the redirects' order as
  // given in the model.
  EXPECT_EQ(
      r->dump(),
      R"({"domain":"a.example.com","vhost_path":")" + vhost("a.example.com") +
          R"(","managed":true,"enabled":true,"disabled":false,"root":")" + www_ +
          R"(/a.example.com","port":8080,"index":["index.html"],"site_dir_exists":true,"site_dir_state":"present",)"
          R"("ssl":{"bound":true,"cert_path":"/etc/ssl/a.crt","key_path":"/etc/ssl/a.key","force_https":true,)"
          R"("protocols":"TLSv1.2 TLSv1.3","tls_port":443},"rewrite":{"template":"none"},)"
          R"("proxy":{"enabled":true,"upstream":"http://127.0.0.1:3000","ws":true},"php":{"enabled":false},)"
          R"("redirects":[{"from_path":"/old","to_url":"https://a.example.com/new","code":301},)"
          R"({"from_path":"/x","to_url":"/y","code":302}]})");
  EXPECT_TRUE(calls().empty()) << "get runs no nginx command";
}

TEST_F(SiteRead, GetOfPlainDisabledAndMissingSites) {
  vhost::SiteState m = model("off.example.com");
  m.php = vhost::PhpState{"8.2", "/run/php/php8.2-fpm.sock"};
  site(m, true);
  manifest({{"off.example.com", ""}});
  auto svc = service();
  auto r = get(svc, "off.example.com");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["managed"], true);
  EXPECT_EQ((*r)["enabled"], false);
  EXPECT_EQ((*r)["disabled"], true);
  EXPECT_EQ((*r)["site_dir_state"], "absent");
  // Sections that are switched off shrink to their flags: no certificate paths without a binding,
  // and no upstream without a proxy.
  EXPECT_EQ((*r)["ssl"].dump(), R"({"bound":false,"force_https":false})");
  EXPECT_EQ((*r)["proxy"].dump(), R"({"enabled":false,"ws":false})");
  EXPECT_EQ((*r)["php"].dump(), R"({"enabled":true,"version":"8.2","socket":"/run/php/php8.2-fpm.sock"})");
  EXPECT_EQ((*r)["redirects"], ordered_json::array());

  // A file with the plugin's name that the manifest does not record.
  site(model("stray.example.com"));
  // The file appears after the service was built and is still found, so get reads the disk at the
  // time of the call. It is enabled because it lies in conf.d, and unmanaged because the manifest
  // lacks it.
  auto stray = get(svc, "stray.example.com");
  ASSERT_TRUE(stray) << stray.error().message;
  EXPECT_EQ((*stray)["managed"], false);
  EXPECT_EQ((*stray)["enabled"], true);

  auto missing = get(svc, "none.example.com");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "E_NOTFOUND");
  EXPECT_EQ(missing.error().message, "站点不存在：none.example.com");

  // Empty params count as an object without members, so the complaint is about the missing domain
  // and not about the JSON. A valid JSON array is refused for its type, and an upper-case domain
  // is refused rather than lowered.
  for (const auto& [params, message] :
       std::vector<std::pair<std::string, std::string>>{{"", "缺少必填字段 domain"},
                                                        {R"({"domain":"A.example.com"})", "domain 必须为小写"},
                                                        {"[]", "params 必须是 JSON 对象"}}) {
    auto h = getHandler(svc, params);
    ASSERT_FALSE(h) << params;
    EXPECT_EQ(h.error().code, "E_INVALID");
    EXPECT_EQ(h.error().message, message);
  }
}

// ---------------------------------------------------------------------------
// site.status

TEST_F(SiteRead, StatusOfALoadedSite) {
  vhost::SiteState m = model("a.example.com");
  m.php = vhost::PhpState{"8.3", "/run/php/php8.3-fpm.sock"};
  site(m);
  fs::create_directories(www_ + "/a.example.com");
  manifest({{"a.example.com", ""}});
  // The trailing newline is gone in the answer, and output is reported for a passing test as well.
  nginxOp("test", 0, "nginx: the configuration file nginx.conf syntax is ok\n");
  auto svc = service();
  auto r = status(svc, "a.example.com");
  ASSERT_TRUE(r) << r.error().message;
  // Both load flags are true here because the dump succeeded and its server_name names the site.
  EXPECT_EQ(r->dump(),
            R"({"nginx_mode":"host","domain":"a.example.com","vhost_path":")" + vhost("a.example.com") +
                R"(","managed":true,"conf_exists":true,"disabled":false,"test_passed":true,"test_skipped":false,)"
                R"("test_output":"nginx: the configuration file nginx.conf syntax is ok","site_dir_exists":true,)"
                R"("site_dir_state":"present","loaded":true,"load_checked":true,"reload_skipped":false,)"
                R"("php_enabled":true,"php_version":"8.3"})");
}

TEST_F(SiteRead, StatusCases) {
  // Only the listed members are compared, so each case names what it is about and leaves the
  // others open.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string domain;
    std::vector<std::pair<std::string, ordered_json>> want;
  };
  // load_checked tells whether the dump gave an answer, loaded what it said. A dump without the
  // site gives false and true; a failed or switched-off dump leaves load_checked false, so loaded
  // says nothing there. A site directory is "unknown", not "absent", when no absolute root can be
  // read from the vhost.
  const std::vector<Case> cases = {
      {"no file at all",
       [] {},
       "none.example.com",
       {{"managed", false},
        {"conf_exists", false},
        {"disabled", false},
        {"site_dir_state", "unknown"},
        {"site_dir_reason", "vhost 不存在，无法解析 root 指令，因此无法判断站点目录"},
        {"loaded", false},
        {"load_checked", true}}},
      // Hand-written files stay outside the manifest (the migration would refuse them).
      {"relative root",
       [&] {
         // A relative root depends on where nginx itself resolves it, so the plugin declines to
         // judge the directory.
         writeText(vhost("h.example.com"),
                   "# tarv-plugin-site managed vhost for h.example.com\nserver {\n    root html;\n}\n");
       },
       "h.example.com",
       {{"conf_exists", true},
        {"site_dir_state", "unknown"},
        {"site_dir_reason", "root=html 不是绝对路径，无法判断站点目录；请在 vhost 中写绝对路径"},
        {"php_enabled", false}}},
      {"no root directive",
       [&] { writeText(vhost("h.example.com"), "server {\n}\n"); },
       "h.example.com",
       {{"site_dir_state", "unknown"}, {"site_dir_reason", "vhost 中未解析到 root 指令，无法判断站点目录"}}},
      {"disabled copy, dump without the site",
       [&] {
         site(model("a.example.com"), true);
         // The site's name occurs in this dump only behind a comment sign. Since loaded must be
         // false, a plain text search for the domain would not do.
         nginxOp("dump", 0, "# server_name a.example.com;\nserver_name b.example.com;\n");
       },
       "a.example.com",
       {{"conf_exists", false},
        {"disabled", true},
        {"site_dir_state", "absent"},
        {"loaded", false},
        {"load_checked", true}}},
      {"failed test and dump",
       [&] {
         site(model("a.example.com"));
         // Spaces around the output are trimmed before the exit status is put in front of it.
         nginxOp("test", 1, "  [emerg] bad  \n");
         nginxOp("dump", 1, "");
       },
       "a.example.com",
       {{"test_passed", false},
        {"test_output", "exit status 1: [emerg] bad"},
        {"loaded", false},
        {"load_checked", false}}},
      {"nginx switched off",
       [&] {
         site(model("a.example.com"));
         env_.nginxTestCmd = "off";
         env_.nginxReloadCmd = "off";
         env_.nginxDumpCmd = "off";
       },
       "a.example.com",
       {{"test_passed", false}, {"test_skipped", true}, {"reload_skipped", true}, {"load_checked", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Cases use a.example.com both as an enabled and as a disabled site, so vhosts, copies and
    // manifest of the previous case must go before the next setup.
    for (const auto& d : {conf_, state_}) {
      fs::remove_all(d, ec);
      fs::create_directories(d);
    }
    for (const char* f : {"test.rc", "test.out", "dump.rc", "dump.out"}) ::unlink((bin_ + "/" + f).c_str());
    env_.nginxTestCmd = env_.nginxReloadCmd = env_.nginxDumpCmd = bin_ + "/fake-nginx";
    c.setup();
    // Has to follow the setup: a.example.com is recorded only if the case wrote its vhost or its
    // disabled copy, because a managed site without any file would keep the store from opening.
    manifest(fs::exists(vhost("a.example.com")) || fs::exists(disabledCopy("a.example.com"))
                 ? std::vector<std::pair<std::string, std::string>>{{"a.example.com", ""}}
                 : std::vector<std::pair<std::string, std::string>>{});
    auto svc = service();
    auto r = status(svc, c.domain);
    ASSERT_TRUE(r) << r.error().message;
    // On this non-const object, [] adds a missing member as null, so an absent member shows up as
    // a failed comparison that names the key.
    for (const auto& [k, v] : c.want) EXPECT_EQ((*r)[k], v) << k << " in " << r->dump();
    // In the first case the test ran but printed nothing, in the other it did not run; both leave
    // the member out.
    if (c.name == "no file at all" || c.name == "nginx switched off") {
      EXPECT_FALSE(r->contains("test_output"));
    }
  }
}

TEST_F(SiteRead, StatusUnreadableVHostIsAnError) {
  // A directory where the file should be (of a managed site, the migration
  // would fail closed first).
  fs::create_directories(vhost("a.example.com"));
  auto svc = service();
  // No manifest is written, so the store opens and the error comes from reading the vhost itself.
  // Being unreadable must not be taken for being absent.
  auto r = status(svc, "a.example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E_INTERNAL");
  EXPECT_TRUE(r.error().message.starts_with("读取 vhost 失败: ")) << r.error().message;
}

// ---------------------------------------------------------------------------
// The site directory probes

TEST_F(SiteRead, HostSiteDirStates) {
  fs::create_directories(www_ + "/dir");
  writeText(www_ + "/file", "x");
  // A link to itself makes stat fail with ELOOP. That says nothing about whether a directory is
  // there, hence "unknown".
  fs::create_symlink(www_ + "/loop", www_ + "/loop");
  EXPECT_EQ(hostSiteDirState(www_ + "/dir").state, "present");
  // A regular file at the path counts as absent, because the question is whether a directory
  // exists there.
  EXPECT_EQ(hostSiteDirState(www_ + "/file").state, "absent");
  EXPECT_EQ(hostSiteDirState(www_ + "/missing").state, "absent");
  // A path below a regular file fails with ENOTDIR and not ENOENT; both are certain enough to
  // answer "absent".
  EXPECT_EQ(hostSiteDirState(www_ + "/file/below").state, "absent");
  const SiteDirState loop = hostSiteDirState(www_ + "/loop");
  EXPECT_EQ(loop.state, "unknown");
  EXPECT_EQ(loop.reason, "宿主无法读取站点目录 " + www_ + "/loop：stat " + www_ +
                             "/loop: Too many levels of symbolic links；请检查目录权限，或把 nginx_mode 改为 docker "
                             "让插件在容器内判断");

  nginx::NginxRunner host;
  host.mode = tarv::settings::NginxMode::kHost;
  // Spaces and tabs around the root are trimmed before it is judged. Blanks alone therefore count
  // as no root directive, and " www " is reported as "www".
  EXPECT_EQ(probeSiteDir(host, "  " + www_ + "/dir\t").state, "present");
  EXPECT_EQ(probeSiteDir(host, "  ").reason, "vhost 中未解析到 root 指令，无法判断站点目录");
  EXPECT_EQ(probeSiteDir(host, " www ").reason, "root=www 不是绝对路径，无法判断站点目录；请在 vhost 中写绝对路径");
}

TEST_F(SiteRead, DockerSiteDirStates) {
  const std::string fake = bin_ + "/docker";
  struct Case {
    std::string name;
    std::string script;  // body of the fake docker; "" = no docker on PATH
    std::string state;
    std::string reason;
  };
  const std::string c = "web", p = "/var/www/a.example.com";
  // Exit 0 means present, and exit 1 means absent only if nothing was printed, since docker's own
  // errors can end with 1 too. Any other ending is unknown. The first script compares the full
  // argument list, so a changed command line ends with 9 and fails the case. A death by signal is
  // shown as exit code -1.
  const std::vector<Case> cases = {
      {"present", "[ \"$*\" = 'exec web test -d /var/www/a.example.com' ] && exit 0\nexit 9", "present", ""},
      {"absent", "exit 1", "absent", ""},
      {"exit 1 with output", "echo 'Error response from daemon: container web is not running' >&2; exit 1", "unknown",
       "容器 web 内无法判断站点目录 /var/www/a.example.com（docker exec test -d 退出码 1）：Error response from "
       "daemon: "
       "container web is not running；请确认容器在运行、docker 可用，或改用 nginx_mode=host"},
      {"no such container", "echo 'Error: No such container: web'; exit 125", "unknown",
       "容器 web 内无法判断站点目录 /var/www/a.example.com（docker exec test -d 退出码 125）：Error: No such "
       "container: "
       "web；请确认容器在运行、docker 可用，或改用 nginx_mode=host"},
      {"killed by a signal", "kill -9 $$", "unknown",
       "容器 web 内无法判断站点目录 /var/www/a.example.com（docker exec test -d 退出码 -1）；请确认容器在运行、docker "
       "可用，或改用 nginx_mode=host"},
      {"hangs", "exec sleep 30", "unknown",
       "docker exec 在 300ms 内没有返回，无法判断容器 web 内的站点目录 /var/www/a.example.com；请确认容器在运行且 "
       "docker daemon 正常"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    writeText(fake, "#!/bin/sh\n" + k.script + "\n", 0755);
    // The limit is far below the 30 seconds of the hanging script and appears in its message as
    // 300ms. That script uses exec, so sleep replaces the shell and is itself the process to be
    // stopped.
    const SiteDirState s = dockerSiteDirState(c, p, std::chrono::milliseconds(300));
    EXPECT_EQ(s.state, k.state);
    EXPECT_EQ(s.reason, k.reason);
  }

  // A docker that cannot be started.
  writeText(fake, "#!/nonexistent/interpreter\n", 0755);
  // The file is on PATH and executable, but its interpreter does not exist, so the start fails
  // after the lookup succeeded. This gets another reason than a docker that is not found.
  SiteDirState s = dockerSiteDirState(c, p);
  EXPECT_EQ(s.state, "unknown");
  EXPECT_TRUE(s.reason.starts_with("无法执行 docker exec 判断容器 web 内的站点目录 /var/www/a.example.com："))
      << s.reason;
  EXPECT_TRUE(s.reason.ends_with("；请确认 docker 已安装且当前用户可访问 docker")) << s.reason;

  // No docker at all.
  ::unlink(fake.c_str());
  // The system directories are dropped so that a docker installed on the machine cannot be picked
  // up.
  processEnv_.set("PATH", bin_);
  s = dockerSiteDirState(c, p);
  EXPECT_EQ(s.state, "unknown");
  EXPECT_TRUE(s.reason.starts_with("容器模式需要 docker 命令但当前环境找不到：")) << s.reason;
  EXPECT_TRUE(s.reason.ends_with("；请安装 docker 或把它加入 PATH，或把 nginx_mode 改为 host")) << s.reason;

  // The runner's mode decides where the probe looks.
  writeText(fake, "#!/bin/sh\n[ \"$2\" = box ] && exit 0\nexit 1\n", 0755);
  // PATH is widened again after the previous step narrowed it.
  processEnv_.set("PATH", bin_ + ":/usr/bin:/bin");
  nginx::NginxRunner docker;
  docker.mode = tarv::settings::NginxMode::kDocker;
  docker.container = "box";
  // The path does not exist on the host, so "present" can only have come from the fake docker,
  // which answers yes for the container "box" alone.
  EXPECT_EQ(probeSiteDir(docker, "/nowhere/on/this/host").state, "present");
}

TEST_F(SiteRead, LongDockerOutputIsCut) {
  // Exit code 2 leads to "unknown", the state whose reason quotes the output; 5000 bytes are
  // enough to pass the limit.
  writeText(bin_ + "/docker", "#!/bin/sh\nhead -c 5000 /dev/zero | tr '\\0' x\nexit 2\n", 0755);
  const SiteDirState s = dockerSiteDirState("web", "/srv");
  // Exactly 4096 characters are kept before the cut mark: a run of 4096 must be found and a run of
  // 4097 must not.
  EXPECT_NE(s.reason.find(std::string(4096, 'x') + "…（输出截断）；"), std::string::npos);
  EXPECT_EQ(s.reason.find(std::string(4097, 'x')), std::string::npos);
}

// ---------------------------------------------------------------------------
// The install command

TEST(InstallCommand, FromOSRelease) {
  struct Case {
    std::string text;
    std::string command;
  };
  // ID and ID_LIKE are both consulted: "myos" is not recognised, so its ID_LIKE of rhel leads to
  // dnf. Case, quotes and surrounding blanks do not matter, as the Alpine line shows. NAME is not
  // looked at, so "NAME=Debian" alone gives no command.
  const std::vector<Case> cases = {
      {"NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n", "sudo apt-get update && sudo apt-get install -y nginx"},
      {"ID=myos\nID_LIKE=rhel\n", "sudo dnf install -y nginx"},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "sudo dnf install -y nginx"},
      {"  ID='Alpine'  \n", "sudo apk add --no-cache nginx"},
      {"ID=endeavouros\nID_LIKE=arch\n", "sudo pacman -S --noconfirm nginx"},
      {"ID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n", "sudo zypper install -y nginx"},
      {"ID=gentoo\n", ""},
      {"ID_LIKE=\"suse\"\n", ""},
      {"NAME=Debian\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(installCommandForOSRelease(c.text), c.command) << c.text;
}

TEST(InstallCommand, IDsInFileOrderEachOnce) {
  // Traced: the first line gives debian and ubuntu, lowered and split over the double space;
  // VERSION_ID is another key; Pop becomes pop; the second debian is a duplicate and dropped; the
  // empty values add nothing.
  EXPECT_EQ(osReleaseIDs("ID_LIKE=\"Debian  ubuntu\"\nVERSION_ID=1\nID=\"Pop\"\nID=debian\nID=\nID_LIKE=\n"),
            (std::vector<std::string>{"debian", "ubuntu", "pop"}));
  // The key must be exactly ID directly before the equals sign: XID and "ID " with a blank do not
  // match. Blanks around the value are trimmed before its quotes are removed.
  EXPECT_EQ(osReleaseIDs("XID=x\n ID = y\nID= 'spaced' \n"), (std::vector<std::string>{"spaced"}));
  struct Case {
    std::string in, out;
  };
  // One matching pair of quotes is removed after trimming, so a doubled pair around q leaves one
  // pair. A lone quote has no partner and a mixed pair does not match, so both stay as they are.
  for (const auto& c : std::vector<Case>{{"\"a b\"", "a b"},
                                         {"'x'", "x"},
                                         {" \"\" ", ""},
                                         {"\"", "\""},
                                         {"\"mixed'", "\"mixed'"},
                                         {"\"\"q\"\"", "\"q\""},
                                         {"plain", "plain"}})
    EXPECT_EQ(unquoteOSReleaseValue(c.in), c.out) << c.in;
  // A file that cannot be read gives no command rather than an error; site.list then leaves the
  // suggestion out.
  EXPECT_EQ(nginxInstallCommand("/nonexistent/os-release"), "");
}

}  // namespace
}  // namespace tarv::site
