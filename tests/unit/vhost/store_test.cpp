// The vhost store: names and places, the manifest format, the managed-path
// rule, channel routing, the fail-closed gate, snapshots and the lock.
#include "vhost/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_command.h"
#include "support/store_sandbox.h"
#include "support/temp_dir.h"
#include "vhost/siteinfo.h"

namespace tarv::vhost {
namespace {

using tarv::testsupport::readText;
using tarv::testsupport::replaceText;

using tarv::testsupport::TempDir;

// A local store over a sandbox: conf.d and a state directory, and the
// environment the store is opened with.
struct StoreDirs {
  TempDir tmp;
  std::string conf = tmp / "conf";
  std::string state = tmp / "state";
  tarv::settings::Environment env;

  StoreDirs() {
    std::filesystem::create_directories(conf);
    env.hostConfDir = conf;
    env.stateDir = state;
  }
  VHostStore store() const { return tarv::testsupport::openStore(env); }
};

TEST(StorePlaces, DirectoryFollowsSettingsWithoutChannelAndIsFixedWithOne) {
  StoreDirs sb;
  VHostStore local = sb.store();
  EXPECT_EQ(local.dir, sb.conf);
  EXPECT_EQ(local.vhostPath("a.com"), sb.conf + "/tarv-site-a.com.conf");
  EXPECT_FALSE(local.usesChannel());
  EXPECT_FALSE(local.usesDeleteChannel());

  sb.env.kernelSock = sb.tmp / "kernel.sock";
  sb.env.pluginId = "site";
  sb.env.pluginToken = "t";
  VHostStore chan = sb.store();
  EXPECT_EQ(chan.dir, "/etc/nginx/conf.d");
  EXPECT_EQ(chan.vhostPath("a.com"), sb.conf + "/tarv-site-a.com.conf");
  EXPECT_TRUE(chan.usesChannel() && chan.usesDeleteChannel() && chan.legacyWriter);

  // One variable missing: no channel at all.
  sb.env.pluginToken = "";
  EXPECT_FALSE(sb.store().usesChannel());
}

TEST(StorePlaces, StateDirIsTrimmedOrFallsBackToDir) {
  StoreDirs sb;
  sb.env.stateDir = "  " + sb.state + "\t";
  VHostStore s = sb.store();
  EXPECT_EQ(s.manifestPath(), sb.state + "/tarv-site-manifest.json");
  EXPECT_EQ(s.manifestLockPath(), sb.state + "/tarv-site-manifest.json.lock");
  EXPECT_EQ(s.disabledPath("a.com"), sb.state + "/tarv-site-a.com.conf.disabled");
  EXPECT_EQ(s.disabledVHostPath("a.com"), sb.state + "/tarv-site-a.com.conf.disabled");

  sb.env.stateDir.clear();
  s = sb.store();
  EXPECT_EQ(s.manifestPath(), sb.conf + "/tarv-site-manifest.json");
  EXPECT_EQ(s.disabledVHostPath("a.com"), sb.conf + "/tarv-site-a.com.conf.disabled");
}

TEST(StorePlaces, BackupNameCarriesUTCNanoseconds) {
  using namespace std::chrono;
  // 2025-01-02 03:04:05.000000123 UTC
  const sys_days day = year{2025} / January / 2;
  const auto t = time_point_cast<system_clock::duration>(day + hours{3} + minutes{4} + seconds{5} + nanoseconds{123});
  EXPECT_EQ(backupName("a.com", t), "tarv-site-a.com.conf.bak.20250102T030405.000000123Z");
  EXPECT_EQ(backupName("a.com", system_clock::time_point{}), "tarv-site-a.com.conf.bak.19700101T000000.000000000Z");
}

TEST(StorePlaces, VHostDirWithoutSettingsUsesSiteConfDirThenDefault) {
  StoreDirs sb;
  VHostStore s = sb.store();
  s.loadedSettings.reset();  // settings that could not be loaded
  s.env.siteConfDir = "/srv/x";
  EXPECT_EQ(s.vhostDir(), "/srv/x");
  s.env.siteConfDir.clear();
  EXPECT_EQ(s.vhostDir(), "/etc/nginx/conf.d");
}

TEST(StoreManifest, ReadingRules) {
  StoreDirs sb;
  VHostStore s = sb.store();
  // Missing: version 1, no sites.
  auto m = s.loadManifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->version, 1);
  EXPECT_TRUE(m->sites.empty());

