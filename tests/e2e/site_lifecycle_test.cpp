// A site's whole life against a private real nginx on loopback ports:
// create, serve, setIndex, re-create on a new port, delete.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/process.h"
#include "base/strings.h"
#include "support/harness.h"
#include "support/texts.h"

using namespace tarv::e2e;

namespace {

using Keys = std::vector<std::string>;

const Keys kCreateKeys{"nginx_mode",     "domain",      "vhost_path", "root",    "default_root",
                       "default_server", "test_passed", "reloaded",   "applied", "config_saved",
                       "status",         "created",     "php_enabled"};

std::string manifestOf(const std::map<std::string, std::string>& sites) {
  Json s = Json::object();
  for (const auto& [d, p] : sites) s[d] = p;
  return Json{{"version", 1}, {"sites", s}}.dump();
}

// "<vhost name>.bak.YYYYMMDDTHHMMSS.NNNNNNNNNZ" in dir.
bool isBackupOf(const std::string& path, const std::string& dir, const std::string& vhostName) {
  return RE2::FullMatch(path, RE2::QuoteMeta(dir + "/" + vhostName) + R"(\.bak\.\d{8}T\d{6}\.\d{9}Z)");
}

}  // namespace

TEST(SiteLifecycle, RealNginxCreateServeSetIndexRecreateDelete) {
  PluginSandbox sb("life");
  PrivateNginx ngx(sb.path("nginx"), sb.confDir());
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  sb.setEnv(ngx.pluginEnv());
  const std::string d = "a.test";
  const std::string root = sb.makeSiteRoot(
      d, {{"index.html", "hello from a.test\n"}, {"home.htm", "home page\n"}, {"file.txt", "file body\n"}});
  const std::string vhost = sb.vhostPath(d);
  const int port1 = freePort();
  ASSERT_GT(port1, 0);

  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;

  // Create: written, tested, reloaded, served.
  Answer c = p.call("site.create", {{"domain", d}, {"root", root}, {"port", port1}});
  ASSERT_TRUE(c.ok) << c.str();
  EXPECT_EQ(c.keys(), kCreateKeys) << c.raw;
  EXPECT_EQ(c.result["nginx_mode"], "host");
  EXPECT_EQ(c.result["domain"], d);
  EXPECT_EQ(c.result["vhost_path"], vhost);
  EXPECT_EQ(c.result["root"], root);
  EXPECT_EQ(c.result["default_root"], "/var/www/a.test");
  EXPECT_EQ(c.result["default_server"], false);
  EXPECT_EQ(c.result["test_passed"], true);
  EXPECT_EQ(c.result["reloaded"], true);
  EXPECT_EQ(c.result["applied"], true);
  EXPECT_EQ(c.result["config_saved"], true);
  EXPECT_EQ(c.result["status"], "applied");
  EXPECT_EQ(c.result["created"], true);
  EXPECT_EQ(c.result["php_enabled"], false);
  EXPECT_EQ(fileMode(vhost), 0600);
  EXPECT_EQ(readText(sb.manifestPath()), manifestOf({{d, vhost}}));
  const std::string v1 = readText(vhost);
  EXPECT_NE(v1.find("    listen " + std::to_string(port1) + ";\n"), std::string::npos) << v1;
  EXPECT_TRUE(waitServed(port1, d, "/file.txt", 200, "file body\n")) << ngx.errorLog();
  EXPECT_TRUE(waitServed(port1, d, "/", 200, "hello from a.test\n"));

  // setIndex: a directory request now serves the new index file.
  Answer s = p.call("site.setIndex", {{"domain", d}, {"files", {"home.htm", "index.html"}}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.keys(), (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded",
                            "backup_path", "index"}))
      << s.raw;
  EXPECT_EQ(s.result["changed"], true);
  EXPECT_EQ(s.result["applied"], true);
  EXPECT_EQ(s.result["test_passed"], true);
  EXPECT_EQ(s.result["reloaded"], true);
  EXPECT_EQ(s.result["index"], Json::parse(R"(["home.htm","index.html"])"));
  const std::string bak1 = s.result.value("backup_path", "");
  EXPECT_TRUE(isBackupOf(bak1, sb.stateDir() + "/backups", sb.vhostName(d))) << bak1;
  EXPECT_EQ(readText(bak1), v1) << "the backup holds the file as it was before the edit";
  EXPECT_TRUE(waitServed(port1, d, "/", 200, "home page\n"));
  const std::string v2 = readText(vhost);

  // The same list again changes nothing and runs nothing.
  Answer same = p.call("site.setIndex", {{"domain", d}, {"files", {"home.htm", "index.html"}}});
  ASSERT_TRUE(same.ok) << same.str();
  EXPECT_EQ(same.keys(), (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded",
                               "test_skipped", "reload_skipped", "index"}))
      << same.raw;
  EXPECT_EQ(same.result["changed"], false);
  EXPECT_EQ(same.result["applied"], true);
  EXPECT_EQ(readText(vhost), v2);

  // Re-create on a new port without a root: root and index kept, a backup
  // written, served on the new port only.
  const int port2 = freePort();
  ASSERT_GT(port2, 0);
  ASSERT_NE(port2, port1);
  Answer r = p.call("site.create", {{"domain", d}, {"port", port2}});
  ASSERT_TRUE(r.ok) << r.str();
  EXPECT_EQ(r.keys(),
            (Keys{"nginx_mode", "domain", "vhost_path", "root", "default_root", "default_server", "test_passed",
                  "reloaded", "applied", "config_saved", "status", "backup_path", "created", "php_enabled"}))
      << r.raw;
  EXPECT_EQ(r.result["created"], false);
  EXPECT_EQ(r.result["applied"], true);
  EXPECT_EQ(r.result["status"], "applied");
  EXPECT_EQ(r.result["root"], root) << "the root read back from the file";
  const std::string bak2 = r.result.value("backup_path", "");
  EXPECT_TRUE(isBackupOf(bak2, sb.stateDir() + "/backups", sb.vhostName(d))) << bak2;
  EXPECT_EQ(readText(bak2), v2);
  const std::string v3 = readText(vhost);
  EXPECT_NE(v3.find("    listen " + std::to_string(port2) + ";\n"), std::string::npos) << v3;
  EXPECT_NE(v3.find("index home.htm index.html;"), std::string::npos) << v3;
  EXPECT_EQ(readText(sb.manifestPath()), manifestOf({{d, vhost}}));
  EXPECT_TRUE(waitServed(port2, d, "/", 200, "home page\n")) << ngx.errorLog();
  EXPECT_TRUE(waitServed(port2, d, "/file.txt", 200, "file body\n"));
  EXPECT_TRUE(waitNotListening(port1));

  // Delete: gone from conf.d and the manifest, backed up in the state dir,
  // no longer served.
  Answer del = p.call("site.delete", {{"domain", d}});
  ASSERT_TRUE(del.ok) << del.str();
  EXPECT_EQ(del.keys(), (Keys{"nginx_mode", "domain", "vhost_path", "applied", "status", "deleted", "backup_path",
                              "test_passed", "reloaded"}))
      << del.raw;
  EXPECT_EQ(del.result["applied"], true);
  EXPECT_EQ(del.result["status"], "applied");
  EXPECT_EQ(del.result["deleted"], true);
  EXPECT_EQ(del.result["test_passed"], true);
  EXPECT_EQ(del.result["reloaded"], true);
  const std::string bak3 = del.result.value("backup_path", "");
  EXPECT_TRUE(isBackupOf(bak3, sb.stateDir() + "/backups", sb.vhostName(d))) << bak3;
  EXPECT_EQ(readText(bak3), v3);
  EXPECT_FALSE(pathExists(vhost));
  EXPECT_EQ(readText(sb.manifestPath()), manifestOf({}));
  EXPECT_TRUE(waitNotListening(port2));
}

