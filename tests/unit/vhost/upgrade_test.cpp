// The v2 re-render migration against real files and a generated fake nginx
// whose dump is the concatenation of the conf.d files (what nginx -T shows of
// them), so the coverage check sees exactly what was written.
#include "vhost/upgrade.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_command.h"
#include "support/store_sandbox.h"
#include "vhost/model.h"
#include "vhost/parse.h"
#include "vhost/render.h"
#include "vhost/siteinfo.h"
#include "vhost/store.h"

namespace tarv::vhost {
namespace {

namespace fs = std::filesystem;
using tarv::testsupport::readText;

// Every file of a directory: name -> content.
// Every file of a directory with its content; the manifest's lock file, made
// on first use and never removed, and what the runner learns of nginx's
// durations ("nginx-test-time.json" and the like) are left out.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Subdirectories such as backups are skipped as well, so comparing two trees of the state
    // directory says nothing about the backups in it.
    if (!e.is_regular_file() || e.path().extension() == ".lock") continue;
    if (name.starts_with("nginx-") && name.ends_with("-time.json")) continue;
    out[name] = readText(e.path().string());
  }
  return out;
}

// The current rendering of a plain site.
std::string current(const std::string& domain, int port = 80) {
  // "Current" means that rendering the parsed file gives the same bytes again. Built through
  // renderVHost, this text follows changes of the format.
  SiteState m = newSiteState();
  m.domain = domain;
  m.root = "/srv/www/" + domain;
  m.port = port;
  m.index = {"index.html"};
  return renderVHost(m);
}

// An earlier rendering of the same site: no include line in its server block.
std::string oldFormat(const std::string& domain) {
  std::string s = current(domain);
  const std::string line = "    include /etc/nginx/conf.d/tarv-waf-*.inc;\n";
  // The line must match the renderer's output exactly, indentation included. If it does not,
  // find() returns npos and erase() throws std::out_of_range, so the helper cannot quietly return
  // a current file.
  s.erase(s.find(line), line.size());
  return s;
}

using tarv::testsupport::writeText;

// Adds to the store sandbox a fake nginx, steered by small files in bin_, and a file that catches
// the upgrade's log. Tests lay out the manifest and vhosts first and then open a store, because
// opening it is what runs the migration.
class Upgrade : public tarv::testsupport::StoreSandbox {
 protected:
  Upgrade() : StoreSandbox("tarv-upgrade") {}
  void SetUp() override {
    StoreSandbox::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be checked
    // here before the directories are used.
    if (HasFatalFailure()) return;
    const std::string fake = bin_ + "/nginx";
    testsupport::writeSteeredFakeNginx(fake, bin_, conf_);
    // One script stands behind test, dump and reload. The calls it records differ by argument:
    // "-t", "-T" and "-s reload".
    env_.nginxTestCmd = env_.nginxReloadCmd = env_.nginxDumpCmd = fake;
    logPath_ = dir_ + "/log";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    // The log descriptor is set for the whole process, not per store.
    setUpgradeLogFd(logFd_);
  }
  void TearDown() override {
    // Detached before the close, so a later upgrade cannot log to a descriptor number that is
    // closed or already belongs to another file.
    setUpgradeLogFd(-1);
    if (logFd_ >= 0) ::close(logFd_);
    StoreSandbox::TearDown();
  }

