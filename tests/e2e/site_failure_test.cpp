// Failure paths of site.create, site.delete and the edit transaction
// (site.setIndex), driven by generated fake nginx scripts: failing tests and
// reloads, undo failures, permission-denied output, nginx switched off,
// files in the way, the parameter rules and edits that change nothing.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "base/process.h"
#include "support/harness.h"
#include "support/texts.h"

using namespace tarv::e2e;
namespace tx = tarv::e2e::text;

namespace {

using Keys = std::vector<std::string>;

// Backups are kept by the edit transaction whatever happens next.
Tree withoutBackups(Tree t) {
  // The match is on the key alone, so a backup is dropped wherever it lies in the tree, while the
  // vhost "tarv-site-a.test.conf" stays because its name has no ".bak." part. The tree is taken by
  // value, so the caller's snapshot still holds its backups and can be counted afterwards.
  std::erase_if(t, [](const auto& kv) { return kv.first.find(".conf.bak.") != std::string::npos; });
  return t;
}

// The text of a failed local command as shown in messages: the exit error's
// own words, ": ", the trimmed output.
std::string describedRe(const std::string& output) { return ".+: " + RE2::QuoteMeta(output); }

// FullMatch is anchored at both ends, so the pattern has to account for the whole message. Paths
// and nginx output contain dots, brackets and parentheses, so every literal part must pass through
// QuoteMeta before it is joined to the pattern.
bool matches(const std::string& text, const std::string& re) { return RE2::FullMatch(text, re); }

// Holds no wording about missing permissions, so a test failing with it is reported as E_INVALID
// and not as E_NEED_ROOT.
const std::string kBadConf = "nginx: [emerg] unknown directive \"bogus\" in /x/tarv-site-a.test.conf:3";
// The words "Permission denied" are what turns a failed command into E_NEED_ROOT.
const std::string kDenied = "nginx: [emerg] open() \"/run/nginx.pid\" failed (13: Permission denied)";

// GoogleTest builds a new fixture object for each test, so sites, environment changes and fake
// rules made in one test do not reach the next through these members.
class SiteFailure : public ::testing::Test {
 protected:
  // Must stay declared before ngx: members are initialised in declaration order, and ngx takes its
  // path from sb.binDir().
  PluginSandbox sb{"fail"};
  FakeCommand ngx{sb.binDir() + "/nginx"};

  // Tests that need other nginx settings change or unset these variables in their own body, which
  // runs after SetUp.
  void SetUp() override { sb.setEnv(fakeNginxEnv(ngx)); }

  // Changes made to the sandbox environment between two calls take effect for the later one; the
  // moved conf.d case below depends on that.
  Answer call(const std::string& method, const Json& params) { return callOnce(sb, method, params); }

  // A managed site made while nginx passes everything; the fake's log is
  // cleared afterwards.
  void makeSite(const std::string& d, int port = 8080) {
    // Drops failing rules left by an earlier step; with one still in place the create below would
    // not succeed.
    ngx.set({});
    // ASSERT_ macros return from the enclosing function without a value, so this helper has to be
    // void.
    Answer a = call("site.create", {{"domain", d}, {"root", sb.makeSiteRoot(d, {})}, {"port", port}});
    ASSERT_TRUE(a.ok) << a.str();
    ASSERT_TRUE(pathExists(sb.vhostPath(d)));
    // The create has logged its own test and reload. Clearing them lets callers compare
    // ngx.calls() with exactly the commands of the request under test.
    ngx.clearCalls();
  }

  // Replaces the vhost path with a non-empty directory while nginx runs, so
  // that every later write, rename or removal at that path fails.
  FakeRule sabotage(FakeRule r, const std::string& d) {
    // Quoted because the path becomes part of a shell command line.
    const std::string v = shellQuote(sb.vhostPath(d));
    // The shell text runs inside the failing nginx call, that is after the plugin has changed the
    // vhost and before it tries to undo. The -f matters for a delete, where the vhost may already
    // be gone; the inner "blocker" directory keeps the path from being replaced by a file or
    // removed as an empty directory.
    r.shell = "rm -f " + v + "; mkdir -p " + v + "/blocker";
    return r;
  }
  // remove_all is needed because the path may be a directory with content. A path that does not
  // exist is no error, and the error_code overload does not throw, so this can run before and
  // after each case.
  void unblock(const std::string& d) {
    std::error_code ec;
    std::filesystem::remove_all(sb.vhostPath(d), ec);
  }
};

}  // namespace

