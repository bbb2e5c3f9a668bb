// Several plugin processes sharing one state directory: the manifest lock
// keeps their creates and deletes from losing each other's entries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "support/harness.h"
#include "support/mix.h"
#include "vhost/parse.h"

using namespace tarv::e2e;

namespace {

constexpr int kProcesses = 8;
constexpr int kSitesEach = 50;

std::string domainOf(int proc, int i) { return fmt::format("w{}-s{}.test", proc, i); }

// Runs body(proc, plugin) in kProcesses threads, each with its own plugin
// process, all released at the same moment. Failures are collected.
std::vector<std::string> runTogether(const PluginSandbox& sb, const std::function<std::string(int, Plugin&)>& body) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::vector<std::string> failures;
  for (int w = 0; w < kProcesses; ++w) {
    auto p = startPlugin(sb);
    if (!p) return {"start: " + p.error().text};
    plugins.push_back(std::move(*p));
  }
  std::vector<std::string> out(kProcesses);
  std::barrier go(kProcesses);
  std::vector<std::thread> threads;
  for (int w = 0; w < kProcesses; ++w) {
    threads.emplace_back([&, w] {
      go.arrive_and_wait();
      out[w] = body(w, *plugins[w]);
    });
  }
  for (auto& t : threads) t.join();
  for (auto& o : out)
    if (!o.empty()) failures.push_back(o);
  return failures;
}

}  // namespace

