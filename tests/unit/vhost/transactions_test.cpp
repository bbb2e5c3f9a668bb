// The create and delete transactions and their rollbacks, locally and through
// a channel (fake writer/deleter functions standing in for the host).
#include "vhost/transactions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/fake_command.h"
#include "support/store_sandbox.h"
#include "support/temp_dir.h"
#include "vhost/parse.h"
#include "vhost/render.h"
#include "vhost/siteinfo.h"

namespace tarv::vhost {
namespace {

using tarv::testsupport::readText;
using tarv::testsupport::replaceText;

using tarv::testsupport::TempDir;

// Runs site creation and deletion, with their undo calls, on real files in a temporary conf.d and
// state directory. TransactionDirs builds that sandbox and a store; its channel() swaps the
// store's write and delete functions for ones that log each call. A test keeps the result of a
// create or delete, passes it to the matching rollback, and then compares vhost files, backups and
// the manifest text. ManifestWriteFails lowers the process's file-size limit for a while, so there
// the write error comes from the kernel and not from a fake.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Iteration order is unspecified; sorting lets a caller compare with an exact list.
  std::sort(out.begin(), out.end());
  return out;
}

// Member order matters: conf and state are initialised from tmp, so tmp must be declared before
// them. It is also destroyed after them.
struct TransactionDirs {
  TempDir tmp;
  std::string conf = tmp / "conf";
  std::string state = tmp / "state";
  tarv::settings::Environment env;
  // Default-constructed here and assigned in the constructor body, because openStore needs env
  // with both directories already set.
  VHostStore s;