TEST_F(SiteFailure, FailingTestUndoesEveryChange) {
  makeSite("a.test");
  // The rule stays in force for all four cases. Its output ends in a newline that the expected
  // message lacks, so the match also proves that the output is trimmed.
  ngx.set({nginxTest(1, kBadConf + "\n")});
  const std::string root = sb.makeSiteRoot("n.test", {});

  struct Case {
    std::string name, method;
    Json params;
    std::string prefix;
    int mode;         // the vhost's permission bits before the request
    bool backupKept;  // the edit transaction keeps its backup
  };
  // The cases share one sandbox and build on each other: re-create, edit and delete all need
  // a.test still managed, which holds only because the case before was fully undone.
  const Case cases[] = {
      {"create new site",
       "site.create",
       {{"domain", "n.test"}, {"root", root}, {"port", 8081}},
       tx::kTestFailedCreate,
       0600,
       false},
      {"re-create with a new port",
       "site.create",
       {{"domain", "a.test"}, {"port", 8082}},
       tx::kTestFailedCreate,
       0600,
       false},
      // The edit puts the old bytes back with the bits they had.
      {"edit", "site.setIndex", {{"domain", "a.test"}, {"files", {"home.htm"}}}, tx::kTestFailedEdit, 0640, true},
      {"delete", "site.delete", {{"domain", "a.test"}}, tx::kTestFailedDelete, 0600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(sb.vhostPath("a.test").c_str(), static_cast<mode_t>(c.mode));
    // Taken anew for each case, after the mode is set, so that a difference belongs to this
    // request alone.
    const Tree before = storeTree(sb);
    ngx.clearCalls();
    Answer a = call(c.method, c.params);
    ASSERT_FALSE(a.ok) << a.str();
    EXPECT_EQ(a.code, "E_INVALID");
    EXPECT_TRUE(matches(a.message, RE2::QuoteMeta(c.prefix) + describedRe(kBadConf))) << a.message;
    EXPECT_TRUE(a.detail.is_null()) << a.str();
    // The list is compared whole, so it also shows that nginx is not tested a second time once the
    // old state is back.
    EXPECT_EQ(ngx.calls(), Keys{"-t"}) << "no reload after a failed test";
    const Tree after = storeTree(sb);
    EXPECT_EQ(diffTrees(before, withoutBackups(after)), "");
    // The 0640 of the edit case tells restored bits from those of a newly written vhost, which is
    // 0600. In the create case for n.test this checks that the neighbouring site was left alone.
    EXPECT_EQ(fileMode(sb.vhostPath("a.test")), c.mode);
    if (c.backupKept) {
      // The comparison above found everything but backups equal, so the one additional entry is
      // the backup of this edit.
      EXPECT_EQ(after.size(), before.size() + 1) << diffTrees(before, after);
    } else {
      EXPECT_EQ(diffTrees(before, after), "");
    }
    // Leave no backup behind for the next case's comparison.
    for (const auto& name : listDir(sb.stateDir() + "/backups"))
      if (name.find(".conf.bak.") != std::string::npos) ::unlink((sb.stateDir() + "/backups/" + name).c_str());
  }
}

TEST_F(SiteFailure, FailingReloadKeepsACreateAndUndoesTheRest) {
  makeSite("a.test");
  // One snapshot serves both the edit and the delete, since each of them has to end in this same
  // state.
  const Tree before = storeTree(sb);
  // The rule covers the reload only, so the configuration test still passes and the request gets
  // as far as the reload.
  ngx.set({nginxReload(1, "nginx: [alert] kill(4242, 1) failed (3: No such process)\n")});
  const std::string out = "nginx: [alert] kill(4242, 1) failed (3: No such process)";

  // The edit and the delete are undone.
  Answer e = call("site.setIndex", {{"domain", "a.test"}, {"files", {"home.htm"}}});
  ASSERT_FALSE(e.ok);
  EXPECT_EQ(e.code, "E_UPSTREAM");
  EXPECT_TRUE(matches(e.message, RE2::QuoteMeta(tx::kReloadFailedEdit) + describedRe(out))) << e.message;
  // Backups are left out because the edit keeps its own even when it is undone.
  EXPECT_EQ(diffTrees(before, withoutBackups(storeTree(sb))), "");

  Answer d = call("site.delete", {{"domain", "a.test"}});
  ASSERT_FALSE(d.ok);
  EXPECT_EQ(d.code, "E_UPSTREAM");
  EXPECT_TRUE(matches(d.message, RE2::QuoteMeta(tx::kReloadFailedDelete) + describedRe(out))) << d.message;
  // The filter is still needed here, as the backup of the edit above has not been removed.
  EXPECT_EQ(diffTrees(before, withoutBackups(storeTree(sb))), "");
  // One test and one reload for each of the two requests: after putting the files back, neither
  // runs nginx again.
  EXPECT_EQ(ngx.calls(), (Keys{"-t", "-s reload", "-t", "-s reload"}));

  // The create stays: written and recorded, not applied.
  Answer c = call("site.create", {{"domain", "b.test"}, {"root", sb.makeSiteRoot("b.test", {})}, {"port", 8090}});
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.code, "E_UPSTREAM");
  // This prefix contains the vhost path, so the whole of it is assembled first and then quoted in
  // one go.
  EXPECT_TRUE(
      matches(c.message, RE2::QuoteMeta(tx::kReloadFailedCreate + sb.vhostPath("b.test") + "）: ") + describedRe(out)))
      << c.message;
  EXPECT_TRUE(pathExists(sb.vhostPath("b.test")));
  // The file and the manifest entry have to stay together; a vhost left without its entry would
  // count as an unmanaged file in the way of the next create.
  EXPECT_EQ(sb.manifestSites().count("b.test"), 1u);
  // Creating it again repeats the cycle and, with nginx healthy, applies it.
  ngx.set({});
  // No root is passed this time, and the request is still accepted for the site already recorded.
  Answer again = call("site.create", {{"domain", "b.test"}, {"port", 8090}});
  ASSERT_TRUE(again.ok) << again.str();
  // False because b.test already existed from the failed attempt, while "applied" now reports the
  // successful test and reload.
  EXPECT_EQ(again.result["created"], false);
  EXPECT_EQ(again.result["applied"], true);
}

