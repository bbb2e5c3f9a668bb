// site.list, site.get and site.status through the built plugin: against a
// private real nginx (is each site really loaded?), against fake nginx
// outputs nginx will not give on demand, and the container directory probe
// with a generated fake docker.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/harness.h"

using namespace tarv::e2e;

namespace {

using Keys = std::vector<std::string>;

const Json* siteOf(const Answer& list, const std::string& domain) {
  for (const auto& s : list.result["sites"])
    if (s["domain"] == domain) return &s;
  return nullptr;
}

}  // namespace

TEST(SiteList, RealNginxLoadedAndDisabledSites) {
  PluginSandbox sb("list");
  PrivateNginx ngx(sb.path("nginx"), sb.confDir());
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  sb.setEnv(ngx.pluginEnv());
  const int port = freePort();
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  const std::string rootA = sb.makeSiteRoot("a.test", {{"index.html", "a\n"}});
  for (const std::string d : {"b.test", "a.test"}) {
    Answer c = p.call("site.create",
                      {{"domain", d}, {"root", d == "a.test" ? rootA : sb.makeSiteRoot(d, {})}, {"port", port}});
    ASSERT_TRUE(c.ok) << c.str();
  }
  Answer off = p.call("site.disable", {{"domain", "b.test"}});
  ASSERT_TRUE(off.ok) << off.str();
  ASSERT_TRUE(waitServed(port, "a.test", "/", 200, "a\n")) << ngx.errorLog();

  Answer l = p.call("site.list", Json::object());
  ASSERT_TRUE(l.ok) << l.str();
  EXPECT_EQ(l.keys(), (Keys{"nginx_mode", "sites", "count", "applied", "default_root_base"})) << l.raw;
  EXPECT_EQ(l.result["count"], 2);
  EXPECT_EQ(l.result["applied"], true) << "the disabled site does not make it false";
  EXPECT_EQ(l.result["default_root_base"], "/var/www");
  ASSERT_EQ(l.result["sites"].size(), 2u);
  EXPECT_EQ(l.result["sites"][0]["domain"], "a.test") << "sorted by domain";
  EXPECT_EQ(l.result["sites"][0].dump(), Json({{"domain", "a.test"},
                                               {"vhost_path", sb.vhostPath("a.test")},
                                               {"enabled", true},
                                               {"disabled", false},
                                               {"exists", true},
                                               {"test_ok", true},
                                               {"reloaded", true},
                                               {"test_skipped", false},
                                               {"reload_skipped", false}})
                                             .dump());
  const Json& b = l.result["sites"][1];
  EXPECT_EQ(b["enabled"], false);
  EXPECT_EQ(b["disabled"], true);
  EXPECT_EQ(b["exists"], true);
  EXPECT_EQ(b["reloaded"], false) << "nginx does not load a disabled site";

  Answer s = p.call("site.status", {{"domain", "a.test"}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.keys(), (Keys{"nginx_mode", "domain", "vhost_path", "managed", "conf_exists", "disabled", "test_passed",
                            "test_skipped", "test_output", "site_dir_exists", "site_dir_state", "loaded",
                            "load_checked", "reload_skipped", "php_enabled"}))
      << s.raw;
  EXPECT_EQ(s.result["managed"], true);
  EXPECT_EQ(s.result["test_passed"], true);
  EXPECT_NE(s.result["test_output"].get<std::string>().find("test is successful"), std::string::npos) << s.raw;
  EXPECT_EQ(s.result["site_dir_state"], "present");
  EXPECT_EQ(s.result["loaded"], true);
  EXPECT_EQ(s.result["load_checked"], true);

  Answer sb2 = p.call("site.status", {{"domain", "b.test"}});
  ASSERT_TRUE(sb2.ok) << sb2.str();
  EXPECT_EQ(sb2.result["conf_exists"], false);
  EXPECT_EQ(sb2.result["disabled"], true);
  EXPECT_EQ(sb2.result["site_dir_state"], "present");
  EXPECT_EQ(sb2.result["loaded"], false);

  Answer g = p.call("site.get", {{"domain", "a.test"}});
  ASSERT_TRUE(g.ok) << g.str();
  EXPECT_EQ(g.keys(), (Keys{"domain", "vhost_path", "managed", "enabled", "disabled", "root", "port", "index",
                            "site_dir_exists", "site_dir_state", "ssl", "rewrite", "proxy", "php", "redirects"}))
      << g.raw;
  EXPECT_EQ(g.result["root"], rootA);
  EXPECT_EQ(g.result["port"], port);
  EXPECT_EQ(g.result["managed"], true);

  Answer none = p.call("site.status", {{"domain", "none.test"}});
  ASSERT_TRUE(none.ok) << none.str();
  EXPECT_EQ(none.result["managed"], false);
  EXPECT_EQ(none.result["conf_exists"], false);
  EXPECT_EQ(none.result["site_dir_state"], "unknown");
  Answer gone = p.call("site.get", {{"domain", "none.test"}});
  EXPECT_EQ(gone.code, "E_NOTFOUND") << gone.str();
  Answer bad = p.call("site.status", {{"domain", "a.test"}, {"default_server", true}});
  EXPECT_EQ(bad.code, "E_INVALID") << bad.str();
  EXPECT_EQ(bad.message, "禁止占用 default_server（红队 R6）");
}

// What a real nginx will not do on demand: a failing test, and a dump that
// lacks a managed domain.
TEST(SiteList, FakeNginxFailedTestAndIncompleteDump) {
  PluginSandbox sb("listfake");
  {
    auto p = startPlugin(sb);  // mode off while the sites are made
    ASSERT_TRUE(p) << p.error().text;
    for (const std::string d : {"a.test", "b.test"})
      ASSERT_TRUE((*p)->call("site.create", {{"domain", d}, {"root", sb.makeSiteRoot(d, {})}}).ok);
  }
  FakeCommand ngx(sb.binDir() + "/nginx");
  sb.setEnv(fakeNginxEnv(ngx));

  ngx.set({nginxTest(1, "nginx: [emerg] unknown directive \"bogus\"")});
  Answer l = callOnce(sb, "site.list", Json::object());
  ASSERT_TRUE(l.ok) << l.str();
  EXPECT_EQ(l.result["applied"], false);
  for (const auto& s : l.result["sites"]) {
    EXPECT_EQ(s["test_ok"], false);
    EXPECT_EQ(s["test_output"], "exit status 1: nginx: [emerg] unknown directive \"bogus\"");
  }
  EXPECT_EQ(ngx.calls(), (std::vector<std::string>{"-t", "-T"})) << "one test and one dump for the whole list";
  Answer s = callOnce(sb, "site.status", {{"domain", "a.test"}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.result["test_passed"], false);
  EXPECT_EQ(s.result["test_output"], "exit status 1: nginx: [emerg] unknown directive \"bogus\"");

  FakeRule dump;
  dump.match = "*-T";
  dump.stdoutText =
      "# configuration file /x:\nserver {\n    server_name a.test www.a.test;\n}\n# server_name b.test;\n";
  ngx.set({dump});
  l = callOnce(sb, "site.list", Json::object());
  ASSERT_TRUE(l.ok) << l.str();
  EXPECT_EQ(siteOf(l, "a.test")->at("reloaded"), true);
  EXPECT_EQ(siteOf(l, "b.test")->at("reloaded"), false) << "a commented line does not count";
  EXPECT_EQ(l.result["applied"], false);
  s = callOnce(sb, "site.status", {{"domain", "b.test"}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.result["load_checked"], true);
  EXPECT_EQ(s.result["loaded"], false);

  // The dump switched off: nothing can be confirmed, and that does not fail the list.
  sb.setEnv("TARV_NGINX_DUMP_CMD", "off");
  ngx.set({});
  l = callOnce(sb, "site.list", Json::object());
  ASSERT_TRUE(l.ok) << l.str();
  EXPECT_EQ(l.result["applied"], true);
  EXPECT_EQ(l.result["nginx_reason"], "已通过 TARV_NGINX_*_CMD=off 关闭加载检测");
  EXPECT_EQ(siteOf(l, "a.test")->at("reload_skipped"), true);
}

// In docker mode the document root is looked for inside the container.
TEST(SiteList, ContainerDirectoryProbe) {
  PluginSandbox sb("listdocker");
  const std::vector<std::string> domains = {"here.test", "gone.test", "odd.test"};
  {
    auto p = startPlugin(sb);
    ASSERT_TRUE(p) << p.error().text;
    for (const auto& d : domains) ASSERT_TRUE((*p)->call("site.create", {{"domain", d}, {"root", "/srv/" + d}}).ok);
  }
  FakeCommand docker(sb.binDir() + "/docker");
  FakeRule present{.match = "exec web test -d /srv/here.test"};
  FakeRule absent{.match = "exec web test -d /srv/gone.test", .exitCode = 1};
  FakeRule odd{.match = "exec web test -d /srv/odd.test",
               .exitCode = 126,
               .stderrText = "OCI runtime exec failed: permission denied\n"};
  docker.set({present, absent, odd});  // everything else (the nginx commands) passes
  sb.setEnv("TARV_NGINX_MODE", "docker");
  sb.setEnv("TARV_DOCKER_CONTAINER", "web");
  const char* path = std::getenv("PATH");
  sb.setEnv("PATH", sb.binDir() + ":" + (path ? path : "/usr/bin:/bin"));

  auto p = startPlugin(sb);
  ASSERT_TRUE(p) << p.error().text;
  struct Want {
    std::string domain, state, reason;
  };
  for (const auto& w : std::vector<Want>{
           {"here.test", "present", ""},
           {"gone.test", "absent", ""},
           {"odd.test", "unknown",
            "容器 web 内无法判断站点目录 /srv/odd.test（docker exec test -d 退出码 126）：OCI runtime exec failed: "
            "permission denied；请确认容器在运行、docker 可用，或改用 nginx_mode=host"}}) {
    SCOPED_TRACE(w.domain);
    for (const char* method : {"site.status", "site.get"}) {
      Answer a = (*p)->call(method, {{"domain", w.domain}});
      ASSERT_TRUE(a.ok) << a.str();
      EXPECT_EQ(a.result["site_dir_state"], w.state);
      EXPECT_EQ(a.result["site_dir_exists"], w.state == "present");
      EXPECT_EQ(a.result.value("site_dir_reason", ""), w.reason);
    }
  }
  Answer s = (*p)->call("site.status", {{"domain", "here.test"}});
  EXPECT_EQ(s.result["nginx_mode"], "docker");
  EXPECT_EQ(s.result["loaded"], false) << "the fake dump prints nothing";
  EXPECT_EQ(s.result["load_checked"], true);
}

// Mode off: the list suggests how to install nginx on this machine.
TEST(SiteList, ModeOffSuggestsAnInstallCommand) {
  PluginSandbox sb("listoff");
  Answer l = callOnce(sb, "site.list", Json::object());
  ASSERT_TRUE(l.ok) << l.str();
  EXPECT_EQ(l.result["sites"], Json::array());
  EXPECT_EQ(l.result["count"], 0);
  EXPECT_EQ(l.result["applied"], true);
  const std::string osr = readText("/etc/os-release");
  if (osr.find("ID=debian") != std::string::npos || osr.find("ID=ubuntu") != std::string::npos) {
    EXPECT_EQ(l.result["nginx_install_command"], "sudo apt-get update && sudo apt-get install -y nginx");
  }
}