  TransactionDirs() {
    // Only conf.d is made. The state directory is left to the store, so a test that puts a file
    // there before the first create has to make it itself.
    std::filesystem::create_directories(conf);
    env.hostConfDir = conf;
    env.stateDir = state;
    s = tarv::testsupport::openStore(env);
  }
  // Returns the raw text, not a parsed manifest, so comparisons also catch changes in key order or
  // spacing.
  std::string manifest() const { return readText(s.manifestPath()); }
  // Makes the store write and delete through fake channel functions that act
  // on the sandbox's conf.d, as the host would, and records every call.
  std::vector<std::string>* channel() {
    // The functions below hold their own share of this log, so it lives as long as any copy of
    // them does.
    auto calls = std::make_shared<std::vector<std::string>>();
    channelCalls = calls;
    // The path is captured by value; the functions then need no reference to this struct.
    const std::string dir = conf;
    s.writer = [calls, dir](std::string_view d, std::string_view c) -> Status {
      calls->push_back("write " + std::string(d));
      // The file name comes from vhostFileName, so what the fake writes is found again under the
      // store's own vhostPath.
      return atomicWriteAndForget(dir + "/" + vhostFileName(d), c);
    };
    // A restore through either writer is logged as "write <domain>". The tests here therefore see
    // that a restore went through the channel, not which of the two functions carried it.
    s.legacyWriter = s.writer;
    s.deleter = [calls, dir](std::string_view d) -> Status {
      calls->push_back("delete " + std::string(d));
      // remove() returns false for a missing file and does not throw, so deleting a site whose
      // file is already gone counts as success.
      std::filesystem::remove(dir + "/" + vhostFileName(d));
      return {};
    };
    // A real channel fixes dir at /etc/nginx/conf.d, where host_conf_dir
    // then points too; here both are the sandbox's conf.d.
    return calls.get();
  }
  std::shared_ptr<std::vector<std::string>> channelCalls;
};

// A site with features that a re-create must keep.
std::string featuredSite(const std::string& domain) {
  // The text comes from renderVHost, so parseSiteState can read it back and a test can compare
  // models instead of strings.
  SiteState m = newSiteState();
  m.domain = domain;
  m.root = "/srv/feat";
  m.port = 80;
  m.index = {"index.html", "home.htm"};
  m.proxy = ProxyState{"http://127.0.0.1:9000", true};
  m.redirects = {{"/old", "https://x.example.com/new", 301}};
  return renderVHost(m);
}

// The plain case: no file, no manifest and no state directory exist before the call.
TEST(Create, NewSiteIsRenderedAndRecorded) {
  TransactionDirs sb;
  auto r = createSite(sb.s, "a.example.com", "/srv/a", 8080, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->created);
  // An empty backupPath means nothing was replaced. The rollback tests rely on the same result to
  // tell a new site from a re-created one, together with created.
  EXPECT_EQ(r->backupPath, "");
  EXPECT_EQ(r->vhostPath, sb.conf + "/tarv-site-a.example.com.conf");
  SiteState want = newSiteState();
  want.domain = "a.example.com";
  want.root = "/srv/a";
  want.port = 8080;
  // createSite was given no index; index.html is the default it must fill in.
  want.index = {"index.html"};
  EXPECT_EQ(readText(r->vhostPath), renderVHost(want));
  // The manifest is compact JSON that maps the domain to the full vhost path. It holds no site
  // settings; those live in the vhost file alone.
  EXPECT_EQ(sb.manifest(), R"({"version":1,"sites":{"a.example.com":")" + r->vhostPath + R"("}})");
  struct stat st {};
  ASSERT_EQ(::stat(r->vhostPath.c_str(), &st), 0);
  // Masking with 0777 leaves the permission bits: read and write for the owner, nothing for group
  // and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Create, DefaultsAndTheRulesForPortAndRootInOrder) {
  TransactionDirs sb;
  // An empty root and port 0 ask for the defaults, port 80 and /var/www/<domain>. Neither is an
  // error.
  auto r = createSite(sb.s, "d.example.com", "", 0, std::nullopt);
  ASSERT_TRUE(r.has_value());
  const SiteState m = parseSiteState("d.example.com", readText(r->vhostPath), sb.env);
  EXPECT_EQ(m.port, 80);
  EXPECT_EQ(m.root, "/var/www/d.example.com");
  // The ends of the range are written as given (no nginx -t stands behind
  // the check when nginx is off).
  for (int port : {1, 65535}) {
    // Each port gets its own domain, so both calls are first creates and neither meets a file from
    // the round before.
    const std::string d = "p" + std::to_string(port) + ".example.com";
    auto made = createSite(sb.s, d, "", port, std::nullopt);
    ASSERT_TRUE(made.has_value()) << port << ": " << made.error().message;
    EXPECT_EQ(parseSiteState(d, readText(made->vhostPath), sb.env).port, port);
  }

  struct BadCase {
    std::string root;
    int port;
    std::string message;
  };
  // Port 0 is missing here because it selects the default, so -1 is the nearest refused value
  // below the range and 65536 the nearest above. The root cases use port 0 to get past the port
  // check.
  const std::vector<BadCase> cases = {
      {"/srv/ok", 70000, "port 必须在 1..65535"},
      {"/srv/ok", 65536, "port 必须在 1..65535"},
      {"/srv/ok", -1, "port 必须在 1..65535"},
      {"var/www", 0, "root 非法: 必须是绝对路径"},
      {"/var/www/", 0, "root 非法: 不能含冗余路径分量"},
      {"/var/www/../x", 0, "root 非法: 不能含冗余路径分量"},
      {"/var/www/a b", 0, "root 非法: 仅允许字母数字与 ._/@+-，禁止空白、分号、花括号与换行"},
      {"/var/www/a;b", 0, "root 非法: 仅允许字母数字与 ._/@+-，禁止空白、分号、花括号与换行"},
      {"var/www", 70000, "port 必须在 1..65535"},  // the port is checked first
  };
  for (const auto& c : cases) {
    // One domain serves all the cases, which works only because a refused create leaves nothing
    // behind for the next one to meet.
    auto e = createSite(sb.s, "bad.example.com", c.root, c.port, std::nullopt);
    ASSERT_FALSE(e.has_value()) << c.root << " " << c.port;
    EXPECT_EQ(e.error().code, "E_INVALID");
    EXPECT_EQ(e.error().message, c.message);
  }
  // The checks come before the write: after nine refusals there is still no file for this domain.
  EXPECT_FALSE(std::filesystem::exists(sb.conf + "/tarv-site-bad.example.com.conf"));
}

TEST(Create, RefusesToOverwriteAFileTheManifestDoesNotRecord) {
  TransactionDirs sb;
  const std::string p = sb.conf + "/tarv-site-host.example.com.conf";
  // The file is put in place without the store, so no manifest entry names it.
  replaceText(p, "# the host's own file\n");
  auto r = createSite(sb.s, "host.example.com", "", 0, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_CONFLICT");
  EXPECT_EQ(r.error().message, "目标 vhost 已存在但不在本插件清单中，拒绝覆盖: " + p);
  // The detail field is itself JSON text, compared as a string, so even its spacing is part of the
  // expectation.
  EXPECT_EQ(r.error().detail,
            R"({"hint":"这是宿主已有的文件，插件不会自动删除或覆盖；请把它改名或迁移到别处后重试。"})");
  EXPECT_EQ(readText(p), "# the host's own file\n");
  // The refusal comes before the manifest step, so no manifest is created as a side effect.
  EXPECT_FALSE(std::filesystem::exists(sb.s.manifestPath()));

  // Recorded under another path (host_conf_dir changed): the file at the new
  // path is still not ours to replace.
  std::filesystem::create_directories(sb.state);
  SiteManifest m;
  // The domain is now in the manifest, but with a path other than the store's current one. Looking
  // up the domain alone would wrongly allow the overwrite; the recorded path must match too.
  m.sites["host.example.com"] = "/old/conf.d/tarv-site-host.example.com.conf";
  ASSERT_TRUE(sb.s.writeManifest(m));
  r = createSite(sb.s, "host.example.com", "", 0, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_CONFLICT");
  EXPECT_EQ(readText(p), "# the host's own file\n");
}

// Anything at the vhost path blocks a create, a dangling link too; a status
// error other than "does not exist" is reported, never taken for a file.
TEST(Create, LinksAndUnreadablePathsAreNotRoomForANewSite) {
  TransactionDirs sb;
  const std::string p = sb.conf + "/tarv-site-link.example.com.conf";
  const std::string target = sb.tmp / "elsewhere.conf";
  // The link's target does not exist. A check that follows links, as std::filesystem::exists does,
  // would call this path free.
  ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
  auto r = createSite(sb.s, "link.example.com", "/srv/l", 0, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_CONFLICT");
  EXPECT_EQ(r.error().message, "目标 vhost 已存在但不在本插件清单中，拒绝覆盖: " + p);
  // The create must neither write through the link, which would make the target, nor replace the
  // link itself.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_symlink(p));

  // A name too long for the file system (the store does not check domains).
  const std::string longName = std::string(250, 'a') + ".com";
  // The domain has 254 characters. With "tarv-site-" before it and ".conf" after it the file name
  // has 269, above the usual limit of 255 bytes, so looking at the path fails with ENAMETOOLONG.
  r = createSite(sb.s, longName, "/srv/l", 0, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_INTERNAL");
  // The code is E_INTERNAL and not E_CONFLICT: the path could not be examined, which is different
  // from finding something there.
  EXPECT_TRUE(r.error().message.starts_with("读取 vhost 失败: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("File name too long"), std::string::npos) << r.error().message;
}

TEST(Create, ReCreateKeepsFeaturesAndBacksUpLocally) {
  TransactionDirs sb;
  // The first create puts the domain into the manifest; without that entry the second one would be
  // refused as a conflict.
  ASSERT_TRUE(createSite(sb.s, "f.example.com", "/srv/feat", 80, std::nullopt).has_value());
  const std::string p = sb.s.vhostPath("f.example.com");
  const std::string before = featuredSite("f.example.com");
  // The features go straight into the vhost file. The manifest needs no change, since it records
  // only the path.
  replaceText(p, before);

  // The empty root now means "keep": the expected model below still has /srv/feat, where a new
  // site would get /var/www/f.example.com.
  auto r = createSite(sb.s, "f.example.com", "", 8081, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->created);
  ASSERT_FALSE(r->backupPath.empty());
  EXPECT_EQ(std::filesystem::path(r->backupPath).parent_path().string(), sb.state + "/backups");
  // Only the prefix is checked, because what follows ".bak." is not fixed.
  EXPECT_TRUE(
      std::filesystem::path(r->backupPath).filename().string().starts_with("tarv-site-f.example.com.conf.bak."));
  EXPECT_EQ(readText(r->backupPath), before);
  // The expected model is the old file parsed, with one field changed. Proxy, redirects and the
  // index list are thereby covered without being listed here.
  SiteState want = parseSiteState("f.example.com", before, sb.env);
  want.port = 8081;
  EXPECT_EQ(parseSiteState("f.example.com", readText(p), sb.env), want);

  // With a root given, only root and port change.
  r = createSite(sb.s, "f.example.com", "/srv/other", 8081, PhpState{"8.3", "/run/php/php8.3-fpm.sock"});
  ASSERT_TRUE(r.has_value());
  // The port is 8081 already from the call before. The PhpState passed in must show up in the file
  // as well, while proxy, redirects and index stay.
  want.root = "/srv/other";
  want.php = PhpState{"8.3", "/run/php/php8.3-fpm.sock"};
  EXPECT_EQ(parseSiteState("f.example.com", readText(p), sb.env), want);
}

TEST(Create, RemovesTheDisabledCopy) {
  TransactionDirs sb;
  std::filesystem::create_directories(sb.state);
  const std::string disabled = sb.s.disabledVHostPath("z.example.com");
  // A leftover from an earlier disable. If the create kept it, the site would have a live vhost
  // and an outdated disabled copy side by side.
  replaceText(disabled, "old");
  ASSERT_TRUE(createSite(sb.s, "z.example.com", "", 0, std::nullopt).has_value());
  EXPECT_FALSE(std::filesystem::exists(disabled));
}

TEST(Create, RefusesDefaultServerInTheRendering) {
  TransactionDirs sb;
  ASSERT_TRUE(createSite(sb.s, "ds.example.com", "/srv/ds", 80, std::nullopt).has_value());
  const std::string p = sb.s.vhostPath("ds.example.com");
  // A custom rule that names default_server in a directive (not a comment).
  SiteState m = parseSiteState("ds.example.com", readText(p), sb.env);
  // The rule reaches the new rendering by way of the file: createSite parses the existing vhost,
  // keeps its custom rules and renders them again, and there default_server turns up.
  m.rewriteCustom = {"set $x default_server;"};
  const std::string hostile = renderVHost(m);
  replaceText(p, hostile);
  auto r = createSite(sb.s, "ds.example.com", "", 80, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_INTERNAL");
  EXPECT_EQ(r.error().message, "生成的 vhost 含 default_server，拒绝落盘");
  // The refusal happens on the rendered text before the write, so the existing file keeps its
  // bytes.
  EXPECT_EQ(readText(p), hostile);
}

TEST(Delete, NotManagedTouchesNothing) {
  TransactionDirs sb;
  const std::string p = sb.conf + "/tarv-site-n.example.com.conf";
  replaceText(p, "host file");
  // The file exists but has no manifest entry. That is a success with deleted=false, not an error,
  // so deleting an unknown site can be repeated.
  auto r = deleteSiteWithBackup(sb.s, "n.example.com");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->deleted);
  EXPECT_EQ(r->backupPath, "");
  // The path is filled in even though nothing was removed.
  EXPECT_EQ(r->vhostPath, p);
  EXPECT_EQ(readText(p), "host file");
}

TEST(Delete, RemovesFileAndEntryWithABackupInTheStateDirsBackups) {
  TransactionDirs sb;
  ASSERT_TRUE(createSite(sb.s, "a.example.com", "", 0, std::nullopt).has_value());
  // The second site shows that the delete takes out one entry and leaves its neighbour in the
  // manifest.
  ASSERT_TRUE(createSite(sb.s, "b.example.com", "", 0, std::nullopt).has_value());
  const std::string p = sb.s.vhostPath("a.example.com");
  const std::string before = readText(p);
  // A site may have a live vhost and a disabled copy at once; the delete has to remove both.
  replaceText(sb.s.disabledPath("a.example.com"), "stale");
  auto r = deleteSiteWithBackup(sb.s, "a.example.com");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->deleted);
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_FALSE(std::filesystem::exists(sb.s.disabledPath("a.example.com")));
  EXPECT_EQ(std::filesystem::path(r->backupPath).parent_path().string(), sb.state + "/backups");
  EXPECT_EQ(readText(r->backupPath), before);
  EXPECT_EQ(sb.manifest(), R"({"version":1,"sites":{"b.example.com":")" + sb.s.vhostPath("b.example.com") + R"("}})");

  // The rollback works from the result of the delete, so r must be passed on unchanged: it carries
  // the backup path that the old text is read from.
  ASSERT_TRUE(rollbackDelete(sb.s, "a.example.com", *r));
  EXPECT_EQ(readText(p), before);
  EXPECT_NE(sb.manifest().find("a.example.com"), std::string::npos);
}

// An undo that cannot give a site its file back does not give it its entry
// back either: an entry without a vhost or disabled copy closes every request.
TEST(Rollback, DeleteNeverLeavesAnEntryWithoutItsFile) {
  TransactionDirs sb;
  ASSERT_TRUE(createSite(sb.s, "a.example.com", "", 0, std::nullopt).has_value());
  auto r = deleteSiteWithBackup(sb.s, "a.example.com");
  ASSERT_TRUE(r.has_value() && r->deleted);
  std::filesystem::remove(r->backupPath);  // the backup is lost meanwhile
  auto e = rollbackDelete(sb.s, "a.example.com", *r);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().text.starts_with("恢复删除备份: ")) << e.error().text;
  // Two problems are joined with "; ": first the backup that could not be read, then the entry
  // that was left out because neither file exists.
  EXPECT_NE(e.error().text.find("; 站点清单未恢复：" + r->vhostPath + " 与停用备份都不存在"), std::string::npos)
      << e.error().text;
  // The other half of the rule: the manifest stays as the delete left it, with no sites.
  EXPECT_EQ(sb.manifest(), R"({"version":1,"sites":{}})");
  // With no orphaned entry the listing still works.
  EXPECT_TRUE(listSites(sb.s).has_value());

  // A disabled site (no vhost, its copy in the state directory): the undo
  // writes the copy back, so the entry has a file again.
  ASSERT_TRUE(createSite(sb.s, "d.example.com", "", 0, std::nullopt).has_value());
  const std::string vp = sb.s.vhostPath("d.example.com");
  const std::string copy = readText(vp);
  // Builds the disabled state by hand: the vhost text moves to the state directory while the
  // manifest keeps the entry.
  replaceText(sb.s.disabledPath("d.example.com"), copy);
  std::filesystem::remove(vp);
  r = deleteSiteWithBackup(sb.s, "d.example.com");
  ASSERT_TRUE(r.has_value() && r->deleted);
  EXPECT_FALSE(std::filesystem::exists(sb.s.disabledPath("d.example.com")));
  ASSERT_TRUE(rollbackDelete(sb.s, "d.example.com", *r));
  EXPECT_EQ(readText(sb.s.disabledPath("d.example.com")), copy);
  // The undo must bring the site back as it was, disabled. Writing the live vhost would switch it
  // on.
  EXPECT_FALSE(std::filesystem::exists(vp));
  // A disabled site's entry still names the live path, not that of the disabled copy.
  EXPECT_EQ(sb.manifest(), R"({"version":1,"sites":{"d.example.com":")" + vp + R"("}})");
}

TEST(Delete, RecordedPathElsewhereIsAConflict) {
  TransactionDirs sb;
  std::filesystem::create_directories(sb.state);
  const std::string p = sb.s.vhostPath("m.example.com");
  replaceText(p, "x");
  SiteManifest m;
  // The entry names an old directory while a file lies at the current path. Neither path may be
  // trusted for a delete, so the call stops and names both.
  m.sites["m.example.com"] = "/old/tarv-site-m.example.com.conf";
  ASSERT_TRUE(sb.s.writeManifest(m));
  auto r = deleteSiteWithBackup(sb.s, "m.example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_CONFLICT");
  EXPECT_EQ(r.error().message,
            "清单中的 vhost 路径与当前配置不一致，拒绝删除: /old/tarv-site-m.example.com.conf（当前路径 " + p + "）");
  EXPECT_EQ(r.error().detail,
            R"({"hint":"请先确认 host_conf_dir / 内核受控写目录是否被改过；插件不会按旧路径误删宿主文件。"})");
  EXPECT_EQ(readText(p), "x");
}

TEST(Rollback, CreateUndoneLocally) {
  TransactionDirs sb;
  // New site: file and entry go.
  auto r = createSite(sb.s, "a.example.com", "", 0, std::nullopt);
  ASSERT_TRUE(r.has_value());
  // r->created is true here, so undoing means removing the file and the entry, not restoring
  // anything.
  ASSERT_TRUE(rollbackCreate(sb.s, "a.example.com", *r));
  EXPECT_FALSE(std::filesystem::exists(r->vhostPath));
  EXPECT_EQ(sb.manifest(), R"({"version":1,"sites":{}})");
  // A created site whose file is already gone still loses its entry.
  r = createSite(sb.s, "a.example.com", "", 0, std::nullopt);
  // The file vanishes between create and undo. That must not stop the undo before it has removed
  // the entry.
  std::filesystem::remove(r->vhostPath);
  ASSERT_TRUE(rollbackCreate(sb.s, "a.example.com", *r));
  EXPECT_EQ(sb.manifest(), R"({"version":1,"sites":{}})");

  // Re-created site: the backup goes back over the file, the entry stays.
  ASSERT_TRUE(createSite(sb.s, "a.example.com", "/srv/a", 80, std::nullopt).has_value());
  // The file gets content the store did not write, so the undo is seen to restore those bytes and
  // not a fresh rendering.
  const std::string before = featuredSite("a.example.com");
  replaceText(r->vhostPath, before);
  const std::string manifestBefore = sb.manifest();
  auto re = createSite(sb.s, "a.example.com", "", 9090, std::nullopt);
  ASSERT_TRUE(re.has_value());
  ASSERT_TRUE(rollbackCreate(sb.s, "a.example.com", *re));
  EXPECT_EQ(readText(re->vhostPath), before);
  // A successful undo uses up the backup. Compare the delete case, where the backup is what the
  // site's text comes back from.
  EXPECT_FALSE(std::filesystem::exists(re->backupPath));
  EXPECT_EQ(sb.manifest(), manifestBefore);
}

TEST(Rollback, ProblemsAreCollected) {
  TransactionDirs sb;
  ASSERT_TRUE(createSite(sb.s, "a.example.com", "", 0, std::nullopt).has_value());
  // The second create replaces a file, so it takes the backup that the next step removes.
  auto re = createSite(sb.s, "a.example.com", "", 81, std::nullopt);
  ASSERT_TRUE(re.has_value());
  std::filesystem::remove(re->backupPath);
  auto e = rollbackCreate(sb.s, "a.example.com", *re);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().text.starts_with("恢复 vhost 备份: ")) << e.error().text;

  // Setting upgrade.err by hand closes the store as a failed migration does. The rollback then
  // answers with that message alone: the missing backup is not mentioned, so the gate comes before
  // any file work.
  sb.s.upgrade.err = Error::make("E_CONFLICT", "迁移失败");
  e = rollbackCreate(sb.s, "a.example.com", *re);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text, "迁移失败");
}

// Through the channel every undo goes through the channel too.
TEST(ChannelRollback, CreateDeleteAndReCreateAreUndoneThroughTheChannel) {
  TransactionDirs sb;
  auto* calls = sb.channel();

  auto made = createSite(sb.s, "c.example.com", "/srv/c", 80, std::nullopt);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made->backupPath, "");  // no local backup in channel mode
  // Undoing a new site takes one "delete" through the channel after the one "write" of the create.
  ASSERT_TRUE(rollbackCreate(sb.s, "c.example.com", *made));
  EXPECT_FALSE(std::filesystem::exists(made->vhostPath));
  EXPECT_EQ(*calls, (std::vector<std::string>{"write c.example.com", "delete c.example.com"}));

  // Re-create: the old content is written back through the channel.
  ASSERT_TRUE(createSite(sb.s, "c.example.com", "/srv/c", 80, std::nullopt).has_value());
  const std::string before = featuredSite("c.example.com");
  // Written directly, so the log does not show it.
  replaceText(made->vhostPath, before);
  const std::string manifestBefore = sb.manifest();
  // Drops the earlier calls, so the log below holds just the re-create and its undo.
  calls->clear();
  auto re = createSite(sb.s, "c.example.com", "", 8443, std::nullopt);
  ASSERT_TRUE(re.has_value());
  EXPECT_FALSE(re->created);
  EXPECT_EQ(re->backupPath, "");
  ASSERT_TRUE(rollbackCreate(sb.s, "c.example.com", *re));
  EXPECT_EQ(readText(re->vhostPath), before);
  EXPECT_EQ(sb.manifest(), manifestBefore);
  // The first write is the new rendering, the second the old text. There is no delete, because the
  // site existed before.
  EXPECT_EQ(*calls, (std::vector<std::string>{"write c.example.com", "write c.example.com"}));

  // Delete, then undo: the removed content comes back through the channel.
  calls->clear();
  auto gone = deleteSiteWithBackup(sb.s, "c.example.com");
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->deleted);
  EXPECT_EQ(gone->backupPath, "");
  EXPECT_FALSE(std::filesystem::exists(gone->vhostPath));
  // backupPath is empty here, so the old text cannot come from a reported local backup; the result
  // of the delete must still be enough to restore it.
  ASSERT_TRUE(rollbackDelete(sb.s, "c.example.com", *gone));
  EXPECT_EQ(readText(gone->vhostPath), before);
  EXPECT_EQ(sb.manifest(), manifestBefore);
  EXPECT_EQ(*calls, (std::vector<std::string>{"delete c.example.com", "write c.example.com"}));
  // conf.d holds the vhost and nothing else: neither a backup nor a temporary file was left beside
  // it.
  EXPECT_EQ(filesIn(sb.conf), (std::vector<std::string>{"tarv-site-c.example.com.conf"}));
}

TEST(ChannelRollback, ChannelDeleteFailureKeepsTheEntry) {
  TransactionDirs sb;
  sb.channel();
  ASSERT_TRUE(createSite(sb.s, "c.example.com", "", 0, std::nullopt).has_value());
  const std::string manifestBefore = sb.manifest();
  // Replaces the working deleter after the create, so just the delete fails.
  sb.s.deleter = [](std::string_view) -> Status {
    pluginapi::RootActionFailure f{"E_NEED_ROOT", "内核未以 root 运行", ""};
    return pluginapi::fail(Fault::fromRefusal(f));
  };
  auto r = deleteSiteWithBackup(sb.s, "c.example.com");
  ASSERT_FALSE(r.has_value());
  // The refusal's own code comes through unchanged and is not turned into E_INTERNAL.
  EXPECT_EQ(r.error().code, "E_NEED_ROOT");
  // The entry is removed before the channel is called, as the Ordering test shows. An unchanged
  // manifest therefore means it was put back after the failure.
  EXPECT_EQ(sb.manifest(), manifestBefore);
  EXPECT_TRUE(std::filesystem::exists(sb.s.vhostPath("c.example.com")));
}

// A process killed between the file step and the manifest step must never
// leave an entry whose file is gone: the entry is added after the file is
// written and removed before the file is deleted.
TEST(Ordering, NoEntryWithoutItsFileAtAnyStep) {
  TransactionDirs sb;
  auto* calls = sb.channel();
  // Reads the manifest from disk at the moment of the call. The quotes make it match the key
  // "o.example.com" and not the path, which has the domain inside a longer string.
  auto entryNow = [&](std::string_view d) {
    return readText(sb.s.manifestPath()).find("\"" + std::string(d) + "\"") != std::string::npos;
  };
  std::vector<std::string> seen;
  // The fakes are copied before they are replaced; the wrappers call these copies, so the files
  // really change and the channel log keeps counting.
  auto write = sb.s.writer;
  auto del = sb.s.deleter;
  sb.s.writer = [&](std::string_view d, std::string_view c) {
    seen.push_back(std::string("write, entry ") + (entryNow(d) ? "present" : "absent"));
    return write(d, c);
  };
  sb.s.deleter = [&](std::string_view d) {
    seen.push_back(std::string("delete, entry ") + (entryNow(d) ? "present" : "absent"));
    return del(d);
  };
  auto made = createSite(sb.s, "o.example.com", "", 0, std::nullopt);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(rollbackCreate(sb.s, "o.example.com", *made));
  ASSERT_TRUE(createSite(sb.s, "o.example.com", "", 0, std::nullopt).has_value());
  ASSERT_TRUE(deleteSiteWithBackup(sb.s, "o.example.com").has_value());
  // The four steps are create, its rollback, create again and delete. A write that saw "present"
  // or a delete that saw "present" would leave a moment in which a kill orphans the entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"write, entry absent", "delete, entry absent", "write, entry absent",
                                            "delete, entry absent"}));
  EXPECT_EQ(calls->size(), 4u);
}