// The state directory on a file system of its own (a fresh tmpfs, in a
// private mount namespace of the plugin) and conf.d on another: the backup of
// a delete cannot be renamed back, so it is written back beside the vhost.
// The vhost returns byte for byte with the bits it had, the manifest names it,
// and later requests, site.list among them, still answer.
TEST_F(SiteFailure, FailingReloadUndoesADeleteAcrossFileSystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
  auto unshare = tarv::base::lookPath("unshare");
  if (!unshare) GTEST_SKIP() << "unshare is not installed";
  tarvsite::SpawnOptions o = sb.spawnOptions();
  // The program started is unshare, with the plugin binary as the last argument. In the sh -c call
  // "tarv-ns" becomes $0 and the state directory $1; shift drops that one, and exec "$@" then runs
  // the plugin. Each step replaces the process instead of forking, so the pid stays that of the
  // plugin, which the /proc path below needs. Exit status 98 marks a failed mount.
  o.pluginPath = *unshare;
  o.args = {
      "--mount",      "--propagation",
      "private",      "/bin/sh",
      "-c",           "mount -t tmpfs -o size=4096k,mode=0700 tarv-e2e-state \"$1\" || exit 98; shift; exec \"$@\"",
      "tarv-ns",      sb.stateDir(),
      TARV_PLUGIN_BIN};
  // One plugin process serves the whole test. The tmpfs belongs to its mount namespace, so a
  // second process started this way would find an empty state directory.
  auto p = Plugin::start(o);
  ASSERT_TRUE(p) << p.error().text;
  // The test process does not see the private mount. /proc/<pid>/root gives the plugin's view of
  // the file tree, and works only while that process lives.
  const std::string state = "/proc/" + std::to_string((*p)->pid()) + "/root" + sb.stateDir();
  ngx.set({});
  Answer c = (*p)->call("site.create", {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}, {"port", 8080}});
  ASSERT_TRUE(c.ok) << c.str();
  struct stat confSt {
  }, stateSt{};
  ASSERT_EQ(::stat(sb.confDir().c_str(), &confSt), 0);
  ASSERT_EQ(::stat(state.c_str(), &stateSt), 0);
  // Guards the premise of the test: on a single device a plain rename would bring the backup back,
  // and the path under test would not run.
  ASSERT_NE(confSt.st_dev, stateSt.st_dev) << "the state directory is not on a file system of its own";
  // Seen from outside, the state directory must have no manifest; finding one would mean the
  // plugin wrote beneath the mount.
  ASSERT_FALSE(pathExists(sb.manifestPath())) << "the manifest lies on the tmpfs";
  const std::string manifest = state + "/tarv-site-manifest.json";
  // Mode, vhost bytes and manifest bytes are recorded before the delete, because the undo has to
  // reproduce all three.
  const int vhostMode = fileMode(sb.vhostPath("a.test"));
  const std::string vhostBytes = readText(sb.vhostPath("a.test"));
  const std::string manifestBytes = readText(manifest);
  // Without this, an unreadable vhost could make the later comparison one of empty text with empty
  // text.
  ASSERT_FALSE(vhostBytes.empty());

  const std::string out = "nginx: [alert] kill(4242, 1) failed (3: No such process)";
  ngx.set({nginxReload(1, out + "\n")});
  Answer d = (*p)->call("site.delete", {{"domain", "a.test"}});
  ASSERT_FALSE(d.ok);
  EXPECT_EQ(d.code, "E_UPSTREAM");
  EXPECT_TRUE(matches(d.message, RE2::QuoteMeta(tx::kReloadFailedDelete) + describedRe(out))) << d.message;
  EXPECT_EQ(readFileOpt(sb.vhostPath("a.test")), vhostBytes);
  EXPECT_EQ(fileMode(sb.vhostPath("a.test")), vhostMode);
  EXPECT_EQ(readText(manifest), manifestBytes);
  // Writing the backup back beside the vhost must not leave a helper file in conf.d, so the
  // listing is compared whole.
  EXPECT_EQ(listDir(sb.confDir()), std::vector<std::string>{sb.vhostName("a.test")}) << "no temporary file left";

  // Removes the reload rule, so that the delete at the end can go through in the same process.
  ngx.set({});
  Answer l = (*p)->call("site.list", Json::object());
  ASSERT_TRUE(l.ok) << l.str();
  // Looks for the quoted domain in the raw answer, so the check does not depend on how the list is
  // structured.
  EXPECT_NE(l.raw.find("\"a.test\""), std::string::npos) << l.raw;
  Answer g = (*p)->call("site.get", {{"domain", "a.test"}});
  ASSERT_TRUE(g.ok) << g.str();
  // With nginx healthy again the delete goes through.
  Answer again = (*p)->call("site.delete", {{"domain", "a.test"}});
  ASSERT_TRUE(again.ok) << again.str();
  EXPECT_FALSE(pathExists(sb.vhostPath("a.test")));
  Answer after = (*p)->call("site.list", Json::object());
  EXPECT_TRUE(after.ok) << after.str();
}