  settings::PluginSettings settingsFor(const std::string& mode) const {
    settings::PluginSettings s;
    s.nginxMode = mode;
    s.hostConfDir = conf_;
    return s;
  }
  // Live vhosts lie in conf_, disabled copies in state_. Both paths are spelled out here, since
  // the files must exist before there is a store to ask.
  std::string vhost(const std::string& d) const { return conf_ + "/tarv-site-" + d + ".conf"; }
  std::string disabledCopy(const std::string& d) const { return state_ + "/tarv-site-" + d + ".conf.disabled"; }
  void manifest(const std::vector<std::string>& domains) const {
    nlohmann::json sites = nlohmann::json::object();
    // A disabled site is recorded with its live path as well; which of its two files exists
    // decides its state. The manifest is replaced whole, without taking its lock.
    for (const auto& d : domains) sites[d] = vhost(d);
    writeText(state_ + "/tarv-site-manifest.json", nlohmann::json{{"version", 1}, {"sites", sites}}.dump());
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    // One line for each nginx run, in order. The tests rely on a missing file reading as empty:
    // some unlink it and then expect no calls.
    std::istringstream in(readText(bin_ + "/calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void nginxFails(const std::string& op, int rc, const std::string& out) const {
    // The files stay in force for later runs until they are overwritten or unlinked. An rc of 0
    // makes the operation succeed again.
    writeText(bin_ + "/" + op + ".rc", std::to_string(rc));
    writeText(bin_ + "/" + op + ".out", out);
  }
  std::string log() const { return readText(logPath_); }
  // Error::detail is JSON text; anything else throws here and fails the test.
  static nlohmann::json detail(const Error& e) { return nlohmann::json::parse(e.detail); }

  std::string logPath_;
  int logFd_ = -1;
};

TEST_F(Upgrade, NoManifestAndEmptyManifestDoNothing) {
  // The first round has no manifest file, the second one without sites. Both must give an
  // untouched result.
  for (bool write : {false, true}) {
    if (write) manifest({});
    VHostStore s = tarv::testsupport::openStore(env_, settingsFor("host"));
    EXPECT_FALSE(s.upgrade.err);
    EXPECT_EQ(s.upgrade.result, V2UpgradeResult{});
    EXPECT_TRUE(calls().empty());
  }
  EXPECT_EQ(log(), "");
}

TEST_F(Upgrade, AllCurrentReadsAndComparesOnly) {
  manifest({"a.example.com", "b.example.com"});
  writeText(vhost("a.example.com"), current("a.example.com"));
  // The other port shows that a file is compared with the rendering of its own settings, not with
  // a fixed text.
  writeText(vhost("b.example.com"), current("b.example.com", 8080));
  const auto before = tree(conf_);
  VHostStore s = tarv::testsupport::openStore(env_, settingsFor("host"));
  ASSERT_FALSE(s.upgrade.err) << s.upgrade.err->message;
  const V2UpgradeResult& r = s.upgrade.result;
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(r.alreadyCurrent, 2);
  EXPECT_EQ(r.rewritten, 0);
  EXPECT_EQ(r.serverBlocks, 2);
  // verified is true without any nginx run, because nothing was written; testPassed stays false,
  // because no test took place.
  EXPECT_TRUE(r.verified);
  EXPECT_FALSE(r.testPassed);
  EXPECT_EQ(r.note, "全部 vhost 已是 nginx.vhost.v2 形态，无需重渲染");
  EXPECT_EQ(tree(conf_), before);
  EXPECT_TRUE(calls().empty()) << "no nginx command when everything is current";
  EXPECT_EQ(log(), "") << "the debug record stays below the fixed info threshold";
}

TEST_F(Upgrade, OneOldFileIsRewrittenAndProvenOnce) {
  manifest({"a.example.com", "b.example.com", "c.example.com"});
  writeText(vhost("a.example.com"), current("a.example.com"));
  writeText(vhost("b.example.com"), oldFormat("b.example.com"));
  writeText(vhost("c.example.com"), current("c.example.com"));
  const auto before = tree(conf_);
  VHostStore s = tarv::testsupport::openStore(env_, settingsFor("host"));
  ASSERT_FALSE(s.upgrade.err) << s.upgrade.err->message;
  const V2UpgradeResult& r = s.upgrade.result;
  // Three sites: one rewritten and two current, with one server block each. toJSON leaves out the
  // note here.
  EXPECT_EQ(r.toJSON().dump(),
            R"({"total":3,"rewritten":1,"already_current":2,"disabled":0,"server_blocks":3,"test_passed":true,)"
            R"("reloaded":true,"reverted":false,"config_valid":true,"verified":true})");
  auto after = tree(conf_);
  EXPECT_EQ(after["tarv-site-b.example.com.conf"], current("b.example.com"));
  // Puts the old bytes back into the copy of the tree, so one comparison proves that the other
  // files are unchanged and none was added.
  after["tarv-site-b.example.com.conf"] = before.at("tarv-site-b.example.com.conf");
  EXPECT_EQ(after, before) << "only the old file is written";
  // The order is test, then dump for the coverage check, then reload: nginx gets the new files
  // only after both checks.
  EXPECT_EQ(calls(), (std::vector<std::string>{"-t", "-T", "-s reload"}));
  const std::string l = log();
  EXPECT_NE(l.find("level=INFO"), std::string::npos) << l;
  EXPECT_NE(l.find("site vhost 已按 nginx.vhost.v2 重渲染"), std::string::npos) << l;
  EXPECT_NE(l.find("rewritten=1 already_current=2 disabled=0 server_blocks=3 test_passed=true reloaded=true "
                   "verified=true"),
            std::string::npos)
      << l;

  // The next store finds everything current.
  ::unlink((bin_ + "/calls").c_str());
  // With the call record gone, an empty list shows that this second store ran no nginx command at
  // all.
  VHostStore again = tarv::testsupport::openStore(env_, settingsFor("host"));
  EXPECT_EQ(again.upgrade.result.rewritten, 0);
  EXPECT_TRUE(calls().empty());
}

// A managed file edited by hand is rendered whole again, so the hand edit
// goes: its old bytes are kept as a backup first and a warning names both.
// A run that is rolled back leaves no backup (the old bytes are in place).
TEST_F(Upgrade, RewrittenFilesAreBackedUpAndNamedInAWarning) {
  manifest({"a.example.com", "off.example.com"});
  std::string edited = current("a.example.com");
  // "server {\n" has 9 characters, so the line lands just inside the block. The header line is
  // untouched and the file still counts as managed.
  edited.insert(edited.find("server {\n") + 9, "    client_max_body_size 64m;\n");
  writeText(vhost("a.example.com"), edited);
  const std::string offEdited = oldFormat("off.example.com");
  writeText(disabledCopy("off.example.com"), offEdited);
  const std::string backups = state_ + "/backups";

  // The first run fails at nginx -t after both files were written, so it has to restore them and
  // drop its backups.
  nginxFails("test", 1, "refused");
  VHostStore failed = tarv::testsupport::openStore(env_, settingsFor("host"));
  ASSERT_TRUE(failed.upgrade.err);
  EXPECT_EQ(readText(vhost("a.example.com")), edited);
  // Either is fine after a rollback: no backup directory, or an empty one.
  EXPECT_TRUE(!fs::exists(backups) || fs::is_empty(backups));
  EXPECT_EQ(log().find("level=WARN"), std::string::npos) << log();

  // Lets the test command succeed again, so the second run goes through on the same files.
  nginxFails("test", 0, "");
  VHostStore s = tarv::testsupport::openStore(env_, settingsFor("host"));
  ASSERT_FALSE(s.upgrade.err) << s.upgrade.err->message;
  EXPECT_EQ(s.upgrade.result.rewritten, 2);
  EXPECT_EQ(readText(vhost("a.example.com")), current("a.example.com"));
  std::map<std::string, std::string> kept;  // backup path -> content
  for (const auto& e : fs::directory_iterator(backups)) kept[e.path().string()] = readText(e.path().string());
  ASSERT_EQ(kept.size(), 2u);
  const std::string l = log();
  for (const auto& [path, body] : kept) {
    // The file name tells the two backups apart; the one that is not the live vhost's must hold
    // the disabled copy.
    const bool live = fs::path(path).filename().string().starts_with("tarv-site-a.example.com.conf.bak.");
    EXPECT_EQ(body, live ? edited : offEdited) << path;
    const std::string named = live ? vhost("a.example.com") : disabledCopy("off.example.com");
    EXPECT_NE(l.find("level=WARN msg=\"site vhost 已整体重渲染，原内容（可能含手工改动）已备份\" path=" + named +
                     " backup=" + path),
              std::string::npos)
        << l;
  }
  struct stat st {};
  ASSERT_EQ(::stat(backups.c_str(), &st), 0);
  // The backup directory is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Upgrade, DisabledCopyIsRerenderedInPlaceAndNotCounted) {
  manifest({"a.example.com", "off.example.com"});
  writeText(vhost("a.example.com"), current("a.example.com"));
  writeText(disabledCopy("off.example.com"), oldFormat("off.example.com"));
  VHostStore s = tarv::testsupport::openStore(env_, settingsFor("host"));
  ASSERT_FALSE(s.upgrade.err) << s.upgrade.err->message;
  // The site counts as disabled and as rewritten: the first says where its file lies, the second
  // what was done to it.
  EXPECT_EQ(s.upgrade.result.disabled, 1);
  EXPECT_EQ(s.upgrade.result.rewritten, 1);
  // nginx does not load the copy in the state directory. Counting its block would demand two
  // includes from a dump that can show just one.
  EXPECT_EQ(s.upgrade.result.serverBlocks, 1) << "the disabled site's block is not counted";
  EXPECT_TRUE(s.upgrade.result.verified);
  EXPECT_EQ(readText(disabledCopy("off.example.com")), current("off.example.com"));
  EXPECT_FALSE(fs::exists(vhost("off.example.com"))) << "the disabled site stays disabled";
}

TEST_F(Upgrade, ModeOffRewritesWithoutVerifying) {
  manifest({"a.example.com"});
  writeText(vhost("a.example.com"), oldFormat("a.example.com"));
  // The mode is off, so the file is rewritten although nothing can check the result.
  VHostStore s = tarv::testsupport::openStore(env_, settingsFor("off"));
  ASSERT_FALSE(s.upgrade.err) << s.upgrade.err->message;
  const V2UpgradeResult& r = s.upgrade.result;
  EXPECT_EQ(r.rewritten, 1);
  EXPECT_FALSE(r.testPassed);
  EXPECT_FALSE(r.verified);
  // False here means "not tested", not "tested and bad"; the note says so.
  EXPECT_FALSE(r.configValid);
  EXPECT_EQ(r.note, "nginx 校验/重载被显式跳过（mode=off 或无可用 nginx）：配置已重渲染但未验证");
  EXPECT_EQ(readText(vhost("a.example.com")), current("a.example.com"));
  EXPECT_TRUE(calls().empty());
}

// Failures after writing restore every written file and close the store.
TEST_F(Upgrade, FailuresAfterWritingRestoreEverything) {
  struct Case {
    std::string name;
    std::string failOp;  // "test", "reload" or "" (dump without coverage)
    int rc;
    std::string output;
    std::string code;
    std::string messagePrefix;
    bool reloadedAfter;  // the rollback reloads when the re-test passes
  };
  // The two test failures differ by output: a permission error becomes E_NEED_ROOT, another
  // message E_INVALID. In the coverage case each nginx command succeeds, but the dump has one real
  // include, the commented one not counting, against two live server blocks.
  const std::vector<Case> cases = {
      {"test fails", "test", 1, "emerg: bad directive", "E_INVALID", "升级后 nginx 配置校验失败：", false},
      {"test denied", "test", 1, "open() \"/run/nginx.pid\" failed (13: Permission denied)", "E_NEED_ROOT",
       "nginx 配置校验失败：", false},
      {"reload fails", "reload", 1, "signal process failed", "E_UPSTREAM", "升级后 nginx 重载失败：", false},
      {"coverage too low", "", 0, "", "E_CONFLICT",
       "升级后 nginx -T 覆盖度不足：固定 include 出现 1 次，已管理 server 块 2 个", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the steering files and the call record of the case before
    // must go.
    for (const char* f : {"test.rc", "test.out", "reload.rc", "reload.out", "dump.out", "calls"})
      ::unlink((bin_ + "/" + f).c_str());
    // One old live file, one current, one old disabled copy: two files to write and two live
    // server blocks.
    manifest({"a.example.com", "b.example.com", "c.example.com"});
    writeText(vhost("a.example.com"), oldFormat("a.example.com"));
    writeText(vhost("b.example.com"), current("b.example.com"));
    writeText(disabledCopy("c.example.com"), oldFormat("c.example.com"));
    const auto before = tree(conf_);
    const auto beforeState = tree(state_);
    if (!c.failOp.empty())
      nginxFails(c.failOp, c.rc, c.output);
    else
      writeText(
          bin_ + "/dump.out",
          "server {\n    include /etc/nginx/conf.d/tarv-waf-*.inc;\n}\n# include /etc/nginx/conf.d/tarv-waf-*.inc;\n");

    VHostStore s = tarv::testsupport::openStore(env_, settingsFor("host"));
    ASSERT_TRUE(s.upgrade.err);
    const Error& e = *s.upgrade.err;
    EXPECT_EQ(e.code, c.code);
    EXPECT_TRUE(e.message.starts_with(c.messagePrefix)) << e.message;
    EXPECT_EQ(tree(conf_), before) << "every written file is restored";
    // The disabled copy in the state directory is restored too, not just conf.d.
    EXPECT_EQ(tree(state_), beforeState);
    const auto d = detail(e);
    EXPECT_EQ(d["hint"], "升级到 nginx.vhost.v2 失败，已回退到 v1 类目与旧内容；P1 暂不生效，P0 CC 与既有站点行为不变");
    const auto& m = d["migration"];
    // Counts a and c, which were written before the failure. The number stays after the rollback;
    // reverted tells that they are back.
    EXPECT_EQ(m["rewritten"], 2) << "the number of files that had been written";
    EXPECT_EQ(m["reverted"], true);
    EXPECT_EQ(m["verified"], false);
    if (c.failOp == "test") {
      // The re-test after the restore fails too (the fake keeps failing): no reload, and the message says so.
      EXPECT_EQ(m["config_valid"], false);
      EXPECT_TRUE(e.message.ends_with("；回退后 nginx -t 未通过，已保持旧配置且不 reload")) << e.message;
      // The second "-t" checks the restored files. No "-s reload" follows, so the running nginx
      // keeps the configuration it has.
      EXPECT_EQ(calls(), (std::vector<std::string>{"-t", "-t"}));
    } else {
      EXPECT_EQ(m["config_valid"], true);
      // In the reload case the fake refuses the second reload too, so reloaded is false although
      // the restored files are valid.
      EXPECT_EQ(m["reloaded"], c.reloadedAfter);
    }
    EXPECT_NE(log().find("site vhost 升级到 nginx.vhost.v2 失败，业务入口已 fail-closed"), std::string::npos);
  }
}

TEST_F(Upgrade, RefusalsBeforeWritingLeaveFilesAndCloseTheStore) {
  struct Case {
    std::string name;
    // Runs after the directory is emptied and the first site written, so each case describes only
    // what is wrong with the second site.
    std::function<void()> setup;
    std::string code;
    std::string message;
    bool reverted;
  };
  const std::string a = "a.example.com", b = "b.example.com";
  // A directory at the vhost path makes the read fail with "Is a directory" even for root, which
  // missing permission bits would not. That case is a read error, E_INTERNAL, and not a conflict.
  const std::vector<Case> cases = {
      {"hand-edited header",
       [&] {
         std::string t = current(b);
         t.replace(0, t.find('\n'), "# edited by hand");
         writeText(vhost(b), t);
       },
       "E_CONFLICT", "无法确认 vhost 由本插件生成，拒绝自动重渲染：" + vhost(b), true},
      {"header of another domain", [&] { writeText(vhost(b), current("other.example.com")); }, "E_CONFLICT",
       "无法确认 vhost 由本插件生成，拒绝自动重渲染：" + vhost(b), true},
      {"no file at all", [&] {}, "E_CONFLICT", "清单登记的站点既没有启用中的 vhost、也没有停用备份：" + b, true},
      {"recorded path moved",
       [&] {
         writeText(vhost(b), current(b));
         writeText(state_ + "/tarv-site-manifest.json",
                   nlohmann::json{{"version", 1}, {"sites", {{a, vhost(a)}, {b, "/old/tarv-site-b.example.com.conf"}}}}
                       .dump());
       },
       "E_CONFLICT",
       "站点清单路径与当前布局不一致：/old/tarv-site-b.example.com.conf（当前 " + vhost(b) + "），无法确认全部 vhost",
       true},
      {"unreadable file", [&] { fs::create_directories(vhost(b)); }, "E_INTERNAL",
       "读取 vhost 失败（b.example.com）: read " + vhost(b) + ": Is a directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // conf_ starts empty in each case, or a file left for b would change the next one.
    std::error_code ec;
    fs::remove_all(conf_, ec);
    fs::create_directories(conf_);
    ::unlink((bin_ + "/calls").c_str());
    manifest({a, b});
    // The first site needs a rewrite and comes first, so an unchanged tree shows that all sites
    // are examined before any is written.
    writeText(vhost(a), oldFormat(a));  // would be rewritten, but nothing is written on a refusal
    c.setup();
    const auto before = tree(conf_);
    VHostStore s = tarv::testsupport::openStore(env_, settingsFor("host"));
    ASSERT_TRUE(s.upgrade.err);
    EXPECT_EQ(s.upgrade.err->code, c.code);
    EXPECT_EQ(s.upgrade.err->message, c.message);
    // True for a conflict, which is decided with nothing written; false when a file could not be
    // read.
    EXPECT_EQ(s.upgrade.result.reverted, c.reverted);
    if (c.code == "E_CONFLICT") {
      const auto d = detail(*s.upgrade.err);
      EXPECT_EQ(d["hint"], "无法确认全部已管理 vhost；为避免半升级，已拒绝重渲染（未写盘）");
      EXPECT_EQ(d["migration"]["reverted"], true);
    }
    EXPECT_EQ(tree(conf_), before);
    EXPECT_TRUE(calls().empty());

    // Fail-closed: the gated operations answer with the migration's error.
    auto m = s.loadManifest();
    // The store object exists and looks usable, so each operation has to check the stored error
    // itself.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, c.message);
    auto l = listSites(s);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message, c.message);
    // The callback returns nullopt, which means success. An error here therefore comes from the
    // gate and not from the callback.
    auto locked = s.withManifestLock([] { return std::optional<Error>(); });
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->message, c.message);
    // The text is a valid current vhost; the write is refused because the store is closed.
    EXPECT_FALSE(s.writeVHost(a, current(a)));
  }
}

// Another process deletes a site while this store is built: its file is gone
// but its manifest write is still to come. The run waits for the manifest
// lock and finds the store consistent there; a site still without files
// under the lock is refused.
TEST_F(Upgrade, ConcurrentDeleteIsNotMistakenForAMissingSite) {
  // The manifest names gone.example.com but it has no file, which is the state in the middle of a
  // delete.
  manifest({"a.example.com", "gone.example.com"});
  writeText(vhost("a.example.com"), current("a.example.com"));
  const std::string lockPath = state_ + "/tarv-site-manifest.json.lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Taken on a descriptor of the test's own before the thread starts, so the store cannot get the
  // lock first.
  ASSERT_TRUE(lockExclusive(fd));  // the deleting process holds the lock
  std::optional<Error> err;
  V2UpgradeResult result;
  std::thread building([&] {
    VHostStore s = tarv::testsupport::openStore(env_, settingsFor("host"));
    err = s.upgrade.err;
    result = s.upgrade.result;
  });
  // Gives the thread time to read the old manifest and block on the lock. If it is slower than
  // that, it simply sees the new manifest, and the expectations still hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  manifest({"a.example.com"});  // the delete's manifest write
  ASSERT_TRUE(unlockFile(fd));
  // err and result are written by the thread, so they may be read only after the join.
  building.join();
  ::close(fd);
  EXPECT_FALSE(err) << err->message;
  // Just the remaining site counts, so the manifest was read again under the lock.
  EXPECT_EQ(result.total, 1);
  EXPECT_EQ(result.alreadyCurrent, 1);

  // Without a transaction in flight the refusal stands.
  manifest({"a.example.com", "gone.example.com"});
  // The lock is free this time and the manifest still names the site, so waiting cannot clear up
  // the gap.
  VHostStore s = tarv::testsupport::openStore(env_, settingsFor("host"));
  ASSERT_TRUE(s.upgrade.err);
  EXPECT_EQ(s.upgrade.err->message, "清单登记的站点既没有启用中的 vhost、也没有停用备份：gone.example.com");
}

TEST_F(Upgrade, FixingTheFileReopensTheStore) {
  manifest({"a.example.com"});
  // The file lacks the managed header, so the upgrade refuses to touch it.
  writeText(vhost("a.example.com"), "server { listen 80; }\n");
  EXPECT_TRUE(tarv::testsupport::openStore(env_, settingsFor("off")).upgrade.err);
  // A second store meets the same error: a failed run is not remembered as done.
  EXPECT_TRUE(tarv::testsupport::openStore(env_, settingsFor("off")).upgrade.err)
      << "the error returns until the cause is removed";
  writeText(vhost("a.example.com"), current("a.example.com"));
  // A new store is opened after the repair; the result belongs to the store that ran the upgrade.
  VHostStore s = tarv::testsupport::openStore(env_, settingsFor("off"));
  EXPECT_FALSE(s.upgrade.err);
  EXPECT_TRUE(s.loadManifest());
}

TEST_F(Upgrade, ManifestUnreadableIsLoggedAndLeftToTheOperations) {
  writeText(state_ + "/tarv-site-manifest.json", "{not json");
  VHostStore s = tarv::testsupport::openStore(env_, settingsFor("host"));
  // A broken manifest does not set upgrade.err. The operations then report their own, more exact
  // error, as loadManifest does below.
  EXPECT_FALSE(s.upgrade.err);
  const std::string l = log();
  EXPECT_NE(l.find("level=WARN"), std::string::npos) << l;
  EXPECT_NE(l.find("site vhost v2 升级因清单不可读而跳过；由具体业务方法报错"), std::string::npos) << l;
  EXPECT_NE(l.find("err=\"E_INTERNAL: 站点清单损坏"), std::string::npos) << l;
  auto m = s.loadManifest();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message.starts_with("站点清单损坏")) << m.error().message;
}

TEST_F(Upgrade, RunnerThatCannotBeBuiltWritesNothing) {
  manifest({"a.example.com"});
  writeText(vhost("a.example.com"), oldFormat("a.example.com"));
  // A command with arguments is not accepted as the test command, so building the runner fails.
  env_.nginxTestCmd = "nginx -t -q";
  VHostStore s = tarv::testsupport::openStore(env_, settingsFor("host"));
  ASSERT_TRUE(s.upgrade.err);
  EXPECT_EQ(s.upgrade.err->code, "E_INTERNAL");
  // Nothing was written, and reverted is true in that sense: the old files are in place.
  EXPECT_TRUE(s.upgrade.result.reverted);
  EXPECT_EQ(s.upgrade.result.note, "命令层构造失败，未写盘，旧配置保持不变");
  EXPECT_EQ(readText(vhost("a.example.com")), oldFormat("a.example.com"));
}

// The channel: live files go through "vhost-write", restores through
// "vhost-write-v1". A host that refuses the v1 action leaves the rollback
// incomplete, and the message names the path and the channel.
TEST_F(Upgrade, RestoreThroughARefusingHostIsReportedIncomplete) {
  // Opened before the manifest exists, so its own upgrade finds nothing. The test can then put in
  // fake channel functions and start the migration by hand.
  VHostStore s = tarv::testsupport::openStore(env_, settingsFor("host"));  // no manifest yet: nothing to do
  ASSERT_FALSE(s.upgrade.err);
  manifest({"a.example.com", "b.example.com"});
  writeText(vhost("a.example.com"), oldFormat("a.example.com"));
  writeText(vhost("b.example.com"), oldFormat("b.example.com"));
  // Both files are written before nginx -t runs, so its failure forces a restore of both.
  nginxFails("test", 1, "emerg: broken");
  std::vector<std::string> channelCalls;
  s.writer = [&](std::string_view d, std::string_view content) -> Status {
    channelCalls.push_back("vhost-write " + std::string(d));
    return atomicWriteAndForget(vhost(std::string(d)), content);
  };
  s.legacyWriter = [&](std::string_view d, std::string_view) -> Status {
    channelCalls.push_back("vhost-write-v1 " + std::string(d));
    // The refusal stands for a host that knows the write action but not the one for old content.
    return pluginapi::fail(Fault::fromRefusal({"E_INVALID", "未声明的 root 动作：vhost-write-v1", ""}));
  };
  s.deleter = [](std::string_view) -> Status { return {}; };
  // Reads the manifest without the lock; no other process uses this sandbox.
  auto m = s.loadManifestUnlocked();
  ASSERT_TRUE(m);
  // The upgrade gets a pointer into this object, so it has to outlive the call.
  const auto runner = nginx::buildRunner(env_, settingsFor("host"));
  ASSERT_TRUE(runner) << runner.error().text;
  V2UpgradeOutcome out = runV2UpgradeFromManifest(s, *m, &runner->runner);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->code, "E_INVALID");
  // Restores run in reverse order, b before a. The refusal for b does not stop the attempt for a.
  EXPECT_EQ(channelCalls, (std::vector<std::string>{"vhost-write a.example.com", "vhost-write b.example.com",
                                                    "vhost-write-v1 b.example.com", "vhost-write-v1 a.example.com"}));
  const std::string& msg = out.err->message;
  const std::string marker = "；回退未完成：";
  ASSERT_NE(msg.find(marker), std::string::npos) << msg;
  const std::string tail = msg.substr(msg.find(marker) + marker.size());
  // Each file that was not restored is named with its own reason, in the order of the attempts.
  EXPECT_EQ(tail, vhost("b.example.com") + ": E_INVALID: 未声明的 root 动作：vhost-write-v1; " +
                      vhost("a.example.com") + ": E_INVALID: 未声明的 root 动作：vhost-write-v1");
  const auto d = detail(*out.err);
  EXPECT_EQ(d["hint"], "回退不完整，插件已 fail-closed；请检查内核受控写通道（vhost-write-v1）后重试");
  EXPECT_EQ(d["migration"]["reverted"], false);
  // Both new files are still on disk, so here rewritten is also the number of files that differ
  // from the old state.
  EXPECT_EQ(d["migration"]["rewritten"], 2);
}

