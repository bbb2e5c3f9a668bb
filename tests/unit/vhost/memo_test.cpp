// The memo of current vhosts across store constructions: what it answers,
// what it never answers (a changed file, a file too young to trust), and that
// a write through the store forgets the file it wrote and nothing else.
#include "vhost/memo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/store_sandbox.h"
#include "vhost/model.h"
#include "vhost/render.h"
#include "vhost/store.h"

namespace tarv::vhost {
namespace {

using tarv::testsupport::readText;

using namespace std::chrono_literals;
using tarv::testsupport::writeText;

constexpr std::int64_t kSecond = 1000000000;

TEST(MemoRule, OnlyStampsOlderThanTheWindowOnBothClocksSettle) {
  const std::int64_t at = 1700000000 * kSecond;
  const std::int64_t window = kRacyWindow.count();
  struct Case {
    const char* what;
    std::int64_t mtime, ctime;
    bool settled;
  } cases[] = {
      {"both well before", at - 10 * kSecond, at - 10 * kSecond, true},
      {"just outside the window", at - window - 1, at - window - 1, true},
      {"ctime at the window's edge", at - 10 * kSecond, at - window, false},
      {"mtime at the window's edge", at - window, at - 10 * kSecond, false},
      {"changed in the same second", at - 10 * kSecond, at - kSecond / 2, false},
      {"mtime set back, ctime now", at - 100 * kSecond, at, false},
      {"timestamps after the recording (clock skew)", at + kSecond, at + kSecond, false},
  };
  for (const auto& c : cases) {
    FileStamp s;
    s.mtimeNs = c.mtime;
    s.ctimeNs = c.ctime;
    EXPECT_EQ(stampSettled(s, at), c.settled) << c.what;
  }
}

// The memo is walked in the order it was filled; any other order, a path it
// never held and a path dropped by a later unsettled recording still give
// the right entry or none.
TEST(MemoLookup, AnyOrderFindsTheEntryOfItsPath) {
  forgetCurrentVHosts();
  const std::int64_t at = memoClockNow();
  auto stampOfSize = [&](std::int64_t size) {
    FileStamp s;
    s.size = size;
    s.mtimeNs = s.ctimeNs = at - 10 * kSecond;
    return s;
  };
  const std::vector<std::string> paths = {"/c/a.conf", "/c/b.conf", "/c/c.conf", "/c/d.conf"};
  for (std::size_t i = 0; i < paths.size(); ++i)
    rememberCurrentVHost(paths[i], stampOfSize(static_cast<std::int64_t>(i)), at, std::make_shared<VHostFacts>());
  FileStamp young = stampOfSize(99);
  young.ctimeNs = at;
  rememberCurrentVHost(paths[1], young, at, std::make_shared<VHostFacts>());

  std::size_t cursor = 0;
  for (const std::string& p : {paths[3], paths[0], std::string("/c/none.conf"), paths[1], paths[2], paths[0]}) {
    auto found = findRememberedVHost(p, cursor);
    if (p == paths[1] || p == "/c/none.conf") {
      EXPECT_FALSE(found) << p;
      continue;
    }
    ASSERT_TRUE(found) << p;
    EXPECT_EQ(found->stamp.size, p == paths[0] ? 0 : p == paths[2] ? 2 : 3) << p;
  }
  EXPECT_EQ(memoCounts().entries, 3u) << "the dropped entry is not counted";
  forgetCurrentVHosts();
  cursor = 0;
  EXPECT_FALSE(findRememberedVHost(paths[0], cursor));
}

// A store of four current sites whose files the memo may trust: its clock
// runs ahead, so files written just now look settled.
class Memo : public tarv::testsupport::StoreSandbox {
 protected:
  Memo() : StoreSandbox("tarv-memo") {}
  void SetUp() override {
    StoreSandbox::SetUp();
    if (HasFatalFailure()) return;
    nlohmann::json sites = nlohmann::json::object();
    for (const auto& d : domains_) {
      writeText(vhost(d), render(d, "/srv/www/" + d), 0600);
      sites[d] = vhost(d);
    }
    writeText(state_ + "/tarv-site-manifest.json", nlohmann::json{{"version", 1}, {"sites", sites}}.dump(), 0600);
    forgetCurrentVHosts();
    setMemoClockOffsetForTesting(std::chrono::seconds(60));
  }
  void TearDown() override {
    setMemoClockOffsetForTesting(0s);
    forgetCurrentVHosts();
    StoreSandbox::TearDown();
  }
  static std::string render(const std::string& d, const std::string& root, int port = 80) {
    SiteState m = newSiteState();
    m.domain = d;
    m.root = root;
    m.port = port;
    m.index = {"index.html"};
    return renderVHost(m);
  }
  settings::PluginSettings settings() const {
    settings::PluginSettings s;
    s.nginxMode = "off";
    s.hostConfDir = conf_;
    return s;
  }
  VHostStore open() const { return tarv::testsupport::openStore(env_, settings()); }
  std::string vhost(const std::string& d) const { return conf_ + "/tarv-site-" + d + ".conf"; }
  // The root the store's read-only views see for a site.
  static std::string rootSeen(const VHostStore& s, const std::string& d) {
    const SeenVHost* seen = s.seenAtStartOf(d);
    return seen ? seen->facts->rootDirective : "<not seen>";
  }
  static void setTimes(const std::string& path, const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Rewrites a file in place (same inode), keeping its size.
  static void overwrite(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  std::vector<std::string> domains_ = {"a.example.com", "b.example.com", "c.example.com", "d.example.com"};
};

TEST_F(Memo, LaterStoresStatWhatTheFirstRead) {
  const MemoCounts before = memoCounts();
  VHostStore first = open();
  ASSERT_FALSE(first.upgrade.err) << first.upgrade.err->message;
  EXPECT_EQ(memoCounts().hits, before.hits);
  EXPECT_EQ(memoCounts().entries, domains_.size() + 1) << "every vhost and the manifest";

  VHostStore second = open();
  ASSERT_FALSE(second.upgrade.err);
  EXPECT_EQ(memoCounts().hits, before.hits + domains_.size() + 1);
  EXPECT_EQ(second.upgrade.result, first.upgrade.result);
  for (const auto& d : domains_) EXPECT_EQ(rootSeen(second, d), "/srv/www/" + d);
}

TEST_F(Memo, EveryChangeBetweenStoresIsNoticed) {
  ASSERT_FALSE(open().upgrade.err);
  std::this_thread::sleep_for(20ms);  // past the file system's clock tick
  const std::string a = vhost("a.example.com"), b = vhost("b.example.com"), c = vhost("c.example.com");
  struct stat oldA {
  }, oldB{};
  ASSERT_EQ(::stat(a.c_str(), &oldA), 0);
  ASSERT_EQ(::stat(b.c_str(), &oldB), 0);

  // a: in place, same size, same second, its old times put back.
  overwrite(a, render("a.example.com", "/srv/www/A.example.com"));
  setTimes(a, oldA);
  // b: replaced by a rename, same size, touched back to the old times.
  const std::string tmp = conf_ + "/.tmp-b";
  writeText(tmp, render("b.example.com", "/srv/www/B.example.com"), 0600);
  setTimes(tmp, oldB);
  ASSERT_EQ(std::rename(tmp.c_str(), b.c_str()), 0);
  // c: an earlier format, to be re-rendered.
  std::string older = render("c.example.com", "/srv/www/c.example.com");
  const std::string include = "    include /etc/nginx/conf.d/tarv-waf-*.inc;\n";
  older.erase(older.find(include), include.size());
  writeText(c, older, 0600);

  VHostStore s = open();
  ASSERT_FALSE(s.upgrade.err) << s.upgrade.err->message;
  EXPECT_EQ(rootSeen(s, "a.example.com"), "/srv/www/A.example.com");
  EXPECT_EQ(rootSeen(s, "b.example.com"), "/srv/www/B.example.com");
  EXPECT_EQ(s.upgrade.result.rewritten, 1);
  EXPECT_EQ(readText(c), render("c.example.com", "/srv/www/c.example.com"));

  // Deleted: the site has no file left, and the store fails closed.
  ASSERT_EQ(::unlink(vhost("d.example.com").c_str()), 0);
  VHostStore gone = open();
  ASSERT_TRUE(gone.upgrade.err);
  EXPECT_EQ(gone.upgrade.err->message, "清单登记的站点既没有启用中的 vhost、也没有停用备份：d.example.com");
  // A header edited by hand in place, same size: fails closed too.
  writeText(vhost("d.example.com"), render("d.example.com", "/srv/www/d.example.com"), 0600);
  ASSERT_FALSE(open().upgrade.err);
  std::this_thread::sleep_for(20ms);
  std::string text = render("d.example.com", "/srv/www/d.example.com");
  text[0] = ';';
  overwrite(vhost("d.example.com"), text);
  VHostStore edited = open();
  ASSERT_TRUE(edited.upgrade.err);
  EXPECT_EQ(edited.upgrade.err->message, "无法确认 vhost 由本插件生成，拒绝自动重渲染：" + vhost("d.example.com"));
}

TEST_F(Memo, FilesTooYoungAreReadEveryTime) {
  setMemoClockOffsetForTesting(0s);  // the real clock: the files were written just now
  const MemoCounts before = memoCounts();
  ASSERT_FALSE(open().upgrade.err);
  ASSERT_FALSE(open().upgrade.err);
  EXPECT_EQ(memoCounts().hits, before.hits);
  EXPECT_EQ(memoCounts().entries, 0u);
}

// A write through the store forgets the file it wrote and nothing else: the
// next store reads that file again and stats every other one (hits), and a
// write by another process is still noticed through the stat.
TEST_F(Memo, AWriteForgetsOnlyTheFileItWrote) {
  const std::string d = "a.example.com";
  const std::size_t files = domains_.size() + 1;  // the vhosts and the manifest
  // The host's write channel puts the file where the host keeps its vhosts.
  auto throughChannel = [&](VHostStore& s) {
    s.writer = [&](std::string_view domain, std::string_view content) -> pluginapi::Status {
      writeText(vhost(std::string(domain)), std::string(content), 0600);
      return {};
    };
    s.deleter = [&](std::string_view domain) -> pluginapi::Status {
      EXPECT_EQ(::unlink(vhost(std::string(domain)).c_str()), 0);
      return {};
    };
  };
  struct Write {
    const char* what;
    std::function<void(VHostStore&)> run;
    std::size_t forgotten;  // entries dropped, read again by the next store
  } writes[] = {
      {"writeVHost", [&](VHostStore& s) { ASSERT_TRUE(s.writeVHost(d, render(d, "/srv/www/x"))); }, 1},
      {"restoreVHost", [&](VHostStore& s) { ASSERT_TRUE(s.restoreVHost(d, render(d, "/srv/www/y"))); }, 1},
      {"writeManifest", [&](VHostStore& s) { ASSERT_TRUE(s.writeManifest(*s.loadManifest())); }, 1},
      {"atomicWriteAndForget of a file the check did not read",
       [&](VHostStore& s) { ASSERT_TRUE(atomicWriteAndForget(s.disabledPath(d), "x")); }, 0},
      {"removeFileAndForget of a file the check did not read",
       [&](VHostStore& s) { ASSERT_TRUE(removeFileAndForget(s.disabledPath(d))); }, 0},
      {"writeVHost through the channel",
       [&](VHostStore& s) {
         throughChannel(s);
         ASSERT_TRUE(s.writeVHost(d, render(d, "/srv/www/z")));
       },
       1},
      {"deleteVHost, the file written again by hand",
       [&](VHostStore& s) {
         ASSERT_TRUE(s.deleteVHost(d));
         writeText(vhost(d), render(d, "/srv/www/" + d), 0600);
       },
       1},
      {"deleteVHost through the channel, the file written again by hand",
       [&](VHostStore& s) {
         throughChannel(s);
         ASSERT_TRUE(s.deleteVHost(d));
         writeText(vhost(d), render(d, "/srv/www/" + d), 0600);
       },
       1},
  };
  for (auto& w : writes) {
    ASSERT_FALSE(open().upgrade.err) << w.what;  // everything remembered
    VHostStore s = open();
    ASSERT_FALSE(s.upgrade.err) << w.what << ": " << s.upgrade.err->message;
    ASSERT_EQ(memoCounts().entries, files) << w.what;
    ASSERT_NE(s.seenAtStartOf(d), nullptr) << w.what;
    w.run(s);
    EXPECT_EQ(memoCounts().entries, files - w.forgotten) << w.what;
    EXPECT_EQ(s.seenAtStartOf(d), nullptr) << w.what << " leaves the request's own view of the files";

    const MemoCounts before = memoCounts();
    VHostStore next = open();
    ASSERT_FALSE(next.upgrade.err) << w.what << ": " << next.upgrade.err->message;
    EXPECT_EQ(memoCounts().hits - before.hits, files - w.forgotten) << w.what << ": one stat for every other file";
    EXPECT_EQ(memoCounts().remembered - before.remembered, w.forgotten) << w.what << ": the written file read again";
  }

  // Another process rewrites a file the memo holds: its stat shows it.
  ASSERT_FALSE(open().upgrade.err);
  std::this_thread::sleep_for(20ms);  // past the file system's clock tick
  writeText(vhost("b.example.com"), render("b.example.com", "/srv/www/elsewhere"), 0600);
  const MemoCounts before = memoCounts();
  VHostStore s = open();
  ASSERT_FALSE(s.upgrade.err);
  EXPECT_EQ(rootSeen(s, "b.example.com"), "/srv/www/elsewhere");
  EXPECT_EQ(memoCounts().hits - before.hits, files - 1);
  EXPECT_EQ(memoCounts().remembered - before.remembered, 1u);
}

}  // namespace
}  // namespace tarv::vhost