TEST_F(SiteFailure, UndoFailingToo) {
  struct Case {
    std::string name, method;
    Json params;
    // Chooses which nginx command fails and, with it, when the vhost path gets blocked: during the
    // test or during the reload.
    bool onReload;
    std::string prefix;       // the message up to the undo error
    std::string undoRe;       // the undo error's own text
    std::string outputLabel;  // "；校验输出: " or "；重载输出: "
  };
  // Already quoted, because it is pasted into undoRe, which is a pattern. The prefix and output
  // label are plain text and are quoted at the comparison.
  const std::string va = RE2::QuoteMeta(sb.vhostPath("a.test"));
  // The system's reason for a failed undo is matched loosely with ".+", while the step that failed
  // must be named exactly.
  const Case cases[] = {
      {"create, test",
       "site.create",
       {{"domain", "a.test"}, {"port", 8081}},
       false,
       tx::kTestUndoFailedCreate,
       RE2::QuoteMeta("删除新建 vhost: ") + ".+",
       tx::kUndoTestOutput},
      {"edit, test",
       "site.setIndex",
       {{"domain", "a.test"}, {"files", {"x.html"}}},
       false,
       tx::kTestUndoFailedEdit,
       RE2::QuoteMeta("恢复 ") + va + ": .+",
       tx::kUndoTestOutput},
      {"edit, reload",
       "site.setIndex",
       {{"domain", "a.test"}, {"files", {"x.html"}}},
       true,
       tx::kReloadUndoFailedEdit,
       RE2::QuoteMeta("恢复 ") + va + ": .+",
       tx::kUndoReloadOutput},
      {"delete, test",
       "site.delete",
       {{"domain", "a.test"}},
       false,
       tx::kTestUndoFailedDelete,
       RE2::QuoteMeta("恢复删除备份: ") + ".+",
       tx::kUndoTestOutput},
      {"delete, reload",
       "site.delete",
       {{"domain", "a.test"}},
       true,
       tx::kReloadUndoFailedDelete,
       RE2::QuoteMeta("恢复删除备份: ") + ".+",
       tx::kUndoReloadOutput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same path, so what the sabotage left there must go before a site can be
    // made again.
    unblock("a.test");
    // Must come before the rule is set, since makeSite resets the rules. The create case skips it
    // so that its request makes a new vhost, whose undo is a removal.
    if (c.method != "site.create") makeSite("a.test");
    // A single rule both fails the command and blocks the path, so the failure and the undo meet
    // in one request.
    ngx.set({sabotage(c.onReload ? nginxReload(1, "reload refused") : nginxTest(1, "test refused"), "a.test")});
    Answer a = call(c.method, c.params);
    ASSERT_FALSE(a.ok);
    // A failed undo outranks its cause: the same test failure alone gives E_INVALID and the same
    // reload failure E_UPSTREAM.
    EXPECT_EQ(a.code, "E_INTERNAL");
    // The message holds both errors in order: prefix, undo error, label, then the nginx output.
    // With either half missing, the full match fails.
    EXPECT_TRUE(matches(a.message, RE2::QuoteMeta(c.prefix) + c.undoRe + RE2::QuoteMeta(c.outputLabel) +
                                       describedRe(c.onReload ? "reload refused" : "test refused")))
        << a.message;
    // Start the next case from nothing.
    unblock("a.test");
    ngx.set({});
    std::error_code ec;
    // After a failed undo the manifest may no longer agree with the disk. Removing it lets the
    // next case start with a.test unknown; a manifest that is not there is no error.
    std::filesystem::remove(sb.manifestPath(), ec);
  }
}

TEST_F(SiteFailure, PermissionDeniedNeedsRoot) {
  makeSite("a.test");
  // One snapshot for all cases, because all but the last must leave the store as it was.
  const Tree before = storeTree(sb);
  struct Case {
    std::string name, method;
    Json params;
    FakeRule rule;
    std::string prefix;
    bool changed;  // a create with a failing reload keeps its vhost
  };
  const std::string root = sb.makeSiteRoot("n.test", {});
  // Upper case on purpose: the wording has to be recognised whatever its case.
  auto upper = nginxTest(1, "open() \"/etc/nginx/nginx.conf\" PERMISSION DENIED");
  // The other wording that counts as lacking rights, here on the reload instead of the test.
  auto eperm = nginxReload(1, "setgid(33) failed: Operation not permitted");
  // "create, reload" has to stay last. It leaves n.test in the store, and any case after it would
  // differ from the snapshot.
  const Case cases[] = {
      {"create, test",
       "site.create",
       {{"domain", "n.test"}, {"root", root}},
       nginxTest(1, kDenied),
       std::string(tx::kLabelTest) + tx::kNeedRootSep,
       false},
      {"edit, test (upper case)",
       "site.setIndex",
       {{"domain", "a.test"}, {"files", {"x.html"}}},
       upper,
       std::string(tx::kLabelTest) + tx::kNeedRootSep,
       false},
      {"delete, test",
       "site.delete",
       {{"domain", "a.test"}},
       nginxTest(1, kDenied),
       std::string(tx::kLabelTest) + tx::kNeedRootSep,
       false},
      {"delete, reload",
       "site.delete",
       {{"domain", "a.test"}},
       eperm,
       std::string(tx::kLabelReload) + tx::kNeedRootSep,
       false},
      {"edit, reload",
       "site.setIndex",
       {{"domain", "a.test"}, {"files", {"x.html"}}},
       eperm,
       std::string(tx::kLabelReload) + tx::kNeedRootSep,
       false},
      {"create, reload",
       "site.create",
       {{"domain", "n.test"}, {"root", root}},
       eperm,
       tx::kReloadFailedCreate + sb.vhostPath("n.test") + "）：" + tx::kLabelReload + tx::kNeedRootSep,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ngx.set({c.rule});
    Answer a = call(c.method, c.params);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.code, "E_NEED_ROOT");
    // The expected output is read from the rule itself, so a new case needs its text in one place
    // only.
    EXPECT_TRUE(matches(a.message, RE2::QuoteMeta(c.prefix) + describedRe(c.rule.stdoutText))) << a.message;
    // Compared as a whole object, so the detail may hold the hint and nothing else.
    EXPECT_EQ(a.detail, Json({{"hint", tx::kNeedRootCommandHint}})) << a.str();
    if (!c.changed) {
      EXPECT_EQ(diffTrees(before, withoutBackups(storeTree(sb))), "");
    }
  }
  // Can only come from the last case, as the first create of n.test was undone and checked against
  // the snapshot.
  EXPECT_EQ(sb.manifestSites().count("n.test"), 1u) << "the create whose reload failed stays";
}

TEST_F(SiteFailure, NginxOffSavesWithoutApplying) {
  sb.setEnv("TARV_NGINX_MODE", "off");
  // The explicit commands are removed as well, so that the outcome rests on the mode setting.
  for (auto v : {"TARV_NGINX_TEST_CMD", "TARV_NGINX_RELOAD_CMD", "TARV_NGINX_DUMP_CMD"}) sb.unsetEnv(v);
  const std::string root = sb.makeSiteRoot("a.test", {});
  // Directories that do not exist yet are made on the way.
  const std::string conf = sb.path("new/conf.d"), state = sb.path("new/state");
  sb.setEnv("TARV_HOST_CONF_DIR", conf);
  sb.setEnv("TARV_STATE_DIR", state);

  Answer c = call("site.create", {{"domain", "a.test"}, {"root", root}});
  ASSERT_TRUE(c.ok) << c.str();
  // conf.d is created readable by others, whereas the state directory, the vhost and the manifest
  // are for the owner only.
  EXPECT_EQ(fileMode(conf), 0755);
  EXPECT_EQ(fileMode(state), 0700);
  EXPECT_EQ(c.result["vhost_path"], conf + "/tarv-site-a.test.conf");
  EXPECT_EQ(fileMode(conf + "/tarv-site-a.test.conf"), 0600);
  EXPECT_EQ(fileMode(state + "/tarv-site-manifest.json"), 0600);
  // Keys are compared as a sequence, so their order in the answer is part of what is checked.
  // Adding or moving a field means changing this list.
  EXPECT_EQ(c.keys(), (Keys{"nginx_mode", "nginx_reason", "domain", "vhost_path", "root", "default_root",
                            "default_server", "test_passed", "reloaded", "applied", "config_saved", "status", "message",
                            "created", "test_skipped", "reload_skipped", "php_enabled"}))
      << c.raw;
  EXPECT_EQ(c.result["nginx_mode"], "off");
  EXPECT_EQ(c.result["nginx_reason"], tx::kReasonModeOff);
  EXPECT_EQ(c.result["test_passed"], false);
  EXPECT_EQ(c.result["reloaded"], false);
  EXPECT_EQ(c.result["applied"], false);
  EXPECT_EQ(c.result["config_saved"], true);
  EXPECT_EQ(c.result["status"], "saved_not_applied");
  EXPECT_EQ(c.result["message"], tx::kCreateNotApplied);
  EXPECT_EQ(c.result["test_skipped"], true);
  EXPECT_EQ(c.result["reload_skipped"], true);
  // The trailing semicolon and newline make this match the complete directive; a line such as
  // "listen 8080;" would not satisfy it.
  const std::string port80 = "    listen 80;\n";
  EXPECT_NE(readText(conf + "/tarv-site-a.test.conf").find(port80), std::string::npos) << "no port means 80";

  // An empty list does not clear the index but selects the three default names. That differs from
  // the single index.html of a new site, hence "changed" is true.
  Answer e = call("site.setIndex", {{"domain", "a.test"}, {"files", Json::array()}});
  ASSERT_TRUE(e.ok) << e.str();
  EXPECT_EQ(e.keys(), (Keys{"nginx_mode", "nginx_reason", "domain", "vhost_path", "changed", "applied", "test_passed",
                            "reloaded", "backup_path", "test_skipped", "reload_skipped", "index"}))
      << e.raw;
  EXPECT_EQ(e.result["changed"], true);
  // Edits differ from creates and deletes here: with both nginx steps skipped, those two report
  // "applied" as false.
  EXPECT_EQ(e.result["applied"], true) << "an edit that no step refused is applied";
  EXPECT_EQ(e.result["index"], Json::parse(R"(["index.html","index.htm","index.php"])"));

  Answer d = call("site.delete", {{"domain", "a.test"}});
  ASSERT_TRUE(d.ok) << d.str();
  EXPECT_EQ(d.keys(), (Keys{"nginx_mode", "nginx_reason", "domain", "vhost_path", "applied", "status", "message",
                            "deleted", "backup_path", "test_passed", "reloaded", "test_skipped", "reload_skipped"}))
      << d.raw;
  EXPECT_EQ(d.result["applied"], false);
  EXPECT_EQ(d.result["status"], "saved_not_applied");
  EXPECT_EQ(d.result["message"], tx::kDeleteNotApplied);
  EXPECT_EQ(d.result["deleted"], true);
  EXPECT_FALSE(pathExists(conf + "/tarv-site-a.test.conf"));
  // value() falls back to an empty string when the key is absent, so a missing backup path fails
  // this check instead of throwing. What follows ".bak." is left open.
  EXPECT_TRUE(d.result.value("backup_path", "").starts_with(state + "/backups/tarv-site-a.test.conf.bak."));
  EXPECT_EQ(fileMode(d.result.value("backup_path", "")), 0600);
}

TEST_F(SiteFailure, OnlyTheTestSwitchedOff) {
  // Overrides one command and leaves the reload as SetUp configured it, so the mode still reads
  // "host".
  sb.setEnv("TARV_NGINX_TEST_CMD", "off");
  ngx.set({});
  Answer c = call("site.create", {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}});
  ASSERT_TRUE(c.ok) << c.str();
  EXPECT_EQ(c.result["nginx_mode"], "host");
  EXPECT_EQ(c.result["nginx_reason"], std::string(tx::kReasonCmdOff) + "配置校验");
  EXPECT_EQ(c.result["test_passed"], false);
  EXPECT_EQ(c.result["test_skipped"], true);
  EXPECT_EQ(c.result["reloaded"], true);
  // The skip flag is left out of the answer when the step did run; it is not sent as false.
  EXPECT_EQ(c.result.contains("reload_skipped"), false);
  EXPECT_EQ(c.result["applied"], false) << "applied needs both the test and the reload";
  EXPECT_EQ(c.result["status"], "saved_not_applied");
  EXPECT_EQ(ngx.calls(), Keys{"-s reload"});
}