// Two sites side by side on one port, told apart by their names; deleting
// one leaves the other served.
TEST(SiteLifecycle, RealNginxTwoSitesOnePort) {
  PluginSandbox sb("life2");
  PrivateNginx ngx(sb.path("nginx"), sb.confDir());
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  sb.setEnv(ngx.pluginEnv());
  const int port = freePort();
  auto rootA = sb.makeSiteRoot("a.test", {{"index.html", "A\n"}});
  auto rootB = sb.makeSiteRoot("b.test", {{"index.html", "B\n"}});
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  for (auto [d, root] : {std::pair{"a.test", rootA}, std::pair{"b.test", rootB}}) {
    Answer c = p.call("site.create", {{"domain", d}, {"root", root}, {"port", port}});
    ASSERT_TRUE(c.ok) << c.str();
    EXPECT_EQ(c.result["applied"], true);
  }
  EXPECT_TRUE(waitServed(port, "a.test", "/", 200, "A\n")) << ngx.errorLog();
  EXPECT_TRUE(waitServed(port, "b.test", "/", 200, "B\n"));
  Answer del = p.call("site.delete", {{"domain", "a.test"}});
  ASSERT_TRUE(del.ok) << del.str();
  EXPECT_EQ(del.result["applied"], true);
  // a.test's name now falls to the port's first remaining server: b.test.
  EXPECT_TRUE(waitServed(port, "a.test", "/", 200, "B\n"));
  EXPECT_TRUE(waitServed(port, "b.test", "/", 200, "B\n"));
  EXPECT_EQ(sb.manifestSites(), (std::map<std::string, std::string>{{"b.test", sb.vhostPath("b.test")}}));
}

