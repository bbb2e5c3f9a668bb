// A change killed at any of its steps: each verb that writes runs once to
// find how many file-changing steps it makes, then once per step with the
// plugin killing itself (SIGKILL) right before that step
// (TARV_TEST_KILL_AT_FILE_STEP). After every kill a new plugin answers one
// request, and then the manifest and conf.d agree, no temporary file and no
// record of the change is left, a private real nginx passes its test, and the
// site is exactly as it was before the change or exactly as after it.
//
// make test sweeps every verb of the table (each a test of its own), create,
// re-create and delete through the root-action channel, and a few kills of
// the recovery itself; TARV_KILL_SWEEP=all (make soak) sweeps every verb
// through the channel too, and kills the recovery of every kill point at
// each of its own steps.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "base/process.h"
#include "support/harness.h"
#include "support/mix.h"

using namespace tarv::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKillVar = "TARV_TEST_KILL_AT_FILE_STEP";
constexpr const char* kHeader = "# tarv-plugin-site managed vhost for ";

bool fullSweep() {
  const char* v = std::getenv("TARV_KILL_SWEEP");
  return v && std::string_view(v) == "all";
}

// The site as the sweep compares it: conf.d and the state directory (a
// copied root inside it included), without the lock and the backups, which
// stay whatever becomes of a change, and with a password file's hash left
// out (every write salts it anew).
Tree siteState(const PluginSandbox& sb) {
  Tree t = storeTree(sb);
  std::erase_if(t, [](const auto& e) { return e.first.starts_with("state/backups"); });
  for (auto& [k, v] : t)
    if (k.ends_with(".htpasswd")) v = v.substr(0, v.find(':') + 1);
  return t;
}

