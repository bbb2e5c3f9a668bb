// Crash safety: the plugin is killed with SIGKILL at random moments while it
// creates, edits and deletes sites; after every kill the store must be
// whole and the next request must work.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "support/harness.h"
#include "support/mix.h"

using namespace tarv::e2e;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> kDomains{"k0.test", "k1.test", "k2.test", "k3.test", "k4.test"};

// The store's promises (inspectStore); this test never disables a site, so
// every entry also has its live vhost.
StoreFindings inspect(const PluginSandbox& sb) {
  StoreFindings f = inspectStore(sb);
  for (const auto& [d, path] : sb.manifestSites())
    if (!pathExists(sb.vhostPath(d))) f.problems += "entry " + d + " names a missing vhost " + path + "\n";
  return f;
}

// A vhost no entry names is what a kill between a vhost's rename and the
// manifest write leaves; the next request undoes the interrupted change, so
// none is left after it. Gives how many there were.
int orphansUndone(const PluginSandbox& sb, const StoreFindings& f) {
  if (f.orphans.empty()) return 0;
  Answer a = callOnce(sb, "site.list", Json::object());
  EXPECT_TRUE(a.ok) << a.str();
  const StoreFindings after = inspectStore(sb);
  EXPECT_TRUE(after.orphans.empty()) << "orphaned vhost left after the next request: " << after.orphans.front();
  return static_cast<int>(f.orphans.size());
}

// Sets a file's (or a link's own) times to secondsAgo in the past.
void makeOld(const std::string& path, int secondsAgo) {
  const std::time_t t = std::time(nullptr) - secondsAgo;
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Makes every temporary file in conf.d and the state directory older than a
// sweep waits for, and gives how many there are.
int ageTemporaryFiles(const PluginSandbox& sb) {
  int n = 0;
  for (const auto& dir : {sb.confDir(), sb.stateDir()})
    for (const auto& name : listDir(dir))
      if (name.starts_with(".") && name.ends_with(".tmp")) {
        makeOld(dir + "/" + name, 11 * 60);
        ++n;
      }
  return n;
}

std::string paramsFor(std::mt19937_64& rng, const PluginSandbox& sb, const std::string& op, const std::string& d) {
  if (op == "site.create") {
    Json p{{"domain", d}, {"port", 8000 + static_cast<int>(rng() % 1000)}};
    if (rng() % 2) p["root"] = sb.wwwDir() + "/" + d;
    return p.dump();
  }
  if (op == "site.setIndex") {
    static const std::vector<std::string> kNames{"index.html", "a.html", "b.htm", "c.php"};
    Json files = Json::array();
    for (const auto& n : kNames)
      if (rng() % 2) files.push_back(n);
    return Json{{"domain", d}, {"files", files}}.dump();
  }
  return Json{{"domain", d}}.dump();
}

}  // namespace