TEST(SiteConcurrency, EightProcessesCreateFiftySitesEach) {
  PluginSandbox sb("conc");
  auto failures = runTogether(sb, [](int w, Plugin& p) -> std::string {
    for (int i = 0; i < kSitesEach; ++i) {
      Answer a = p.call("site.create", {{"domain", domainOf(w, i)}, {"port", 8000 + i}});
      if (!a.ok || a.result["created"] != true) return domainOf(w, i) + ": " + a.str();
    }
    return "";
  });
  ASSERT_TRUE(failures.empty()) << failures.front();

  auto sites = sb.manifestSites();
  EXPECT_EQ(sites.size(), static_cast<std::size_t>(kProcesses * kSitesEach));
  int missing = 0;
  for (int w = 0; w < kProcesses; ++w) {
    for (int i = 0; i < kSitesEach; ++i) {
      const std::string d = domainOf(w, i);
      EXPECT_EQ(sites[d], sb.vhostPath(d));
      if (!readText(sb.vhostPath(d)).starts_with("# tarv-plugin-site managed vhost for " + d + "\n")) ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
  for (const auto& dir : {sb.confDir(), sb.stateDir()})
    for (const auto& name : listDir(dir)) EXPECT_FALSE(name.ends_with(".tmp")) << "left behind: " << name;
}

// Deleting at the same time, each process half of its own sites and half of
// its neighbour's, empties the manifest; no request is refused because
// another process removed a site meanwhile.
TEST(SiteConcurrency, EightProcessesDeleteTogether) {
  PluginSandbox sb("conc");
  auto made = runTogether(sb, [](int w, Plugin& p) -> std::string {
    for (int i = 0; i < kSitesEach; ++i) {
      Answer a = p.call("site.create", {{"domain", domainOf(w, i)}, {"port", 8000 + i}});
      if (!a.ok) return domainOf(w, i) + ": " + a.str();
    }
    return "";
  });
  ASSERT_TRUE(made.empty()) << made.front();
  ASSERT_EQ(sb.manifestSites().size(), static_cast<std::size_t>(kProcesses * kSitesEach));
  std::vector<std::string> failures = runTogether(sb, [](int w, Plugin& p) -> std::string {
    for (int i = 0; i < kSitesEach; ++i) {
      const int owner = i % 2 ? w : (w + 1) % kProcesses;
      Answer a = p.call("site.delete", {{"domain", domainOf(owner, i)}});
      if (!a.ok || a.result["deleted"] != true) return domainOf(owner, i) + ": " + a.str();
    }
    return "";
  });
  ASSERT_TRUE(failures.empty()) << failures.front();
  EXPECT_TRUE(sb.manifestSites().empty()) << readText(sb.manifestPath()).substr(0, 500);
  int left = 0;
  for (const auto& name : listDir(sb.confDir()))
    if (name.ends_with(".conf")) ++left;
  EXPECT_EQ(left, 0);
}

// An edit in one process and a delete of the same site in another, released
// together fifty times: they run one after the other, so the site is either
// gone with its entry or still there with it, never a vhost without an entry.
TEST(SiteConcurrency, EditRacingADeleteNeverBringsTheVhostBack) {
  PluginSandbox sb("race");
  FakeCommand ngx(sb.binDir() + "/nginx");
  // A test that takes a moment widens the window between an edit's read and its reload.
  ngx.set({FakeRule{.match = "*-t", .sleepMs = 5}});
  sb.setEnv(fakeNginxEnv(ngx));
  const std::string d = "race.test";
  auto editor = startPlugin(sb);
  auto deleter = startPlugin(sb);
  ASSERT_TRUE(editor && deleter);
  int editsWon = 0, deletesWon = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Answer c = (*editor)->call("site.create", {{"domain", d}, {"port", 8080}});
    ASSERT_TRUE(c.ok) << c.str();
    Answer e, del;
    std::barrier go(2);
    std::thread a([&] {
      go.arrive_and_wait();
      e = (*editor)->call("site.setIndex", {{"domain", d}, {"files", {round % 2 ? "a.html" : "b.html"}}});
    });
    std::thread b([&] {
      go.arrive_and_wait();
      std::this_thread::sleep_for(std::chrono::microseconds(round * 97 % 3000));
      del = (*deleter)->call("site.delete", {{"domain", d}});
    });
    a.join();
    b.join();
    ASSERT_TRUE(del.ok) << del.str();
    ASSERT_EQ(del.result["deleted"], true) << del.str();
    // The edit either ran first (and the delete removed its result) or found
    // the site gone.
    if (e.ok)
      ++editsWon;
    else {
      ++deletesWon;
      EXPECT_EQ(e.code, "E_NOTFOUND") << e.str();
    }
    ASSERT_FALSE(pathExists(sb.vhostPath(d))) << "a vhost without its entry after " << e.str();
    ASSERT_TRUE(sb.manifestSites().empty());
  }
  std::cout << fmt::format("edit first {} times, delete first {} times\n", editsWon, deletesWon);
}

// Eight plugin processes issuing a random mix of every verb on shared sites
// against a private nginx for TARV_CONCURRENCY_SECONDS (60 by default).
// Afterwards the manifest and conf.d agree, nginx accepts the whole
// configuration, and for every site and feature the final files hold what
// one of the last successful changes of it said (a success counts as last
// unless another success of the same site and feature was sent after it
// was answered).
namespace {

struct Success {
  long sent = 0, answered = 0;  // ticks of one clock shared by the workers
  std::string method;
  Json params;
  Json result;
};

// The value a success says a site's feature has afterwards; "*" when the
// request replaced the whole site (create, clone), which any value matches.
using Claims = std::map<std::string, std::string>;  // feature -> value

Claims claimsOf(const Success& s, const std::string& domain) {
  const std::string& m = s.method;
  const Json& p = s.params;
  if (m == "site.create" || (m == "site.clone" && p["new_domain"] == domain))
    return {{"exists", "enabled"}, {"*", "*"}};
  if (m == "site.delete") return {{"exists", "absent"}, {"*", "*"}};
  if (m == "site.enable") return {{"exists", "enabled"}};
  if (m == "site.disable") return {{"exists", "disabled"}};
  if (m == "site.setIndex") return {{"index", p["files"].dump()}};
  if (m == "site.bindSSL") return {{"ssl", fmt::format("{}", s.result["tls_port"].get<int>())}};
  if (m == "site.unbindSSL") return {{"ssl", "none"}};
  if (m == "site.setRewrite") {
    const std::string t = p["template"];
    Claims c{{"template", t}, {"proxy", "none"}};
    if (t == "wordpress" || t == "laravel" || t == "thinkphp" || t == "discuz") c["php"] = "*on";
    return c;
  }
  if (m == "site.rewrite.set")
    return {{"custom", p["text"].get<std::string>().substr(0, p["text"].get<std::string>().find('\n'))}};
  if (m == "site.rewrite.remove") return {{"custom", "none"}};
  if (m == "site.setProxy") return {{"proxy", p["upstream"]}, {"template", "none"}};
  if (m == "site.unsetProxy") return {{"proxy", "none"}};
  if (m == "site.setRedirect")
    return {{"redirect " + p["from_path"].get<std::string>(),
             fmt::format("{} {}", p["to_url"].get<std::string>(), s.result["code"].get<int>())}};
  if (m == "site.unsetRedirect") return {{"redirect " + p["from_path"].get<std::string>(), "none"}};
  if (m == "site.setPassword") return {{"auth", "on"}};
  if (m == "site.clearPassword") return {{"auth", "none"}};
  if (m == "site.setPHP") return {{"php", s.result.value("php_socket", "")}};
  if (m == "site.unsetPHP") return {{"php", "none"}};
  return {};
}

// What the final files hold for each feature of a site.
Claims finalState(const PluginSandbox& sb, const std::string& domain) {
  std::string text;
  Claims c;
  if (auto v = readFileOpt(sb.vhostPath(domain))) {
    text = *v;
    c["exists"] = "enabled";
  } else if (auto dis = readFileOpt(sb.disabledPath(domain))) {
    text = *dis;
    c["exists"] = "disabled";
  } else {
    c["exists"] = "absent";
    return c;
  }
  const tarv::vhost::SiteState m = tarv::vhost::parseSiteState(domain, text, "");
  Json index = Json::array();
  for (const auto& f : m.index) index.push_back(f);
  c["index"] = index.dump();
  c["ssl"] = m.ssl ? fmt::format("{}", m.ssl->tlsPort == 0 ? 443 : m.ssl->tlsPort) : "none";
  c["template"] = m.proxy ? "none" : m.rewrite;
  c["custom"] = m.rewriteCustom.empty() ? "none" : m.rewriteCustom.front();
  c["proxy"] = m.proxy ? m.proxy->upstream : "none";
  for (const char* path : {"/r0", "/r1", "/r2", "/r3"}) {
    std::string v = "none";
    for (const auto& r : m.redirects)
      if (r.fromPath == path) v = fmt::format("{} {}", r.toURL, r.code);
    c[std::string("redirect ") + path] = v;
  }
  c["auth"] = m.auth ? "on" : "none";
  c["php"] = m.php ? m.php->socket : "none";
  return c;
}

bool matches(const std::string& claim, const std::string& actual) {
  if (claim == "*") return true;
  if (claim == "*on") return actual != "none";
  return claim == actual;
}

}  // namespace

TEST(SiteConcurrency, MixOfEveryVerbFromEightProcessesForAMinute) {
  const char* secsEnv = std::getenv("TARV_CONCURRENCY_SECONDS");
  const int seconds = secsEnv && *secsEnv ? std::atoi(secsEnv) : 60;
  const std::uint64_t seed = testSeed(20261229);
  std::cout << fmt::format("concurrency seed {} (TARV_E2E_SEED repeats it), {} s\n", seed, seconds);
  RecordProperty("seed", std::to_string(seed));

  PluginSandbox sb("concmix");
  MixPool pool;
  for (int i = 0; i < 12; ++i) pool.domains.push_back(fmt::format("m{}.test", i));
  pool.rootsDir = sb.stateDir() + "/roots";
  pool.ports = {freePort(), freePort()};
  pool.tlsPorts = {freePort(), freePort()};
  pool.confDir = sb.confDir();
  pool.accessLog = sb.stateDir() + "/access.log";
  // No socket in the PHP directory: setPHP "auto" and the PHP templates use
  // the configured one.
  ASSERT_EQ(preparePool(sb, pool, false), "");
  ::chmod(sb.stateDir().c_str(), 0755);
  sb.setEnv("TARV_SITE_PHP_FPM_SOCKET", "/run/php/php8.3-fpm.sock");
  PrivateNginx ngx(sb.path("nginx"), sb.confDir(), pool.accessLog);
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  sb.setEnv(ngx.pluginEnv());
  ASSERT_TRUE(
      callOnce(
          sb, "config.set",
          {{"values",
            {{"nginx_mode", "host"}, {"host_conf_dir", sb.confDir()}, {"php_fpm_socket", "/run/php/php8.3-fpm.sock"}}}})
          .ok);

  std::vector<std::string> methods = changingMethods();
  for (const auto& m : readingMethods()) methods.push_back(m);
  std::atomic<long> clock{0};
  std::vector<std::vector<Success>> successes(kProcesses);
  std::vector<std::map<std::string, int>> counts(kProcesses);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto failures = runTogether(sb, [&](int w, Plugin& p) -> std::string {
    std::mt19937_64 rng(seed * 31 + w);
    std::string bad;
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      MixRequest r = randomRequest(rng, pool, methods, w * 1000000 + i);
      Success s;
      s.method = r.method;
      s.params = r.params;
      s.sent = clock++;
      Answer a = p.call(r.method, r.params);
      s.answered = clock++;
      if (!a.transportOK) return r.method + ": " + a.str();
      counts[w][a.ok ? "ok" : a.code]++;
      // Refusals the mix may meet: a site another process removed, made or
      // disabled meanwhile, PHP kept by a template, or no PHP to hook up
      // while a config.set had cleared the configured socket.
      const bool expected =
          a.code == "E_NOTFOUND" || a.code == "E_CONFLICT" || (a.code == "E_INVALID" && r.method == "site.unsetPHP") ||
          (a.code == "E_INVALID" && a.message.find("未检测到可用的 PHP-FPM socket") != std::string::npos);
      if (!a.ok && !expected && bad.empty()) bad = r.method + " " + r.params.dump() + ": " + a.str();
      if (a.ok) {
        s.result = a.result;
        successes[w].push_back(std::move(s));
      }
    }
    return bad;
  });
  std::map<std::string, int> total;
  for (const auto& c : counts)
    for (const auto& [k, n] : c) total[k] += n;
  std::string summary;
  for (const auto& [k, n] : total) summary += fmt::format(" {} {}", k, n);
  std::cout << "answers:" << summary << "\n";
  EXPECT_TRUE(failures.empty()) << failures.front();

  // The manifest and conf.d agree, nothing is half-written or left over.
  StoreFindings f = inspectStore(sb);
  EXPECT_EQ(f.problems, "");
  EXPECT_TRUE(f.orphans.empty()) << f.orphans.front();
  EXPECT_EQ(f.tempFiles, 0);
  auto sites = sb.manifestSites();
  for (const auto& d : pool.domains) {
    const bool files = pathExists(sb.vhostPath(d)) || pathExists(sb.disabledPath(d));
    EXPECT_EQ(sites.contains(d), files) << d;
  }
  // nginx accepts the whole configuration.
  EXPECT_EQ(std::system((ngx.commandLine() + " -t >/dev/null 2>&1").c_str()), 0) << ngx.errorLog();

  // Every success holds or was superseded.
  int checked = 0;
  for (const auto& d : pool.domains) {
    std::map<std::string, std::vector<std::pair<const Success*, std::string>>> byFeature;
    for (const auto& list : successes)
      for (const auto& s : list) {
        const bool about = s.params.value("domain", "") == d || s.params.value("new_domain", "") == d;
        if (!about) continue;
        Claims c = claimsOf(s, d);
        if (c.contains("*")) {
          for (const char* feat : {"index", "ssl", "template", "custom", "proxy", "redirect /r0", "redirect /r1",
                                   "redirect /r2", "redirect /r3", "auth", "php"})
            byFeature[feat].push_back({&s, "*"});
          c.erase("*");
        }
        for (const auto& [feat, v] : c) byFeature[feat].push_back({&s, v});
      }
    const Claims fin = finalState(sb, d);
    for (const auto& [feat, events] : byFeature) {
      if (feat != "exists" && fin.at("exists") == "absent") continue;
      long lastSent = 0;
      for (const auto& [s, v] : events) lastSent = std::max(lastSent, s->sent);
      std::string candidates;
      bool held = false;
      for (const auto& [s, v] : events) {
        if (lastSent > s->answered) continue;  // a later success superseded it
        candidates += fmt::format(" [{} {} -> {}]", s->method, s->params.dump(), v);
        held = held || matches(v, fin.at(feat));
      }
      ++checked;
      EXPECT_TRUE(held) << d << " " << feat << " is " << fin.at(feat) << "; the last successes:" << candidates;
    }
  }
  std::cout << fmt::format("{} site features checked against their last successes\n", checked);
}