TEST_F(Upgrade, WriteFailureRollsBackTheFilesWrittenBefore) {
  // As in the test above, the store is opened while there is no manifest, so the writers can be
  // replaced before the run.
  VHostStore s = tarv::testsupport::openStore(env_, settingsFor("host"));
  manifest({"a.example.com", "b.example.com"});
  writeText(vhost("a.example.com"), oldFormat("a.example.com"));
  writeText(vhost("b.example.com"), oldFormat("b.example.com"));
  s.writer = [&](std::string_view d, std::string_view content) -> Status {
    // The first site is written and the second fails, so exactly one file has to be rolled back.
    if (d == "b.example.com") return pluginapi::fail("no space left on device");
    return atomicWriteAndForget(vhost(std::string(d)), content);
  };
  s.legacyWriter = [&](std::string_view d, std::string_view content) -> Status {
    return atomicWriteAndForget(vhost(std::string(d)), content);
  };
  auto m = s.loadManifestUnlocked();
  ASSERT_TRUE(m);
  const auto runner = nginx::buildRunner(env_, settingsFor("host"));
  ASSERT_TRUE(runner) << runner.error().text;
  V2UpgradeOutcome out = runV2UpgradeFromManifest(s, *m, &runner->runner);
  ASSERT_TRUE(out.err);
  // A plain message without a refusal code is reported as E_INTERNAL.
  EXPECT_EQ(out.err->code, "E_INTERNAL");
  EXPECT_EQ(out.err->message, "写入 vhost 失败（" + vhost("b.example.com") + "）: no space left on device");
  EXPECT_EQ(readText(vhost("a.example.com")), oldFormat("a.example.com"));
  // The file whose write failed is not counted.
  EXPECT_EQ(out.result.rewritten, 1);
  EXPECT_TRUE(out.result.reverted);
  EXPECT_TRUE(out.result.configValid) << "the re-test after the restore passed";
  EXPECT_TRUE(out.result.reloaded) << "a live file was restored, so nginx reloads the old state";
}