// nginx includes every file of the vhost directory ("*", as Debian's
// sites-enabled/* is): the backups edits and deletes keep and the disabled
// copy lie where nginx never reads them, so a site disabled and then deleted,
// or one edited and then deleted, is no longer served.
TEST(SiteLifecycle, RealNginxIncludingEveryFileServesNoBackup) {
  PluginSandbox sb("star");
  PrivateNginx ngx(sb.path("nginx"), sb.confDir(), "", "*");
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  ASSERT_NE(readText(ngx.confPath()).find("include " + sb.confDir() + "/*;"), std::string::npos);
  sb.setEnv(ngx.pluginEnv());
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  const int portA = freePort();
  const int portB = freePort();
  ASSERT_GT(portA, 0);
  ASSERT_GT(portB, 0);
  ASSERT_NE(portA, portB);
  auto ok = [&](const std::string& method, const Json& params) {
    Answer a = p.call(method, params);
    EXPECT_TRUE(a.ok) << method << ": " << a.str();
    return a;
  };
  for (const auto& [d, port] : {std::pair{"a.test", portA}, std::pair{"b.test", portB}}) {
    const std::string root = sb.makeSiteRoot(d, {{"index.html", std::string(d) + "\n"}, {"home.htm", "home\n"}});
    ok("site.create", {{"domain", d}, {"root", root}, {"port", port}});
    // Re-created and edited: each leaves a backup of the old bytes.
    ok("site.create", {{"domain", d}, {"port", port}});
    Answer e = ok("site.setIndex", {{"domain", d}, {"files", {"home.htm"}}});
    EXPECT_FALSE(e.result.value("backup_path", "").starts_with(sb.confDir())) << e.raw;
    ASSERT_TRUE(waitServed(port, d, "/", 200, "home\n")) << ngx.errorLog();
  }
  EXPECT_EQ(listDir(sb.confDir()), (std::vector<std::string>{sb.vhostName("a.test"), sb.vhostName("b.test")}));

  // a.test disabled, then deleted; b.test deleted while enabled.
  ok("site.disable", {{"domain", "a.test"}});
  EXPECT_TRUE(waitNotListening(portA)) << "a disabled site is not served";
  ok("site.delete", {{"domain", "a.test"}});
  ok("site.delete", {{"domain", "b.test"}});
  EXPECT_TRUE(waitNotListening(portB)) << "a deleted site is not served";
  EXPECT_TRUE(waitNotListening(portA, Millis(1000))) << "a disabled and deleted site is not served";
  EXPECT_EQ(listDir(sb.confDir()), std::vector<std::string>{});
  // What nginx loads is its own configuration and nothing of the plugin's.
  auto dump = tarv::base::runProcess([&] {
    auto c = ngx.command();
    c.push_back("-T");
    return c;
  }());
  EXPECT_TRUE(dump.exited && dump.exitCode == 0) << dump.output;
  EXPECT_EQ(dump.output.find("tarv-site"), std::string::npos) << dump.output;
  EXPECT_TRUE(ngx.running());
}