TEST(SiteCrash, SigkillAtRandomMomentsLeavesAWholeStore) {
  std::uint64_t seed = 20250102;
  if (const char* s = std::getenv("TARV_E2E_SEED"); s && *s) seed = std::strtoull(s, nullptr, 10);
  std::cout << "crash test seed " << seed << " (set TARV_E2E_SEED to repeat another)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  PluginSandbox sb("crash");
  for (const auto& d : kDomains) sb.makeSiteRoot(d, {{"index.html", d}});
  FakeCommand pass(sb.binDir() + "/nginx-pass");
  FakeCommand failTest(sb.binDir() + "/nginx-fail-test");
  failTest.set({nginxTest(1, "refused")});
  FakeCommand failReload(sb.binDir() + "/nginx-fail-reload");
  failReload.set({nginxReload(1, "refused")});
  // nginx off, passing, failing its test (undo paths), failing its reload.
  const FakeCommand* modes[] = {nullptr, &pass, &failTest, &failReload};
  auto useMode = [&](const FakeCommand* f) {
    if (!f) {
      sb.setEnv("TARV_NGINX_MODE", "off");
      for (auto v : {"TARV_NGINX_TEST_CMD", "TARV_NGINX_RELOAD_CMD", "TARV_NGINX_DUMP_CMD"}) sb.unsetEnv(v);
    } else {
      sb.setEnv(fakeNginxEnv(*f));
    }
  };
  const std::string ops[] = {"site.create", "site.setIndex", "site.delete"};

  // How long each kind of request takes here, from sending it to its answer:
  // the kills of that kind are spread over that time (and a little past it).
  std::map<std::pair<int, std::string>, std::chrono::microseconds> window;
  for (int m = 0; m < 4; ++m) {
    useMode(modes[m]);
    auto p = startPlugin(sb);
    ASSERT_TRUE(p) << p.error().text;
    for (int round = 0; round < 3; ++round) {
      for (const auto& op : ops) {
        auto t0 = Clock::now();
        Answer a = (*p)->callRaw(op, paramsFor(rng, sb, op, "k0.test"));
        ASSERT_TRUE(a.transportOK) << a.str();
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
        auto& w = window[{m, op}];
        w = round == 0 ? took : std::min(w, took);  // the quickest of three: no warm-up
      }
    }
  }
  for (auto& [k, w] : window) {
    // A failing test or reload stops a request early when the site was gone
    // during calibration; give it at least the passing request's time.
    w = std::max(w, window[{1, k.second}]) * 12 / 10;
    std::cout << fmt::format("mode {} {}: kills within {}us\n", k.first, k.second, w.count());
  }

  const int kIterations = 240;
  int kills = 0, killedBeforeAnswer = 0, orphansCleared = 0, maxTemp = 0;
  const auto started = Clock::now();
  for (int i = 0; i < kIterations; ++i) {
    const int mode = static_cast<int>(rng() % 4);
    useMode(modes[mode]);
    auto p = startPlugin(sb);
    ASSERT_TRUE(p) << "iteration " << i << ": " << p.error().text;

    // The request after a kill works.
    Answer probe = (*p)->call("site.delete", {{"domain", "probe.test"}});
    ASSERT_TRUE(probe.ok) << "iteration " << i << ": " << probe.str();
    ASSERT_EQ(probe.result["deleted"], false);

    const std::string& op = ops[rng() % 3];
    const std::string d = kDomains[rng() % kDomains.size()];
    tarv::pluginapi::Request req;
    req.id = fmt::format("crash-{}", i);
    req.reqId = "r-crash";
    req.method = op;
    req.params = paramsFor(rng, sb, op, d);
    const auto delay = std::chrono::microseconds(rng() % static_cast<std::uint64_t>(window[{mode, op}].count() + 1));
    ASSERT_TRUE((*p)->link().write(tarv::pluginapi::Envelope{req}));
    std::this_thread::sleep_for(delay);
    ::kill((*p)->pid(), SIGKILL);
    ++kills;
    // Whether the answer had been written before the kill.
    auto answer = (*p)->link().read(Millis(200));
    if (!answer) ++killedBeforeAnswer;
    (*p)->link().kill();  // reaps it

    StoreFindings f = inspect(sb);
    ASSERT_EQ(f.problems, "") << "iteration " << i << " after a kill " << delay.count() << "us into " << op << " "
                              << req.params;
    maxTemp = std::max(maxTemp, f.tempFiles);
    orphansCleared += orphansUndone(sb, f);
  }
  const auto secs = std::chrono::duration<double>(Clock::now() - started).count();
  std::cout << fmt::format(
      "{} kills in {:.1f}s, {} before the answer was written; {} orphaned vhosts undone; at most {} temporary "
      "files left\n",
      kills, secs, killedBeforeAnswer, orphansCleared, maxTemp);
  EXPECT_GE(kills, 200);
  EXPECT_GE(killedBeforeAnswer, kills / 6) << "too few kills landed inside a request";

  // Every site still works: create, edit and delete each once more.
  useMode(&pass);
  auto p = startPlugin(sb);
  ASSERT_TRUE(p) << p.error().text;
  for (const auto& d : kDomains) {
    Answer c = (*p)->call("site.create", {{"domain", d}, {"root", sb.wwwDir() + "/" + d}});
    ASSERT_TRUE(c.ok) << d << ": " << c.str();
    Answer e = (*p)->call("site.setIndex", {{"domain", d}, {"files", {"z.html"}}});
    ASSERT_TRUE(e.ok) << d << ": " << e.str();
    Answer del = (*p)->call("site.delete", {{"domain", d}});
    ASSERT_TRUE(del.ok) << d << ": " << del.str();
    EXPECT_EQ(del.result["deleted"], true);
  }
  EXPECT_TRUE(sb.manifestSites().empty());
  EXPECT_EQ(inspect(sb).problems, "");
}