TEST(UpgradeContent, ManagedHeaderAndCounts) {
  struct Case {
    std::string content;
    bool managed;
    int blocks;
  };
  const std::string h = "# tarv-plugin-site managed vhost for a.com";
  // The header must be the whole first line apart from surrounding blanks, and at least one server
  // block must follow. In the long case "  server {  " and the last "server {" count; "server{",
  // the commented one and "server {}" do not, which gives 2.
  const std::vector<Case> cases = {
      {h + "\nserver {\n}\n", true, 1},
      {"  " + h + " \t\nserver {\n}\n", true, 1},
      {h + "\n", false, 0},
      {h + "x\nserver {\n}\n", false, 1},
      {"# tarv-plugin-site managed vhost for b.com\nserver {\n}\n", false, 1},
      {"\n" + h + "\nserver {\n}\n", false, 1},
      {h + "\n  server {  \nserver{\n# server {\nserver {}\nserver {", true, 2},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isManagedVHostContent("a.com", c.content), c.managed) << c.content;
    EXPECT_EQ(countServerBlocks(c.content), c.blocks) << c.content;
  }
  const std::string line = "include /etc/nginx/conf.d/tarv-waf-*.inc;";
  // Four lines: the indented one and the last count, the commented one and the one holding the
  // directive twice do not, so the result is 2.
  EXPECT_EQ(countDirectiveLines("  " + line + "\n#" + line + "\n" + line + " " + line + "\n" + line, line), 2)
      << "commented copies and two on one line do not count";
}