// A root in a system directory (as written or through a link), the state
// directory, or an existing file that is not a directory is refused by
// create and clone before anything is written; a root that does not exist
// yet is still fine.
TEST(SiteLifecycle, RootsInSystemPlacesRefused) {
  PluginSandbox sb("roots");
  const std::string www = sb.wwwDir();
  ASSERT_EQ(::symlink("/etc", (www + "/etc-link").c_str()), 0);
  writeText(www + "/plain-file", "x\n");
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  ASSERT_TRUE(p.call("site.create", {{"domain", "src.test"}, {"root", www + "/src"}}).ok);
  const Tree before = storeTree(sb);

  const std::string sys = "不能使用系统目录或插件状态目录 ";
  struct RootCase {
    std::string root, message;
  };
  const std::vector<RootCase> cases = {
      {"/", sys + "/ 及其子目录：站点会把其中的文件公开出去"},
      {"/etc", sys + "/etc 及其子目录：站点会把其中的文件公开出去"},
      {"/etc/nginx", sys + "/etc 及其子目录：站点会把其中的文件公开出去"},
      {"/proc/self", sys + "/proc 及其子目录：站点会把其中的文件公开出去"},
      {"/var/lib/mysql", sys + "/var/lib 及其子目录：站点会把其中的文件公开出去"},
      {"/usr/share/doc", sys + "/usr 及其子目录：站点会把其中的文件公开出去"},
      {"/run", sys + "/run 及其子目录：站点会把其中的文件公开出去"},
      {sb.stateDir(), sys + sb.stateDir() + " 及其子目录：站点会把其中的文件公开出去"},
      {sb.stateDir() + "/backups/x", sys + sb.stateDir() + " 及其子目录：站点会把其中的文件公开出去"},
      {www + "/etc-link/ssl", sys + "/etc 及其子目录（实际位置 /etc/ssl）：站点会把其中的文件公开出去"},
      {www + "/plain-file", www + "/plain-file 已存在但不是目录"},
  };
  for (const auto& c : cases) {
    for (const auto& [method, params] : std::vector<std::pair<std::string, Json>>{
             {"site.create", {{"domain", "a.test"}, {"root", c.root}}},
             {"site.clone", {{"source_domain", "src.test"}, {"new_domain", "a.test"}, {"root", c.root}}}}) {
      Answer a = p.call(method, params);
      EXPECT_EQ(a.code, "E_INVALID") << method << " " << c.root << ": " << a.str();
      EXPECT_EQ(a.message, "root 非法: " + c.message) << method;
    }
  }
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");

  // Not there yet: accepted.
  Answer a = p.call("site.create", {{"domain", "a.test"}, {"root", www + "/not-yet"}});
  EXPECT_TRUE(a.ok) << a.str();
  a = p.call("site.clone", {{"source_domain", "src.test"}, {"new_domain", "b.test"}, {"root", www + "/later"}});
  EXPECT_TRUE(a.ok) << a.str();
}

// Backups are kept to the newest twenty per site: 1000 edits of one site
// leave twenty of its backups (the last answer's among them) and another
// site's untouched; a delete's backup counts with them.
TEST(SiteLifecycle, BackupsKeptToTheNewestTwentyPerSite) {
  PluginSandbox sb("backups");
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  const std::string root = sb.makeSiteRoot("a.test", {});
  ASSERT_TRUE(p.call("site.create", {{"domain", "a.test"}, {"root", root}}).ok);
  ASSERT_TRUE(p.call("site.create", {{"domain", "b.test"}, {"root", root}}).ok);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(p.call("site.create", {{"domain", "b.test"}, {"root", root}, {"port", 8081 + i}}).ok);
  auto backupsOf = [&](const std::string& d) {
    std::vector<std::string> out;
    for (const auto& name : listDir(sb.stateDir() + "/backups"))
      if (name.starts_with("tarv-site-" + d + ".conf.bak.")) out.push_back(sb.stateDir() + "/backups/" + name);
    return out;
  };
  std::string last;
  for (int i = 0; i < 1000; ++i) {
    Answer e = p.call("site.setIndex", {{"domain", "a.test"}, {"files", {i % 2 ? "a.html" : "b.html"}}});
    ASSERT_TRUE(e.ok) << i << ": " << e.str();
    last = e.result["backup_path"];
  }
  const auto kept = backupsOf("a.test");
  EXPECT_EQ(kept.size(), 20U);
  EXPECT_NE(std::find(kept.begin(), kept.end(), last), kept.end()) << "the last answer's backup is kept";
  EXPECT_EQ(backupsOf("b.test").size(), 3U);

  Answer d = p.call("site.delete", {{"domain", "a.test"}});
  ASSERT_TRUE(d.ok) << d.str();
  const auto after = backupsOf("a.test");
  EXPECT_EQ(after.size(), 20U);
  EXPECT_NE(std::find(after.begin(), after.end(), d.result["backup_path"].get<std::string>()), after.end());
}