TEST_F(SiteFailure, RefusalsBeforeAnythingIsTouched) {
  makeSite("a.test");
  // A disabled copy with no manifest entry is enough to make an edit answer "disabled" instead of
  // "not found".
  writeText(sb.disabledPath("off.test"), "# disabled copy\n", 0600);
  writeText(sb.vhostPath("host.test"), "server { listen 9; }\n", 0644);  // not the plugin's
  // No case may change anything, so one snapshot holds for the whole table.
  const Tree before = storeTree(sb);
  const std::string root = sb.makeSiteRoot("n.test", {});
  Json seventeen = Json::array();
  // Seventeen entries but only two distinct names, so the limit must be applied to the list as
  // sent, before duplicates are dropped. Sixteen entries with repeats are accepted in
  // IndexListIsNormalised.
  for (int i = 0; i < 17; ++i) seventeen.push_back(i % 2 ? "a.html" : "b.html");
  // Roots longer than nginx takes: one byte over, and one that fills most of
  // a request frame (its site would not fit in an answer).
  const std::string overRoot = "/" + std::string(4095, 'r');
  // 8u << 20 is 8388608; less 4096 and plus the slash this makes 8384513 bytes, which leaves 4095
  // bytes below 8 MiB for the rest of the request.
  const std::string hugeRoot = "/" + std::string((8u << 20) - 4096, 'r');

  struct Case {
    std::string name, method;
    // Kept as text and not as Json, so that absent parameters can be told from an explicit null.
    std::string params;  // raw bytes; "" = absent
    std::string code, message;
    std::string hint = "-";  // "-": no detail
  };
  auto j = [](const Json& v) { return v.dump(); };
  // Several rows fix an order or a boundary. "port before root" has two bad values and must report
  // the port; 250 letters plus ".com" give 254 bytes. Index names are trimmed before they are
  // checked, so " .. " is reported as ".." and "   " as an empty name.
  const Case cases[] = {
      {"params not an object", "site.create", "[]", "E_INVALID", tx::kParamsNotObject},
      {"params absent", "site.create", "", "E_INVALID", tx::kDomainMissing},
      {"delete params absent", "site.delete", "null", "E_INVALID", tx::kDomainMissing},
      {"upper-case domain", "site.create", R"({"domain":"Example.com"})", "E_INVALID", tx::kDomainLower},
      {"single label", "site.create", R"({"domain":"localhost"})", "E_INVALID", tx::kDomainPattern},
      {"label starts with a hyphen", "site.create", R"({"domain":"-a.test"})", "E_INVALID", tx::kDomainPattern},
      {"254 bytes", "site.create", j({{"domain", std::string(250, 'a') + ".com"}}), "E_INVALID", tx::kDomainTooLong},
      {"default_server on create", "site.create", R"({"domain":"n.test","default_server":true})", "E_INVALID",
       tx::kDefaultServerParam},
      {"default_server on delete", "site.delete", R"({"domain":"a.test","default_server":true})", "E_INVALID",
       tx::kDefaultServerParam},
      {"port 70000", "site.create", j({{"domain", "n.test"}, {"port", 70000}}), "E_INVALID", tx::kPortRange},
      {"port -1", "site.create", j({{"domain", "n.test"}, {"port", -1}}), "E_INVALID", tx::kPortRange},
      {"port 65536", "site.create", j({{"domain", "n.test"}, {"port", 65536}}), "E_INVALID", tx::kPortRange},
      {"port before root", "site.create", j({{"domain", "n.test"}, {"port", 70000}, {"root", "var/www"}}), "E_INVALID",
       tx::kPortRange},
      {"relative root", "site.create", j({{"domain", "n.test"}, {"root", "var/www"}}), "E_INVALID",
       std::string(tx::kRootBad) + tx::kRootAbsolute},
      {"trailing slash", "site.create", j({{"domain", "n.test"}, {"root", "/var/www/"}}), "E_INVALID",
       std::string(tx::kRootBad) + tx::kRootRedundant},
      {"dot-dot", "site.create", j({{"domain", "n.test"}, {"root", "/var/www/../x"}}), "E_INVALID",
       std::string(tx::kRootBad) + tx::kRootRedundant},
      {"blank in root", "site.create", j({{"domain", "n.test"}, {"root", "/var/www/a b"}}), "E_INVALID",
       std::string(tx::kRootBad) + tx::kRootChars},
      {"root of 4096 bytes", "site.create", j({{"domain", "n.test"}, {"root", overRoot}}), "E_INVALID",
       std::string(tx::kRootBad) + tx::kRootTooLong},
      {"root of 8 MiB", "site.create", j({{"domain", "n.test"}, {"root", hugeRoot}}), "E_INVALID",
       std::string(tx::kRootBad) + tx::kRootTooLong},
      {"re-create with a root of 8 MiB", "site.create", j({{"domain", "a.test"}, {"root", hugeRoot}}), "E_INVALID",
       std::string(tx::kRootBad) + tx::kRootTooLong},
      {"clone to a root of 8 MiB", "site.clone",
       j({{"source_domain", "a.test"}, {"new_domain", "n.test"}, {"root", hugeRoot}}), "E_INVALID",
       std::string(tx::kRootBad) + tx::kRootTooLong},
      {"root naming default_server", "site.create", j({{"domain", "n.test"}, {"root", root + "/default_server"}}),
       "E_INTERNAL", tx::kDefaultServerRendered},
      {"unmanaged file in the way", "site.create", j({{"domain", "host.test"}}), "E_CONFLICT",
       tx::kUnmanagedInTheWay + sb.vhostPath("host.test"), tx::kUnmanagedHint},
      {"seventeen index files", "site.setIndex", j({{"domain", "a.test"}, {"files", seventeen}}), "E_INVALID",
       tx::kIndexTooMany},
      {"index with a blank", "site.setIndex", j({{"domain", "a.test"}, {"files", {"index.html", "a b"}}}), "E_INVALID",
       std::string(tx::kIndexBad) + "a b" + tx::kIndexBadTail},
      {"index of blanks", "site.setIndex", j({{"domain", "a.test"}, {"files", {"   "}}}), "E_INVALID",
       std::string(tx::kIndexBad) + tx::kIndexBadTail},
      {"index dot-dot", "site.setIndex", j({{"domain", "a.test"}, {"files", {" .. "}}}), "E_INVALID",
       std::string(tx::kIndexBad) + ".." + tx::kIndexBadTail},
      {"index naming default_server", "site.setIndex", j({{"domain", "a.test"}, {"files", {"default_server"}}}),
       "E_INTERNAL", tx::kDefaultServerRendered},
      {"edit of an unknown site", "site.setIndex", j({{"domain", "zz.test"}}), "E_NOTFOUND",
       std::string(tx::kSiteNotFound) + "zz.test"},
      {"edit of a disabled site", "site.setIndex", j({{"domain", "off.test"}}), "E_CONFLICT",
       std::string(tx::kSiteDisabled) + "off.test）"},
      {"setIndex domain missing", "site.setIndex", "{}", "E_INVALID", tx::kDomainMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate plugin process for each case, kept open so that the follow-up request below
    // reaches the same process that refused.
    auto p = startPlugin(sb);
    ASSERT_TRUE(p) << p.error().text;
    Answer a = (*p)->callRaw(c.method, c.params);
    ASSERT_FALSE(a.ok) << a.str();
    EXPECT_EQ(a.code, c.code);
    // Plain equality is enough here, because these messages contain no error text from the system.
    EXPECT_EQ(a.message, c.message);
    if (c.hint == "-")
      EXPECT_TRUE(a.detail.is_null()) << a.str();
    else
      EXPECT_EQ(a.detail, Json({{"hint", c.hint}}));
    EXPECT_EQ(diffTrees(before, storeTree(sb)), "");
    EXPECT_TRUE(ngx.calls().empty()) << "no nginx command for a refused request";
    // The plugin goes on answering.
    Answer next = (*p)->call("site.get", {{"domain", "a.test"}});
    EXPECT_TRUE(next.ok) << next.str();
    // Keeps the follow-up request out of the next case's check for an empty command log.
    ngx.clearCalls();
  }
  // A wrongly typed value is a decoding failure.
  Answer t = callOnce(sb, "site.create", {{"domain", "n.test"}, {"port", "80"}});
  EXPECT_EQ(t.code, "E_INVALID");
  // Only the beginning is compared; the rest of the message is left open.
  EXPECT_TRUE(t.message.starts_with(tx::kParamsDecode)) << t.message;
}

TEST_F(SiteFailure, NothingToDoRunsNoNginx) {
  makeSite("a.test");
  const Tree before = storeTree(sb);
  // A new site's index list is "index.html": setting it again changes nothing.
  Answer e = call("site.setIndex", {{"domain", "a.test"}, {"files", {" index.html ", "index.html"}}});
  ASSERT_TRUE(e.ok) << e.str();
  // There is no backup_path: with nothing to write, no backup is made.
  EXPECT_EQ(e.keys(), (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded",
                            "test_skipped", "reload_skipped", "index"}))
      << e.raw;
  EXPECT_EQ(e.result["changed"], false);
  // True although no command ran, because the requested state is already in place; the skip flags
  // tell this apart from a real test and reload.
  EXPECT_EQ(e.result["applied"], true);
  EXPECT_EQ(e.result["test_passed"], false);
  EXPECT_EQ(e.result["reloaded"], false);
  EXPECT_EQ(e.result["test_skipped"], true);
  EXPECT_EQ(e.result["reload_skipped"], true);
  EXPECT_EQ(e.result["index"], Json::parse(R"(["index.html"])"));

  // Deleting a site that does not exist succeeds, so a repeated delete does no harm; "deleted"
  // tells the caller that nothing was there.
  Answer d = call("site.delete", {{"domain", "never.test"}});
  ASSERT_TRUE(d.ok) << d.str();
  EXPECT_EQ(d.keys(), (Keys{"nginx_mode", "domain", "vhost_path", "applied", "status", "deleted", "test_passed",
                            "reloaded", "test_skipped", "reload_skipped"}))
      << d.raw;
  EXPECT_EQ(d.result["deleted"], false);
  EXPECT_EQ(d.result["applied"], true);
  EXPECT_EQ(d.result["status"], "applied");
  // The path is reported even though no such file exists.
  EXPECT_EQ(d.result["vhost_path"], sb.vhostPath("never.test"));

  EXPECT_TRUE(ngx.calls().empty()) << "nothing changed, so nothing was tested or reloaded";
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");
}