// Every changing verb (create, delete, each edit verb, enable, disable,
// clone with and without copy_root, config.set) on twenty sites, each
// request killed at a random moment while nginx passes, refuses its test or
// fails its reload.
TEST(SiteCrash, EveryChangingVerbKilledAtRandomMomentsOnTwentySites) {
  const std::uint64_t seed = testSeed(20261230);
  std::cout << "crash loop seed " << seed << " (set TARV_E2E_SEED to repeat another)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  PluginSandbox sb("crashall");
  MixPool pool;
  for (int i = 0; i < 20; ++i) pool.domains.push_back(fmt::format("c{}.test", i));
  pool.rootsDir = sb.stateDir() + "/roots";
  pool.ports = {8081, 8082};
  pool.tlsPorts = {8443, 9443};
  pool.confDir = sb.confDir();
  pool.configModes = {"host", "off"};
  ASSERT_EQ(preparePool(sb, pool, true), "");
  sb.setEnv("TARV_NGINX_MODE", "host");

  FakeCommand pass(sb.binDir() + "/nginx-pass");
  FakeCommand failTest(sb.binDir() + "/nginx-fail-test");
  failTest.set({nginxTest(1, "refused")});
  FakeCommand failReload(sb.binDir() + "/nginx-fail-reload");
  failReload.set({nginxReload(1, "refused")});
  const FakeCommand* modes[] = {&pass, &pass, &failTest, &failReload};
  const auto& methods = changingMethods();

  // Half the sites exist at the start.
  sb.setEnv(fakeNginxEnv(pass));
  {
    auto p = startPlugin(sb);
    ASSERT_TRUE(p) << p.error().text;
    for (int i = 0; i < 10; ++i) {
      Answer a = (*p)->call("site.create", makeRequest(rng, pool, "site.create", 0).params);
      ASSERT_TRUE(a.transportOK) << a.str();
    }
    // How long each verb takes here: kills of a verb are spread over the
    // slowest of six of its requests (and a little past it).
    std::map<std::string, std::chrono::microseconds> window;
    for (int round = 0; round < 6; ++round) {
      for (const auto& m : methods) {
        MixRequest r = makeRequest(rng, pool, m, 1000 + round);
        auto t0 = Clock::now();
        Answer a = (*p)->call(r.method, r.params);
        ASSERT_TRUE(a.transportOK) << a.str();
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
        window[m] = std::max(window[m], took * 13 / 10);
      }
    }
    // A verb that only met refusals here still gets the time of an edit.
    const auto floor = window["site.setIndex"];
    for (auto& [m, w] : window) w = std::max(w, floor);
    for (const auto& [m, w] : window) std::cout << fmt::format("{}: kills within {}us\n", m, w.count());
    // Every kill below lands inside one of these windows.
    const int kKills = 500;
    int killedBeforeAnswer = 0, orphansCleared = 0, maxTemp = 0;
    std::map<std::string, int> perVerb;
    p->reset();
    const auto started = Clock::now();
    for (int i = 0; i < kKills; ++i) {
      sb.setEnv(fakeNginxEnv(*modes[rng() % 4]));
      auto q = startPlugin(sb);
      ASSERT_TRUE(q) << "kill " << i << ": " << q.error().text;
      // The request after a kill answers, and its listing reads every site.
      Answer probe = (*q)->call("site.list", Json::object());
      ASSERT_TRUE(probe.ok) << "kill " << i << ": " << probe.str();

      MixRequest r = randomRequest(rng, pool, methods, i);
      tarv::pluginapi::Request req;
      req.id = fmt::format("crash-{}", i);
      req.reqId = "r-crash";
      req.method = r.method;
      req.params = r.params.dump();
      const auto delay = std::chrono::microseconds(rng() % static_cast<std::uint64_t>(window[r.method].count() + 1));
      ASSERT_TRUE((*q)->link().write(tarv::pluginapi::Envelope{req}));
      std::this_thread::sleep_for(delay);
      ::kill((*q)->pid(), SIGKILL);
      ++perVerb[r.method];
      if (!(*q)->link().read(Millis(200))) ++killedBeforeAnswer;
      (*q)->link().kill();  // reaps it

      StoreFindings f = inspectStore(sb);
      ASSERT_EQ(f.problems, "") << "kill " << i << " " << delay.count() << "us into " << r.method << " " << req.params;
      maxTemp = std::max(maxTemp, f.tempFiles);
      orphansCleared += orphansUndone(sb, f);
    }
    const auto secs = std::chrono::duration<double>(Clock::now() - started).count();
    std::cout << fmt::format(
        "seed {}: {} kills in {:.1f}s, {} before the answer was written; {} orphaned vhosts undone; at most {} "
        "temporary files left\n",
        seed, kKills, secs, killedBeforeAnswer, orphansCleared, maxTemp);
    for (const auto& m : methods) {
      EXPECT_GT(perVerb[m], 0) << m << " was never killed";
    }
    // The windows are measured once; a machine that gets busier meanwhile
    // answers later, so a tenth is what is asked for here.
    EXPECT_GE(killedBeforeAnswer, kKills / 10) << "too few kills landed inside a request";
  }

  // The temporary files the kills left go with the next change once they are
  // old enough.
  const int strays = ageTemporaryFiles(sb);
  std::cout << fmt::format("{} temporary files aged for the sweep\n", strays);

  // Every site still works afterwards: create or enable, edit, delete.
  sb.setEnv(fakeNginxEnv(pass));
  auto p = startPlugin(sb);
  ASSERT_TRUE(p) << p.error().text;
  ASSERT_TRUE((*p)->call("config.set", {{"values", {{"nginx_mode", "host"}}}}).ok);
  for (const auto& d : pool.domains) {
    Answer c = (*p)->call("site.create", {{"domain", d}, {"root", pool.rootsDir + "/" + d}});
    if (c.code == "E_CONFLICT") c = (*p)->call("site.enable", {{"domain", d}});
    ASSERT_TRUE(c.ok) << d << ": " << c.str();
    Answer e = (*p)->call("site.setIndex", {{"domain", d}, {"files", {"z.html"}}});
    ASSERT_TRUE(e.ok) << d << ": " << e.str();
    Answer del = (*p)->call("site.delete", {{"domain", d}});
    ASSERT_TRUE(del.ok) << d << ": " << del.str();
    EXPECT_EQ(del.result["deleted"], true);
  }
  const StoreFindings after = inspectStore(sb);
  EXPECT_EQ(after.problems, "");
  EXPECT_EQ(after.tempFiles, 0);
}