TEST_F(Upgrade, RewriteWaitsForADeleteInAnotherProcess) {
  // Another process holds the manifest lock while it deletes b, whose file is
  // in the old format. The rewrite is decided under the lock, after that
  // delete: b's file must not come back as a file no manifest names.
  manifest({"a.example.com", "b.example.com"});
  // This site is already current, so b is the sole reason for a rewrite when the run first looks.
  writeText(vhost("a.example.com"), current("a.example.com"));
  writeText(vhost("b.example.com"), oldFormat("b.example.com"));
  const std::string lockPath = state_ + "/tarv-site-manifest.json.lock";
  // The pipe tells the parent when the child holds the lock; without it the store might take the
  // lock first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    // Exit code 2 reports a lock that was not obtained; the parent checks for 0 below.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    ::usleep(300 * 1000);  // the parent is now waiting for the lock
    // The same order as a real delete: the entry goes first, then the file, both under the lock.
    // The child leaves through _exit, so it does not run the fixture's cleanup on the shared
    // directories.
    manifest({"a.example.com"});
    ::unlink(vhost("b.example.com").c_str());
    ::flock(fd, LOCK_UN);
    ::_exit(0);
  }
  char c;
  // Blocks until the child has written its byte, which it does after taking the lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  // Opening the store runs the upgrade, which has to wait here until the child unlocks.
  VHostStore s = tarv::testsupport::openStore(env_, settingsFor("host"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(s.upgrade.err) << s.upgrade.err->message;
  EXPECT_FALSE(fs::exists(vhost("b.example.com"))) << "the deleted site's file was written back";
  // Just a is left, so the decision used the manifest as it was after the delete.
  EXPECT_EQ(s.upgrade.result.total, 1);
  // With b gone, nothing is old any more: no write and no nginx command.
  EXPECT_EQ(s.upgrade.result.rewritten, 0);
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace tarv::vhost