// A manifest write that fails for real: a file-size limit below the
// manifest's size but above a vhost's, so the vhost and backup writes pass.
class ManifestWriteFails : public ::testing::Test {
 protected:
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with EFBIG and the store can handle it. The current limit is saved
  // first, for TearDown.
  void SetUp() override {
    ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
  }
  // The tests also call this in the middle of their body. Running it twice is harmless, since it
  // sets the same saved limit.
  void TearDown() override { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  void limit(rlim_t bytes) {
    rlimit l = saved_;
    // Only the soft limit is lowered. With the hard limit untouched, raising it again needs no
    // privilege.
    l.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &l), 0);
  }
  // Enough sites for a manifest far larger than one vhost.
  void fill(TransactionDirs& sb) {
    std::filesystem::create_directories(sb.state);
    SiteManifest m;
    // One entry takes at least 58 bytes even without the directory part of its path, so 60 of them
    // exceed 3400 bytes, well over the 2048 used as the limit.
    for (int i = 0; i < 60; ++i) {
      const std::string d = "filler" + std::to_string(i) + ".example.com";
      m.sites[d] = sb.s.vhostPath(d);
    }
    ASSERT_TRUE(sb.s.writeManifest(m));
  }
  rlimit saved_{};
};

TEST_F(ManifestWriteFails, CreateUndoesItsFileLocallyAndThroughTheChannel) {
  for (bool viaChannel : {false, true}) {
    SCOPED_TRACE(viaChannel ? "channel" : "local");
    TransactionDirs sb;
    // Stays null in the local round; the checks on the log below are skipped then.
    std::vector<std::string>* calls = viaChannel ? sb.channel() : nullptr;
    fill(sb);
    // Has to run before limit(), because it writes the manifest too.
    ASSERT_TRUE(createSite(sb.s, "keep.example.com", "/srv/k", 80, std::nullopt).has_value());
    const std::string before = featuredSite("keep.example.com");
    replaceText(sb.s.vhostPath("keep.example.com"), before);
    const std::string manifestBefore = sb.manifest();
    if (calls) calls->clear();

    // From here to TearDown the limit holds for any regular file this process writes.
    limit(2048);
    auto fresh = createSite(sb.s, "new.example.com", "", 0, std::nullopt);
    auto re = createSite(sb.s, "keep.example.com", "", 8080, std::nullopt);
    // The limit is lifted before the first assertion, so a failing one neither returns with the
    // limit on nor reports into a log file that has outgrown it.
    TearDown();
    ASSERT_FALSE(fresh.has_value());
    EXPECT_EQ(fresh.error().code, "E_INTERNAL");
    EXPECT_TRUE(fresh.error().message.starts_with("更新站点清单失败: ")) << fresh.error().message;
    ASSERT_FALSE(re.has_value());
    EXPECT_TRUE(re.error().message.starts_with("更新站点清单失败: "));

    // The new site's file is taken away again, while the existing site gets its old text back
    // rather than being removed.
    EXPECT_FALSE(std::filesystem::exists(sb.s.vhostPath("new.example.com")));
    EXPECT_EQ(readText(sb.s.vhostPath("keep.example.com")), before);
    EXPECT_EQ(sb.manifest(), manifestBefore);
    // No backup is left behind, no temporary file either.
    EXPECT_EQ(filesIn(sb.conf), (std::vector<std::string>{"tarv-site-keep.example.com.conf"}));
    if (calls) {
      // Each failed create leaves a pair: the new site is written and deleted, the existing one is
      // written with the new rendering and then with the old text.
      EXPECT_EQ(*calls, (std::vector<std::string>{"write new.example.com", "delete new.example.com",
                                                  "write keep.example.com", "write keep.example.com"}));
    }
  }
}