// What a write killed before its rename leaves: its temporary file. A change
// of a site removes the old ones in conf.d and the state directory; a fresh
// one (a write in flight elsewhere), a link with such a name (and what it
// names) and any other name stay; a request that only reads removes nothing.
TEST(SiteCrash, OldTemporaryFilesGoWithTheNextChange) {
  PluginSandbox sb("strays");
  FakeCommand pass(sb.binDir() + "/nginx-pass");
  sb.setEnv(fakeNginxEnv(pass));
  sb.makeSiteRoot("s.test", {{"index.html", "s"}});
  {
    Answer c = callOnce(sb, "site.create", {{"domain", "s.test"}, {"root", sb.wwwDir() + "/s.test"}});
    ASSERT_TRUE(c.ok) << c.str();
  }
  const int old = 11 * 60;
  const std::string target = sb.path("target");
  writeText(target, "the target");
  makeOld(target, old);
  std::vector<std::string> gone, kept;
  for (const auto& dir : {sb.confDir(), sb.stateDir()}) {
    for (const char* name : {"/.tarv-site-0123456789abcdef.tmp", "/.tarv-auth-0123456789abcdef.tmp"}) {
      writeText(dir + name, "half written");
      makeOld(dir + name, old);
      gone.push_back(dir + name);
    }
    writeText(dir + "/.tarv-site-fedcba9876543210.tmp", "in flight");
    kept.push_back(dir + "/.tarv-site-fedcba9876543210.tmp");
    writeText(dir + "/.tarv-site-other.tmp", "not a name the plugin makes");
    makeOld(dir + "/.tarv-site-other.tmp", old);
    kept.push_back(dir + "/.tarv-site-other.tmp");
    const std::string link = dir + "/.tarv-site-00000000ffffffff.tmp";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    makeOld(link, old);
    kept.push_back(link);
  }
  auto present = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  };

  auto p = startPlugin(sb);
  ASSERT_TRUE(p) << p.error().text;
  ASSERT_TRUE((*p)->call("site.get", {{"domain", "s.test"}}).ok);
  for (const auto& f : gone) EXPECT_TRUE(present(f)) << "a read removed " << f;
  Answer e = (*p)->call("site.setIndex", {{"domain", "s.test"}, {"files", {"a.html"}}});
  ASSERT_TRUE(e.ok) << e.str();
  for (const auto& f : gone) EXPECT_FALSE(present(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(present(f)) << f;
  EXPECT_EQ(readText(target), "the target");
}