  std::filesystem::create_directories(sb.state);
  struct ReadCase {
    std::string content;
    std::string error;  // empty: reads with the given number of sites
    std::size_t sites = 0;
    bool whole = false;  // the error is the whole message, not its start
  };
  const std::vector<ReadCase> cases = {
      {R"({"version":1,"sites":null})", "", 0},
      {R"({"version":1})", "", 0},
      {R"({"version":1,"sites":{"a.com":"/x/tarv-site-a.com.conf","b.com":"/x/b"}})", "", 2},
      {R"({"version":2,"sites":{}})", "不支持的站点清单版本"},
      {R"({"sites":{}})", "不支持的站点清单版本"},
      {R"({"version":1,"sites":{"a.com":3}})", "站点清单损坏: "},
      {R"({"version":"1"})", "站点清单损坏: "},
      {"{not json", "站点清单损坏: "},
      // A later member of the same name replaces an earlier one, and only the
      // top level's "version" and "sites" count.
      {R"({"version":1,"sites":{"a":1,"a":"x"}})", "", 1},
      {R"({"version":1,"sites":{"a":"x"},"sites":null})", "", 0},
      {R"({"version":[1],"version":1,"sites":{"a":"x","b":"y"},"sites":{"c":"z"}})", "", 1},
      {R"({"x":{"sites":{"a":1},"version":7},"version":1,"sites":{"k":{"sites":1}},"sites":{"k":"v"}})", "", 1},
      // The verdicts, whole: a syntax error anywhere first, then the top
      // level, the version, the sites (the first member in byte order).
      {R"({"version":1,"sites":{"b":1,"a":[1],"c":"x"}})", "站点清单损坏: sites.a is not a string", 0, true},
      {R"({"sites":{"a":1},"version":{}})", "站点清单损坏: version is not an integer", 0, true},
      {R"({"version":1.0})", "站点清单损坏: version is not an integer", 0, true},
      {R"({"version":4294967296,"sites":[]})", "站点清单损坏: version out of range", 0, true},
      {R"({"version":-2147483649})", "站点清单损坏: version out of range", 0, true},
      {R"({"version":1,"sites":"a"})", "站点清单损坏: sites is not an object", 0, true},
      {R"([{"version":1,"sites":{}}])", "站点清单损坏: manifest is not a JSON object", 0, true},
      {R"({"version":1,"sites":{"a":1}} x)", "站点清单损坏: [json.exception.parse_error.101] "},
  };
  for (const auto& c : cases) {
    replaceText(s.manifestPath(), c.content);
    auto r = s.loadManifest();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.content << ": " << r.error().message;
      EXPECT_EQ(r->sites.size(), c.sites) << c.content;
    } else {
      ASSERT_FALSE(r.has_value()) << c.content;
      EXPECT_EQ(r.error().code, "E_INTERNAL");
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.content << " -> " << r.error().message;
      if (c.whole || c.error == "不支持的站点清单版本") {
        EXPECT_EQ(r.error().message, c.error) << c.content;
      }
    }
  }
}