// Without a state directory the backups lie in the hidden ".tarv-site-backups"
// of conf.d, which an nginx including every file of conf.d ("*") never reads.
// The backups an earlier version left in conf.d/backups, a directory such an
// nginx fails on, move there with the next backup and are kept to the newest
// twenty with the others. The manifest and its lock stay in conf.d, where
// other processes find and lock them; nginx would read the manifest as
// configuration too, so the check of conf.d sets those two aside.
TEST(SiteLifecycle, BackupsWithoutStateDirLieWhereNoIncludeReaches) {
  PluginSandbox sb("hidden");
  sb.unsetEnv("TARV_STATE_DIR");
  const std::string conf = sb.confDir();
  const std::string earlier = conf + "/backups";
  const std::string hidden = conf + "/.tarv-site-backups";
  const std::string old = "tarv-site-a.test.conf.bak.20250102T030405.000000123Z";
  makeDirs(earlier, 0700);
  writeText(earlier + "/" + old, "# an earlier version's backup\n", 0600);

  tarv::testsupport::NginxConf star;
  star.prefix = sb.path("star");
  star.confDir = conf;
  star.include = "*";
  const std::string starConf = tarv::testsupport::writePrivateNginxConf(star);
  ASSERT_NE(readText(starConf).find("include " + conf + "/*;"), std::string::npos);
  auto starTest = [&] {
    const std::vector<std::string> aside = {"tarv-site-manifest.json", "tarv-site-manifest.json.lock"};
    for (const auto& n : aside) (void)::rename((conf + "/" + n).c_str(), (star.prefix + "/" + n).c_str());
    auto r = tarv::base::runProcess({nginxBinary(), "-t", "-p", star.prefix, "-c", starConf});
    for (const auto& n : aside) (void)::rename((star.prefix + "/" + n).c_str(), (conf + "/" + n).c_str());
    return r;
  };
  auto before = starTest();
  EXPECT_FALSE(before.exited && before.exitCode == 0) << before.output;
  EXPECT_NE(before.output.find(earlier + "\" failed (21: Is a directory)"), std::string::npos) << before.output;

  PrivateNginx ngx(sb.path("nginx"), conf);
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  sb.setEnv(ngx.pluginEnv());
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  const int port = freePort();
  ASSERT_GT(port, 0);
  const std::string root = sb.makeSiteRoot("a.test", {{"a.html", "A\n"}, {"b.html", "B\n"}});
  Answer c = p.call("site.create", {{"domain", "a.test"}, {"root", root}, {"port", port}});
  ASSERT_TRUE(c.ok) << c.str();
  EXPECT_EQ(c.result["applied"], true) << c.str();

  std::vector<std::string> answered;
  for (int i = 0; i < 21; ++i) {
    Answer e = p.call("site.setIndex", {{"domain", "a.test"}, {"files", {i % 2 ? "a.html" : "b.html"}}});
    ASSERT_TRUE(e.ok) << i << ": " << e.str();
    EXPECT_EQ(e.result["applied"], true) << i << ": " << e.str();
    answered.push_back(e.result.value("backup_path", ""));
    EXPECT_TRUE(isBackupOf(answered.back(), hidden, sb.vhostName("a.test"))) << answered.back();
    if (i == 0) {
      EXPECT_FALSE(pathExists(earlier)) << "emptied and removed";
      EXPECT_EQ(readText(hidden + "/" + old), "# an earlier version's backup\n");
    }
  }
  EXPECT_TRUE(waitServed(port, "a.test", "/", 200, "B\n")) << ngx.errorLog();
  auto after = starTest();
  EXPECT_TRUE(after.exited && after.exitCode == 0) << after.output;
  EXPECT_EQ(fileMode(hidden), 0700);
  // 21 new and the moved one: the newest twenty stay.
  std::vector<std::string> kept = listDir(hidden);
  ASSERT_EQ(kept.size(), 20U);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), old), 0) << "the oldest went first";
  EXPECT_EQ(kept.back(), tarv::base::baseName(answered.back()));

  Answer d = p.call("site.delete", {{"domain", "a.test"}});
  ASSERT_TRUE(d.ok) << d.str();
  EXPECT_TRUE(isBackupOf(d.result.value("backup_path", ""), hidden, sb.vhostName("a.test"))) << d.str();
  EXPECT_TRUE(waitNotListening(port)) << "a deleted site is not served";
  after = starTest();
  EXPECT_TRUE(after.exited && after.exitCode == 0) << after.output;
}
