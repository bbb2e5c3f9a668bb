// Several plugin processes sharing one state directory: the manifest lock
// keeps their creates and deletes from losing each other's entries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <iostream>
#include <thread>

#include "support/harness.h"

using namespace tarv::e2e;

namespace {

constexpr int kProcesses = 8;
constexpr int kSitesEach = 50;

std::string domainOf(int proc, int i) { return fmt::format("w{}-s{}.test", proc, i); }

// Runs body(proc, plugin) in kProcesses threads, each with its own plugin
// process, all released at the same moment. Failures are collected.
std::vector<std::string> runTogether(const Sandbox& sb, const std::function<std::string(int, Plugin&)>& body) {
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
  Sandbox sb("conc");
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
  Sandbox sb("conc");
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
  Sandbox sb("race");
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