TEST_F(ManifestWriteFails, DeleteLeavesFileAndEntry) {
  TransactionDirs sb;
  fill(sb);
  ASSERT_TRUE(createSite(sb.s, "keep.example.com", "/srv/k", 80, std::nullopt).has_value());
  const std::string before = readText(sb.s.vhostPath("keep.example.com"));
  const std::string manifestBefore = sb.manifest();
  // The manifest write is the step that fails here. As it comes before the file is deleted, the
  // vhost is still in place.
  limit(2048);
  auto r = deleteSiteWithBackup(sb.s, "keep.example.com");
  TearDown();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("更新站点清单失败: "));
  EXPECT_EQ(readText(sb.s.vhostPath("keep.example.com")), before);
  EXPECT_EQ(sb.manifest(), manifestBefore);
  // The backup taken for the delete is not left over.
  for (const auto& f : filesIn(sb.state)) EXPECT_EQ(f.find(".bak."), std::string::npos) << f;
}

TEST(ValidateRootPath, Rules) {
  // An empty error means the root must be accepted.
  struct RootCase {
    std::string root;
    std::string error;
  };
  // The length limit counts the slash: 1 + 4094 bytes is 4095 and passes, 1 + 4095 is refused. The
  // 8 MiB root must give the same plain error. An empty root is refused here, although createSite
  // takes one as a request for the default.
  const std::vector<RootCase> cases = {
      {"/var/www/a.example.com", ""},
      {"/srv/a@b+c-d_e.f", ""},
      {"/", ""},
      {"", "必须是绝对路径"},
      {"var/www", "必须是绝对路径"},
      {"/var//www", "不能含冗余路径分量"},
      {"/var/./www", "不能含冗余路径分量"},
      {"/var/www\n", "仅允许字母数字与 ._/@+-，禁止空白、分号、花括号与换行"},
      {"/var/{www}", "仅允许字母数字与 ._/@+-，禁止空白、分号、花括号与换行"},
      {"/var/wwé", "仅允许字母数字与 ._/@+-，禁止空白、分号、花括号与换行"},
      {"/" + std::string(4094, 'a'), ""},
      {"/" + std::string(4095, 'a'), "超过 4095 字节（nginx 单个参数的上限）"},
      {"/" + std::string(8u << 20, 'a'), "超过 4095 字节（nginx 单个参数的上限）"},
  };
  for (const auto& c : cases) {
    auto r = validateRootPath(c.root);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.root;
    } else {
      ASSERT_FALSE(r.has_value()) << c.root;
      // This is the bare reason; createSite puts "root 非法: " in front of it.
      EXPECT_EQ(r.error().text, c.error) << c.root;
    }
  }
}

}  // namespace
}  // namespace tarv::vhost