TEST_F(SiteFailure, IndexListIsNormalised) {
  makeSite("a.test");
  // Four entries become three: blanks are trimmed and the second index.php is dropped, while the
  // order of first appearance stays, since nginx tries index files in the order given. A leading
  // dot is allowed, unlike the bare "..".
  Answer e = call("site.setIndex",
                  {{"domain", "a.test"}, {"files", {"index.php", "  index.html  ", "index.php", ".htaccess"}}});
  ASSERT_TRUE(e.ok) << e.str();
  EXPECT_EQ(e.result["index"], Json::parse(R"(["index.php","index.html",".htaccess"])"));
  EXPECT_NE(readText(sb.vhostPath("a.test")).find("index index.php index.html .htaccess;"), std::string::npos);
  Json sixteen = Json::array();
  // i % 4 yields i0 to i3 four times over: sixteen entries, which is the most accepted, and four
  // names after duplicates are dropped.
  for (int i = 0; i < 16; ++i) sixteen.push_back("i" + std::to_string(i % 4) + ".html");
  Answer s = call("site.setIndex", {{"domain", "a.test"}, {"files", sixteen}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.result["index"], Json::parse(R"(["i0.html","i1.html","i2.html","i3.html"])"));
}

TEST_F(SiteFailure, ManifestTheStoreCannotAccountFor) {
  makeSite("a.test");
  // A manifest of another version refuses every change.
  const std::string good = readText(sb.manifestPath());
  writeText(sb.manifestPath(), R"({"version":2,"sites":{}})", 0600);
  Tree before = storeTree(sb);
  for (const auto& [m, p] :
       {std::pair{"site.create", Json{{"domain", "n.test"}}}, std::pair{"site.delete", Json{{"domain", "a.test"}}}}) {
    Answer a = call(m, p);
    EXPECT_EQ(a.code, "E_INTERNAL") << m;
    EXPECT_EQ(a.message, tx::kManifestVersion) << m;
    EXPECT_EQ(diffTrees(before, storeTree(sb)), "") << m;
  }
  // A manifest that exists but cannot be read is never taken for "no
  // manifest yet" (a create would then record one site and orphan the rest).
  std::filesystem::remove(sb.manifestPath());
  // Puts a non-empty directory where the manifest belongs, so the path exists but cannot be read
  // as a file, even by root, for whom permission bits would be no obstacle.
  makeDirs(sb.manifestPath() + "/in-the-way", 0700);
  before = storeTree(sb);
  // site.list is included because a read must refuse too; an empty list would hide the sites that
  // are there.
  for (const auto& [m, p] : {std::pair{"site.create", Json{{"domain", "n.test"}}},
                             std::pair{"site.delete", Json{{"domain", "a.test"}}}, std::pair{"site.list", Json{}}}) {
    Answer a = call(m, p);
    EXPECT_EQ(a.code, "E_INTERNAL") << m << ": " << a.str();
    EXPECT_EQ(diffTrees(before, storeTree(sb)), "") << m;
  }
  std::filesystem::remove_all(sb.manifestPath());
  // The last part needs a valid manifest that still records the old vhost path; otherwise the
  // request would fail on the manifest and not on the layout.
  writeText(sb.manifestPath(), good, 0600);

  // After conf.d moved, the store cannot account for the recorded path: a
  // delete (like every other request) refuses and touches nothing there.
  const std::string moved = sb.path("moved.d");
  makeDirs(moved);
  sb.setEnv("TARV_HOST_CONF_DIR", moved);
  // Taken again after the environment change, so that the comparison starts from the repaired
  // manifest and the new setting.
  before = storeTree(sb);
  Answer d = call("site.delete", {{"domain", "a.test"}});
  ASSERT_FALSE(d.ok);
  EXPECT_EQ(d.code, "E_CONFLICT");
  // The message names both paths, the recorded one and the one the present setting would give, so
  // the operator can see which directory moved.
  EXPECT_EQ(d.message, std::string(tx::kLayoutMismatch) + sb.vhostPath("a.test") + "（当前 " + moved +
                           "/tarv-site-a.test.conf），无法确认全部 vhost");
  EXPECT_EQ(d.hint(), tx::kFailClosedHint);
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");
  // The log was last cleared in makeSite, so this covers every refused request in the test, not
  // just the last.
  EXPECT_TRUE(ngx.calls().empty());
}

// A plugin without root on a root-owned conf.d: writes and removals there
// need root, and the answer says so.
TEST(SiteUnprivileged, RootOwnedConfDirNeedsRoot) {
  if (auto why = unprivilegedUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  // A plain TEST has no fixture, so the sandbox is made here, after the skip check, and the fake
  // nginx of SiteFailure is not set up.
  PluginSandbox sb("unpriv");
  // A site made by a plugin with root, readable by everyone.
  Answer made = callOnce(sb, "site.create", {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}});
  ASSERT_TRUE(made.ok) << made.str();
  ::chmod(sb.vhostPath("a.test").c_str(), 0644);
  ::chmod(sb.manifestPath().c_str(), 0644);
  // The state directory and its lock belong to the plugin's own user.
  ::chown((sb.manifestPath() + ".lock").c_str(), kNobody, kNobody);
  // Covers conf.d only. The state directory is writable for the plugin, and an edit may leave its
  // backup there, so the manifest is compared on its own.
  const Tree before = snapshotTree(sb.confDir());
  const std::string manifestBefore = readText(sb.manifestPath());

  struct Case {
    std::string name, method;
    Json params;
    std::string code, messageRe;
    std::string hint;  // "-": no detail
  };
  // The ".+" stands for the system's reason between the fixed text and the closing full-width
  // bracket.
  const std::string confRe =
      RE2::QuoteMeta(tx::kConfDirRootA + sb.confDir() + tx::kConfDirRootB) + ".+" + RE2::QuoteMeta("）");
  const Case cases[] = {
      {"create", "site.create", {{"domain", "n.test"}}, "E_NEED_ROOT", confRe, tx::kConfDirRootHint},
      {"delete", "site.delete", {{"domain", "a.test"}}, "E_NEED_ROOT", confRe, tx::kConfDirRootHint},
      // The backup lies in the state directory: the write into conf.d is refused.
      {"edit",
       "site.setIndex",
       {{"domain", "a.test"}, {"files", {"x.html"}}},
       "E_NEED_ROOT",
       confRe,
       tx::kConfDirRootHint},
  };
  // The requests run in turn on the same site, which works because each is refused before conf.d
  // or the manifest changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Plugin::start(unprivilegedSpawnOptions(sb));
    ASSERT_TRUE(p) << p.error().text;
    Answer a = (*p)->call(c.method, c.params);
    ASSERT_FALSE(a.ok) << a.str();
    EXPECT_EQ(a.code, c.code);
    EXPECT_TRUE(RE2::FullMatch(a.message, c.messageRe)) << a.message;
    if (c.hint == "-")
      EXPECT_TRUE(a.detail.is_null()) << a.str();
    else
      EXPECT_EQ(a.detail, Json({{"hint", c.hint}}));
    EXPECT_EQ(diffTrees(before, snapshotTree(sb.confDir())), "");
    // A refused write into conf.d must not leave the manifest updated, although the state
    // directory would allow it.
    EXPECT_EQ(readText(sb.manifestPath()), manifestBefore);
  }
}

// nginx_mode auto with nginx on the search path drives that nginx.
TEST_F(SiteFailure, AutoModeUsesTheNginxOnThePath) {
  // With explicit commands still set, the search path would not be what decides.
  for (auto v : {"TARV_NGINX_TEST_CMD", "TARV_NGINX_RELOAD_CMD", "TARV_NGINX_DUMP_CMD"}) sb.unsetEnv(v);
  sb.setEnv("TARV_NGINX_MODE", "auto");
  // Placed in front, so the fake is found before any nginx installed on the machine.
  sb.prependPath(sb.binDir());
  ngx.set({});
  Answer c = call("site.create", {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}});
  ASSERT_TRUE(c.ok) << c.str();
  // The answer gives the mode that was resolved, not the "auto" that was configured.
  EXPECT_EQ(c.result["nginx_mode"], "host");
  EXPECT_EQ(c.result["applied"], true);
  // The fake's log proves which binary ran; an "applied" of true could also come from another
  // nginx.
  EXPECT_EQ(ngx.calls(), (Keys{"-t", "-s reload"}));
}