// site.status of a healthy site while another process keeps trying a change
// a real nginx refuses (each tried, refused and undone): the status tests
// the files at rest, so it never reports the other change's failure.
TEST(SiteConcurrency, StatusNeverSeesAnotherProcessHalfDoneChange) {
  PluginSandbox sb("statusrest");
  PrivateNginx ngx(sb.path("nginx"), sb.confDir());
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  sb.setEnv(ngx.pluginEnv());
  for (const std::string d : {"a.test", "b.test"}) {
    Answer c = callOnce(sb, "site.create", {{"domain", d}, {"root", sb.makeSiteRoot(d, {})}, {"port", freePort()}});
    ASSERT_TRUE(c.ok) << c.str();
  }
  auto breaker = startPlugin(sb), watcher = startPlugin(sb);
  ASSERT_TRUE(breaker && watcher);

  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::string breakerFailure;
  std::thread broken([&] {
    while (!done) {
      // Two locations for one path: nginx refuses the file.
      Answer a =
          (*breaker)->call("site.rewrite.set", {{"domain", "b.test"}, {"text", "location /x {\n}\nlocation /x {\n}"}});
      if (a.code != "E_INVALID") {
        breakerFailure = a.str();
        return;
      }
      ++refused;
    }
  });
  int failed = 0;
  std::string firstFailure;
  for (int i = 0; i < 40; ++i) {
    Answer s = (*watcher)->call("site.status", {{"domain", "a.test"}});
    if (!s.ok || s.result["test_passed"] != true || s.result["loaded"] != true) {
      ++failed;
      if (firstFailure.empty()) firstFailure = s.str();
    }
  }
  done = true;
  broken.join();
  EXPECT_EQ(breakerFailure, "");
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(failed, 0) << firstFailure;
}