void copyDirs(const std::string& from, const std::string& to) {
  for (const char* d : {"conf.d", "state", "www"}) {
    fs::remove_all(to + "/" + d);
    if (fs::exists(from + "/" + d))
      fs::copy(from + "/" + d, to + "/" + d, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

// How a sweep reaches the plugin: its spawn options (local or through the
// channel) and the path the manifest records for a domain.
struct Mode {
  std::function<tarvsite::SpawnOptions()> spawn;
  std::function<std::string(const std::string&)> recorded;
  bool local = true;
};

// What is wrong after a kill and the request that followed it; "" when
// nothing is.
std::string problemsAfterKill(const PluginSandbox& sb, const Mode& mode, const PrivateNginx& ngx, const Tree& before,
                              const Tree& after) {
  std::string p;
  if (mode.local) p += inspectStore(sb).problems;
  const auto sites = sb.manifestSites();
  for (const auto& [d, path] : sites) {
    if (path != mode.recorded(d)) p += "entry " + d + " names " + path + "\n";
    if (!pathExists(sb.vhostPath(d)) && !pathExists(sb.disabledPath(d))) p += "entry " + d + " has no file\n";
  }
  for (const auto& name : listDir(sb.confDir())) {
    if (!name.starts_with("tarv-site-") || !name.ends_with(".conf")) continue;
    const std::string text = readText(sb.confDir() + "/" + name);
    if (!text.starts_with(kHeader)) continue;
    const std::string d =
        text.substr(std::string_view(kHeader).size(), text.find('\n') - std::string_view(kHeader).size());
    if (!sites.contains(d)) p += "vhost of " + d + " in conf.d but not in the manifest\n";
  }
  for (const auto& dir : {sb.confDir(), sb.stateDir()})
    for (const auto& [k, v] : snapshotTree(dir)) {
      const std::string name = fs::path(k).filename();
      if (name.starts_with(".tarv-") && name.ends_with(".tmp")) p += "temporary file left: " + k + "\n";
    }
  if (pathExists(sb.stateDir() + "/tarv-site-intent.json")) p += "the record of the change is left\n";
  auto argv = ngx.command();
  argv.push_back("-t");
  auto t = tarv::base::runProcess(argv);
  if (t.exitCode != 0) p += "nginx -t fails: " + t.output + "\n";
  const Tree now = siteState(sb);
  if (now != before && now != after)
    p += "neither as before nor as after; from before:\n" + diffTrees(before, now) + "from after:\n" +
         diffTrees(after, now);
  return p;
}

// Counts what the plugin's log says recovery did.
int countIn(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct SweepCounts {
  int points = 0;
  int undone = 0;
  int finished = 0;
};

// Called right after the kill before the given step, before the request
// that follows it, with the site as it was before and after the change.
using AfterKill = std::function<void(int step, const Tree& before, const Tree& after)>;

// Runs the request once to learn its "after", then kills it at each step.
SweepCounts sweep(PluginSandbox& sb, const Mode& mode, const PrivateNginx& ngx, const std::string& label,
                  const std::string& method, const Json& params,
                  const std::function<void(const PluginSandbox&)>& afterOnce = nullptr,
                  const AfterKill& afterKill = nullptr) {
  SweepCounts c;
  const std::string saved = sb.path("saved");
  fs::create_directories(saved);
  copyDirs(sb.dir(), saved);
  const Tree before = siteState(sb);
  Answer once = callOnce(mode.spawn(), method, params);
  EXPECT_TRUE(once.ok) << label << ": " << once.str();
  const Tree after = siteState(sb);
  EXPECT_NE(before, after) << label << " changes nothing";
  if (afterOnce) afterOnce(sb);
  const std::string logBefore = readFileOpt(sb.stderrPath()).value_or("");
  for (int n = 1; n < 400; ++n) {
    copyDirs(saved, sb.dir());
    sb.setEnv(kKillVar, std::to_string(n));
    Answer a = callOnce(mode.spawn(), method, params);
    sb.unsetEnv(kKillVar);
    if (a.transportOK) {
      EXPECT_TRUE(a.ok) << label << " with no kill left: " << a.str();
      c.points = n - 1;
      break;
    }
    if (afterKill) afterKill(n, before, after);
    Answer next = callOnce(mode.spawn(), "site.list", Json::object());
    EXPECT_TRUE(next.ok) << label << ", killed before step " << n << ": " << next.str();
    const std::string wrong = problemsAfterKill(sb, mode, ngx, before, after);
    EXPECT_EQ(wrong, "") << label << ", killed before step " << n;
    if (!wrong.empty()) break;
  }
  const std::string log = readFileOpt(sb.stderrPath()).value_or("").substr(logBefore.size());
  c.undone = countIn(log, "site 已撤销被中断的改动");
  c.finished = countIn(log, "site 已完成被中断的删除");
  copyDirs(saved, sb.dir());
  return c;
}

// One verb of the table: what it finds (setup, by the calls of a plugin
// that is not killed) and the request that is killed.
struct Case {
  std::string label;
  std::vector<std::pair<std::string, Json>> setup;
  std::string method;
  Json params;
  std::function<void(PluginSandbox&)> setupFiles;  // after the calls
  // Checks the site after the request ran once without a kill.
  std::function<void(const PluginSandbox&)> afterOnce = nullptr;
};

class KillSweep : public ::testing::Test {
 protected:
  PluginSandbox sb{"kill"};
  std::unique_ptr<PrivateNginx> ngx;
  MixPool pool;
  int port = 0, port2 = 0, tlsPort = 0;

  void SetUp() override {
    ngx = std::make_unique<PrivateNginx>(sb.path("nginx"), sb.confDir());
    ASSERT_TRUE(ngx->start()) << ngx->errorLog();
    pool.domains = {"a.test", "src.test"};
    pool.rootsDir = sb.stateDir() + "/roots";
    ASSERT_EQ(preparePool(sb, pool, true), "");
    port = freePort();
    port2 = freePort();
    tlsPort = freePort();
  }

  std::string root(const std::string& d) const { return pool.rootsDir + "/" + d; }

  // Resets conf.d and the state directory, then sets the case up.
  void setUp(const Case& c, const Mode& mode) {
    for (const auto& d : {sb.confDir(), sb.stateDir() + "/backups"})
      for (const auto& name : listDir(d)) fs::remove_all(d + "/" + name);
    for (const auto& name : listDir(sb.stateDir()))
      if (name != "roots") fs::remove_all(sb.stateDir() + "/" + name);
    fs::remove_all(root("copy.test"));
    for (const auto& [m, p] : c.setup) {
      Answer a = callOnce(mode.spawn(), m, p);
      ASSERT_TRUE(a.ok) << c.label << " setup " << m << ": " << a.str();
    }
    if (c.setupFiles) c.setupFiles(sb);
  }

  std::vector<Case> cases() const {
    const Json create{{"domain", "a.test"}, {"root", root("a.test")}, {"port", port}};
    const std::pair<std::string, Json> made{"site.create", create};
    const std::pair<std::string, Json> protectedSrc{
        "site.setPassword", {{"domain", "src.test"}, {"username", "admin"}, {"password", "secret-pw-1"}}};
    auto edit = [&](std::string label, std::string method, Json more) {
      Json p{{"domain", "a.test"}};
      p.update(more);
      return Case{std::move(label), {made}, std::move(method), p, nullptr};
    };
    std::vector<Case> out{
        {"create", {}, "site.create", create, nullptr},
        {"re-create", {made}, "site.create", {{"domain", "a.test"}, {"port", port2}}, nullptr},
        {"delete", {made}, "site.delete", {{"domain", "a.test"}}, nullptr},
        {"delete of a protected site",
         {made, {"site.setPassword", {{"domain", "a.test"}, {"username", "admin"}, {"password", "secret-pw-1"}}}},
         "site.delete",
         {{"domain", "a.test"}},
         nullptr},
        {"delete of a disabled site",
         {made, {"site.disable", {{"domain", "a.test"}}}},
         "site.delete",
         {{"domain", "a.test"}},
         nullptr},
        edit("setIndex", "site.setIndex", {{"files", {"a.html", "index.html"}}}),
        {"setIndex pruning old backups",
         {made},
         "site.setIndex",
         {{"domain", "a.test"}, {"files", {"a.html", "index.html"}}},
         [](PluginSandbox& s) {
           // As many older backups as are kept: the edit's own one makes one
           // too many, and the oldest goes once the edit succeeded.
           makeDirs(s.stateDir() + "/backups", 0700);
           for (int i = 0; i < 20; ++i)
             writeText(
                 s.stateDir() + fmt::format("/backups/tarv-site-a.test.conf.bak.20000101T0000{:02d}.000000000Z", i),
                 "# old\n");
         }},
        edit("bindSSL", "site.bindSSL",
             {{"cert_path", pool.certPath}, {"key_path", pool.keyPath}, {"tls_port", tlsPort}}),
        edit("setRewrite", "site.setRewrite", {{"template", "wordpress"}}),
        edit("rewrite.set", "site.rewrite.set", {{"text", "location = /old {\n    return 410;\n}"}}),
        edit("setProxy", "site.setProxy", {{"upstream", "http://127.0.0.1:19001"}}),
        edit("setRedirect", "site.setRedirect", {{"from_path", "/r0"}, {"to_url", "/to"}}),
        edit("setPHP", "site.setPHP", {{"php_version", "auto"}}),
        edit("setPassword", "site.setPassword", {{"username", "admin"}, {"password", "secret-pw-1"}}),
        {"clearPassword",
         {made, {"site.setPassword", {{"domain", "a.test"}, {"username", "admin"}, {"password", "secret-pw-1"}}}},
         "site.clearPassword",
         {{"domain", "a.test"}},
         nullptr},
        {"disable", {made}, "site.disable", {{"domain", "a.test"}}, nullptr},
        {"enable", {made, {"site.disable", {{"domain", "a.test"}}}}, "site.enable", {{"domain", "a.test"}}, nullptr},
        {"clone with copy_root and a password",
         {{"site.create", {{"domain", "src.test"}, {"root", root("src.test")}, {"port", port}}}, protectedSrc},
         "site.clone",
         {{"source_domain", "src.test"}, {"new_domain", "copy.test"}, {"root", root("copy.test")}, {"copy_root", true}},
         nullptr},
        {"migration",
         {made},
         "site.list",
         Json::object(),
         [](PluginSandbox& s) {
           // The vhost as an older version wrote it: without the fixed include line.
           std::string text = readText(s.vhostPath("a.test"));
           const std::string_view line = "    include /etc/nginx/conf.d/tarv-waf-*.inc;\n";
           text.erase(text.find(line), line.size());
           replaceText(s.vhostPath("a.test"), text);
         }},
    };
    auto pruning =
        std::find_if(out.begin(), out.end(), [](const Case& c) { return c.label.starts_with("setIndex pruning"); });
    pruning->afterOnce = [](const PluginSandbox& s) {
      const auto names = listDir(s.stateDir() + "/backups");
      EXPECT_EQ(names.size(), 20u) << "the edit's backup and the newest 19 older ones are kept";
      EXPECT_EQ(std::count(names.begin(), names.end(), "tarv-site-a.test.conf.bak.20000101T000000.000000000Z"), 0);
    };
    return out;
  }

  Mode localMode() {
    return Mode{[this] { return sb.spawnOptions(); }, [this](const std::string& d) { return sb.vhostPath(d); }, true};
  }
};

// Each verb of the table is a test of its own, so that they run side by side.
class KillSweepOf : public KillSweep, public ::testing::WithParamInterface<std::string> {};

TEST_P(KillSweepOf, EveryStepIsUndoneOrFinished) {
  const std::vector<Case> all = cases();
  const auto c = std::find_if(all.begin(), all.end(), [](const Case& k) { return k.label == GetParam(); });
  ASSERT_NE(c, all.end()) << GetParam();
  sb.setEnv(ngx->pluginEnv());
  const Mode mode = localMode();
  setUp(*c, mode);
  if (HasFatalFailure()) return;
  const SweepCounts n = sweep(sb, mode, *ngx, c->label, c->method, c->params, c->afterOnce);
  EXPECT_GT(n.points, 0) << c->label;
  std::cout << fmt::format("{}: {} kill points ({} undone, {} finished)\n", c->label, n.points, n.undone, n.finished);
}

// Every case of KillSweep::cases() by its label.
INSTANTIATE_TEST_SUITE_P(Verbs, KillSweepOf,
                         ::testing::Values("create", "re-create", "delete", "delete of a protected site",
                                           "delete of a disabled site", "setIndex", "setIndex pruning old backups",
                                           "bindSSL", "setRewrite", "rewrite.set", "setProxy", "setRedirect", "setPHP",
                                           "setPassword", "clearPassword", "disable", "enable",
                                           "clone with copy_root and a password", "migration"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string name = p.param;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Through the root-action channel: create, re-create and delete (with
// TARV_KILL_SWEEP=all every verb but those that write a password file, which
// the plugin writes into conf.d itself and the channel's conf.d refuses).
TEST_F(KillSweep, ThroughTheRootActionChannel) {
  if (auto why = channelUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto ra = RootAction::start(sb, {.dir = sb.confDir(), .nginx = ngx->commandLine()});
  ASSERT_TRUE(ra) << ra.error().text;
  sb.setEnv((*ra)->pluginEnv());
  sb.setEnv("TARV_NGINX_MODE", "host");
  const Mode mode{[this] { return channelSpawnOptions(sb); },
                  [this](const std::string& d) { return channelVhostPath(sb, d); }, false};
  std::string report;
  for (const Case& c : cases()) {
    if (!fullSweep() && c.label != "create" && c.label != "delete" && c.label != "re-create") continue;
    const bool writesPassword =
        c.label.find("assword") != std::string::npos || c.label.find("protected") != std::string::npos;
    if (writesPassword) continue;
    setUp(c, mode);
    if (HasFatalFailure()) return;
    const SweepCounts n = sweep(sb, mode, *ngx, c.label, c.method, c.params);
    EXPECT_GT(n.points, 0) << c.label;
    report +=
        fmt::format("  {:<12} {:>3} kill points ({} undone, {} finished)\n", c.label, n.points, n.undone, n.finished);
  }
  std::cout << "kill points per verb through the channel:\n" << report;
}

// The request that recovers an interrupted change, killed at each of its
// own steps in turn, leaves a change that the next request recovers: a
// protected site's delete (undone while its vhost is there, finished once it
// is gone) and a clone with its copied root and password file, each killed
// at every step (every sixteenth in make test: an undo and a finished delete
// among them), and each recovery at every step of its own.
TEST_F(KillSweep, RecoveryKilledAtEveryStepIsRecoveredAgain) {
  sb.setEnv(ngx->pluginEnv());
  const Mode mode = localMode();
  const std::string killed = sb.path("killed");
  fs::create_directories(killed);
  for (const std::string label : {"delete of a protected site", "clone with copy_root and a password"}) {
    const std::vector<Case> all = cases();
    const auto c = std::find_if(all.begin(), all.end(), [&](const Case& k) { return k.label == label; });
    ASSERT_NE(c, all.end()) << label;
    setUp(*c, mode);
    if (HasFatalFailure()) return;
    int recoveries = 0, recoveryPoints = 0;
    const AfterKill killRecovery = [&](int step, const Tree& before, const Tree& after) {
      if (!fullSweep() && step % 16 != 0) return;
      if (!pathExists(sb.stateDir() + "/tarv-site-intent.json")) return;  // nothing to recover
      ++recoveries;
      copyDirs(sb.dir(), killed);
      for (int m = 1; m < 200; ++m) {
        copyDirs(killed, sb.dir());
        sb.setEnv(kKillVar, std::to_string(m));
        Answer r = callOnce(mode.spawn(), "site.list", Json::object());
        sb.unsetEnv(kKillVar);
        if (r.transportOK) {
          EXPECT_TRUE(r.ok) << label << ", killed before step " << step << ", recovered: " << r.str();
          EXPECT_GT(m, 1) << label << ", killed before step " << step << ": its recovery changes no file";
          recoveryPoints += m - 1;
          break;
        }
        Answer next = callOnce(mode.spawn(), "site.list", Json::object());
        EXPECT_TRUE(next.ok) << label << ", killed before step " << step << " and its recovery before step " << m
                             << ": " << next.str();
        const std::string wrong = problemsAfterKill(sb, mode, *ngx, before, after);
        EXPECT_EQ(wrong, "") << label << ", killed before step " << step << " and its recovery before step " << m;
        if (!wrong.empty()) break;
      }
      copyDirs(killed, sb.dir());
    };
    const SweepCounts n = sweep(sb, mode, *ngx, label, c->method, c->params, nullptr, killRecovery);
    EXPECT_GT(recoveries, 0) << label;
    std::cout << fmt::format("{}: {} kill points, {} of their recoveries killed at {} points in all\n", label, n.points,
                             recoveries, recoveryPoints);
  }
}

// Two plugins start at once after a kill: one recovers, the other waits on
// the lock and answers from the recovered state.
TEST_F(KillSweep, TwoProcessesAfterAKillRecoverOnce) {
  // nginx's test takes a while here, so that the second process arrives
  // while the first recovers.
  FakeCommand slow(sb.binDir() + "/nginx-slow");
  FakeRule test = nginxTest(0);
  test.sleepMs = 500;
  slow.set({test});
  sb.setEnv(fakeNginxEnv(slow));
  ASSERT_TRUE(callOnce(sb, "site.create", {{"domain", "a.test"}, {"root", root("a.test")}, {"port", port}}).ok);
  const Tree before = siteState(sb);
  // Killed once the new index list is written, before the test.
  int step = 0;
  for (int n = 1; n < 100 && step == 0; ++n) {
    sb.setEnv(kKillVar, std::to_string(n));
    Answer a = callOnce(sb, "site.setIndex", {{"domain", "a.test"}, {"files", {"z.html"}}});
    sb.unsetEnv(kKillVar);
    ASSERT_FALSE(a.transportOK) << "the edit ended before any kill point that leaves its vhost written";
    if (readText(sb.vhostPath("a.test")).find("z.html") != std::string::npos) step = n;
  }
  ASSERT_GT(step, 0);
  ASSERT_TRUE(pathExists(sb.stateDir() + "/tarv-site-intent.json"));
  const std::size_t logStart = readFileOpt(sb.stderrPath()).value_or("").size();

  Answer got[2];
  std::thread t0([&] { got[0] = callOnce(sb, "site.get", {{"domain", "a.test"}}); });
  std::thread t1([&] { got[1] = callOnce(sb, "site.get", {{"domain", "a.test"}}); });
  t0.join();
  t1.join();
  for (const Answer& a : got) {
    ASSERT_TRUE(a.ok) << a.str();
    EXPECT_EQ(a.result["index"], Json({"index.html"})) << a.str();
  }
  EXPECT_EQ(siteState(sb), before);
  const std::string log = readFileOpt(sb.stderrPath()).value_or("").substr(logStart);
  EXPECT_EQ(countIn(log, "site 已撤销被中断的改动"), 1) << log;
}

// A change killed once nginx runs it, before its record went, is undone by
// the next request, and nginx serves the undone site the moment that request
// answers: the recovery's reload is confirmed as any other.
TEST_F(KillSweep, AChangeKilledAfterItsReloadIsServedUndone) {
  sb.setEnv(ngx->pluginEnv());
  const std::string siteRoot = sb.makeSiteRoot("a.test", {{"index.html", "a\n"}, {"b.html", "b\n"}});
  ASSERT_TRUE(callOnce(sb, "site.create", {{"domain", "a.test"}, {"root", siteRoot}, {"port", port}}).ok);
  auto served = [&] {
    auto r = httpGet(port, "a.test", "/");
    return r ? std::to_string(r->status) + " " + r->body : "no answer: " + r.error().text;
  };
  ASSERT_EQ(served(), "200 a\n");
  const Tree before = siteState(sb);
  int step = 0;
  for (int n = 1; n < 100 && step == 0; ++n) {
    sb.setEnv(kKillVar, std::to_string(n));
    Answer a = callOnce(sb, "site.setIndex", {{"domain", "a.test"}, {"files", {"b.html"}}});
    sb.unsetEnv(kKillVar);
    ASSERT_FALSE(a.transportOK) << "the edit ended before a kill point after its reload: " << a.str();
    if (served() == "200 b\n") step = n;
  }
  ASSERT_GT(step, 0);
  ASSERT_TRUE(pathExists(sb.stateDir() + "/tarv-site-intent.json"));

  Answer next = callOnce(sb, "site.list", Json::object());
  ASSERT_TRUE(next.ok) << next.str();
  EXPECT_EQ(served(), "200 a\n") << "killed before step " << step;
  EXPECT_EQ(siteState(sb), before);
}

// A vhost of the plugin's own that the manifest does not name (left by a
// create killed before changes were recorded) is taken over by the next
// create of its domain, with a backup, and the answer says so.
TEST_F(KillSweep, CreateTakesOverAnOwnVhostTheManifestLacks) {
  sb.setEnv(ngx->pluginEnv());
  ASSERT_TRUE(callOnce(sb, "site.create", {{"domain", "a.test"}, {"root", root("a.test")}, {"port", port}}).ok);
  const std::string orphan = readText(sb.vhostPath("a.test"));
  writeText(sb.manifestPath(), R"({"version":1,"sites":{}})");
  writeText(sb.vhostPath("b.test"), "server {\n    listen 1;\n}\n");  // not the plugin's: still refused

  Answer c = callOnce(sb, "site.create", {{"domain", "a.test"}, {"root", root("a.test")}, {"port", port2}});
  ASSERT_TRUE(c.ok) << c.str();
  EXPECT_EQ(c.result["created"], true);
  ASSERT_TRUE(c.result.contains("backup_path")) << c.str();
  EXPECT_EQ(readText(c.result["backup_path"].get<std::string>()), orphan);
  EXPECT_NE(c.result.value("hint", "").find("已接管"), std::string::npos) << c.str();
  EXPECT_EQ(sb.manifestSites().count("a.test"), 1u);
  EXPECT_NE(readText(sb.vhostPath("a.test")).find(std::to_string(port2)), std::string::npos);

  Answer b = callOnce(sb, "site.create", {{"domain", "b.test"}, {"root", root("a.test")}});
  EXPECT_EQ(b.code, "E_CONFLICT") << b.str();
}

}  // namespace