TEST(StoreManifest, WrittenCompactSortedAndPrivate) {
  StoreDirs sb;
  VHostStore s = sb.store();
  std::filesystem::create_directories(sb.state);
  SiteManifest m;
  m.sites["b.com"] = "/c/tarv-site-b.com.conf";
  m.sites["a.com"] = "/c/tarv-site-a.com.conf";
  m.sites["A.com"] = "/c/x";
  ASSERT_TRUE(s.writeManifest(m));
  EXPECT_EQ(
      readText(s.manifestPath()),
      R"({"version":1,"sites":{"A.com":"/c/x","a.com":"/c/tarv-site-a.com.conf","b.com":"/c/tarv-site-b.com.conf"}})");
  struct stat st {};
  ASSERT_EQ(::stat(s.manifestPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(SiteManifest{}.encode(), R"({"version":1,"sites":{}})");
}

TEST(StorePaths, ValidateManagedPath) {
  StoreDirs sb;
  VHostStore s = sb.store();
  s.dir = "/etc/nginx/conf.d";
  struct PathCase {
    std::string path;
    std::string error;  // empty: accepted
  };
  const std::vector<PathCase> cases = {
      {"/etc/nginx/conf.d/tarv-site-a.com.conf", ""},
      {"/etc/nginx/conf.d/sub/tarv-site-a.com.conf", ""},
      {"/etc/nginx/conf.d/../conf.d/tarv-site-a.com.conf", ""},
      {"/etc/nginx/conf.dx/tarv-site-a.com.conf", "路径 /etc/nginx/conf.dx/tarv-site-a.com.conf 不在 conf.d 目录内"},
      {"/etc/nginx/tarv-site-a.com.conf", "路径 /etc/nginx/tarv-site-a.com.conf 不在 conf.d 目录内"},
      {"/etc/nginx/conf.d/../tarv-site-a.com.conf",
       "路径 /etc/nginx/conf.d/../tarv-site-a.com.conf 不在 conf.d 目录内"},
      {"/etc/nginx/conf.d/default.conf", "路径 /etc/nginx/conf.d/default.conf 不带本插件前缀"},
      {"/etc/nginx/conf.d", "路径 /etc/nginx/conf.d 不带本插件前缀"},
  };
  for (const auto& c : cases) {
    auto r = s.validateManagedPath(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

TEST(StoreRouting, ChannelFunctionsCarryWritesAndDeletes) {
  StoreDirs sb;
  VHostStore s = sb.store();
  std::vector<std::string> calls;
  s.writer = [&](std::string_view d, std::string_view c) -> Status {
    calls.push_back("write " + std::string(d) + " " + std::string(c));
    return {};
  };
  s.legacyWriter = [&](std::string_view d, std::string_view c) -> Status {
    calls.push_back("write-v1 " + std::string(d) + " " + std::string(c));
    return {};
  };
  s.deleter = [&](std::string_view d) -> Status {
    calls.push_back("delete " + std::string(d));
    return pluginapi::fail("refused");
  };
  EXPECT_TRUE(s.writeVHost("a.com", "x"));
  EXPECT_TRUE(s.restoreVHost("a.com", "old"));
  auto del = s.deleteVHost("a.com");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().text, "refused");
  EXPECT_EQ(calls, (std::vector<std::string>{"write a.com x", "write-v1 a.com old", "delete a.com"}));
  EXPECT_FALSE(std::filesystem::exists(s.vhostPath("a.com")));  // nothing written locally
}

TEST(StoreRouting, LocalWritesAreAtomicAndDeletesTolerateMissingFiles) {
  StoreDirs sb;
  VHostStore s = sb.store();
  const std::string p = s.vhostPath("a.com");
  replaceText(p, "old");
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(s.writeVHost("a.com", "new"));
  EXPECT_EQ(readText(p), "new");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(s.restoreVHost("a.com", "older"));
  EXPECT_EQ(readText(p), "older");
  ASSERT_TRUE(s.deleteVHost("a.com"));
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_TRUE(s.deleteVHost("a.com"));  // already gone
  for (const auto& e : std::filesystem::directory_iterator(sb.conf))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST(StoreGate, MigrationFailureClosesTheGatedOperationsOnly) {
  StoreDirs sb;
  VHostStore s = sb.store();
  s.upgrade.err = Error::withHint("E_CONFLICT", "迁移失败", "h");
  bool ran = false;
  auto lockErr = s.withManifestLock([&]() -> std::optional<Error> {
    ran = true;
    return std::nullopt;
  });
  ASSERT_TRUE(lockErr.has_value());
  EXPECT_EQ(lockErr->code, "E_CONFLICT");
  EXPECT_EQ(lockErr->detail, R"({"hint":"h"})");
  EXPECT_FALSE(ran);
  auto m = s.loadManifest();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "迁移失败");
  EXPECT_FALSE(listSites(s).has_value());
  auto w = s.writeVHost("a.com", "x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text, "迁移失败");
  EXPECT_FALSE(std::filesystem::exists(s.vhostPath("a.com")));
  // Not gated.
  EXPECT_TRUE(s.loadManifestUnlocked().has_value());
  EXPECT_TRUE(s.writeVHostRaw("a.com", "x"));
  EXPECT_TRUE(s.deleteVHost("a.com"));
}

TEST(StoreSnapshot, RestoreBringsBackBytesAndModeOrRemoves) {
  StoreDirs sb;
  const std::string p = sb.conf + "/tarv-site-a.com.conf";
  auto missing = snapshotFile(p);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->existed);
  replaceText(p, "written since");
  ASSERT_TRUE(missing->restore());
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_TRUE(missing->restore());  // already gone

  const std::string bytes("line\n\0binary\xff", 13);
  replaceText(p, bytes);
  ::chmod(p.c_str(), 0640);
  auto snap = snapshotFile(p);
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE(snap->existed);
  EXPECT_EQ(snap->mode, 0640u);
  replaceText(p, "changed");
  ::chmod(p.c_str(), 0600);
  ASSERT_TRUE(snap->restore());
  EXPECT_EQ(readText(p), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A path that cannot be read is an error, not a missing file.
  auto dirSnap = snapshotFile(sb.conf);
  EXPECT_FALSE(dirSnap.has_value());
}

TEST(StoreLock, CreatesDirectoriesAndLockFile) {
  StoreDirs sb;
  sb.env.hostConfDir = sb.tmp / "new/conf";
  VHostStore s = sb.store();
  auto e = s.withManifestLock([] { return std::optional<Error>(Error::make("E_X", "from action")); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "from action");
  EXPECT_TRUE(std::filesystem::is_directory(sb.tmp / "new/conf"));
  struct stat st {};
  ASSERT_EQ(::stat(sb.state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(s.manifestLockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StoreLock, ExcludesOtherProcesses) {
  StoreDirs sb;
  VHostStore s = sb.store();
  const std::string log = sb.tmp / "log";
  constexpr int kProcs = 4;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto e = s.withManifestLock([&]() -> std::optional<Error> {
        // Enter, linger, leave: with exclusion no two entries interleave.
        std::ofstream(log, std::ios::app) << "in\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ofstream(log, std::ios::app) << "out\n";
        return std::nullopt;
      });
      ::_exit(e ? 1 : 0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string expect;
  for (int i = 0; i < kProcs; ++i) expect += "in\nout\n";
  EXPECT_EQ(readText(log), expect);
}

// The lock is never reached through a link and must be a regular file.
TEST(StoreLock, RefusesLinksAndOtherFileKinds) {
  StoreDirs sb;
  VHostStore s = sb.store();
  std::filesystem::create_directories(sb.state);
  const std::string lock = s.manifestLockPath();
  const std::string target = sb.tmp / "planted";
  ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
  bool ran = false;
  auto e = s.withManifestLock([&] {
    ran = true;
    return std::optional<Error>();
  });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, "E_INTERNAL");
  EXPECT_TRUE(e->message.starts_with("打开站点清单锁失败: ")) << e->message;
  EXPECT_FALSE(ran);
  EXPECT_FALSE(std::filesystem::exists(target));

  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  e = s.withManifestLock([&] {
    ran = true;
    return std::optional<Error>();
  });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "打开站点清单锁失败: " + lock + " 不是普通文件");
  EXPECT_FALSE(ran);

  // A regular lock file works as before.
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  e = s.withManifestLock([&] {
    ran = true;
    return std::optional<Error>();
  });
  EXPECT_FALSE(e.has_value());
  EXPECT_TRUE(ran);
}

TEST(StoreList, EntriesWithTheirFileStates) {
  StoreDirs sb;
  VHostStore s = sb.store();
  auto empty = listSites(s);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  std::filesystem::create_directories(sb.state);
  SiteManifest m;
  m.sites["live.com"] = s.vhostPath("live.com");
  m.sites["off.com"] = s.vhostPath("off.com");
  m.sites["gone.com"] = s.vhostPath("gone.com");
  ASSERT_TRUE(s.writeManifest(m));
  replaceText(s.vhostPath("live.com"), "server {\n    root /srv/live;\n}\n");
  replaceText(s.disabledVHostPath("off.com"), "server {}\n");

  s.env.installDir = "/opt/app";
  auto l = listSites(s);
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 3u);
  std::map<std::string, SiteInfo> by;
  for (const auto& i : *l) by[i.domain] = i;
  EXPECT_TRUE(by["live.com"].enabled && by["live.com"].exists && !by["live.com"].disabled);
  EXPECT_EQ(by["live.com"].vhostPath, s.vhostPath("live.com"));
  EXPECT_TRUE(by["live.com"].outsideInstall);
  EXPECT_EQ(by["live.com"].outsideInstallHint, kOutsideInstallHint);
  EXPECT_TRUE(!by["off.com"].enabled && by["off.com"].disabled && by["off.com"].exists);
  EXPECT_FALSE(by["off.com"].outsideInstall);
  EXPECT_TRUE(!by["gone.com"].enabled && !by["gone.com"].disabled && !by["gone.com"].exists);
  std::string text;
  by["off.com"].appendJSON(text, "");
  EXPECT_EQ(
      text,
      R"({"domain":"off.com","vhost_path":")" + s.vhostPath("off.com") +
          R"(","enabled":false,"disabled":true,"exists":true,"test_ok":false,"reloaded":false,"test_skipped":false,"reload_skipped":false})");
}

}  // namespace
}  // namespace tarv::vhost
