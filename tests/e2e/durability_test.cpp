// Changes reported done survive a power loss: every rename and removal the
// plugin makes in conf.d or its state directory is followed by a flush of
// that directory. The plugin runs under strace, which records the calls.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "support/harness.h"

using namespace tarv::e2e;

namespace {

// One recorded call: a change of a name in a directory, or a directory flush.
struct Step {
  bool change = false;  // rename or unlink; else a flushed directory
  std::string dir;
  std::string line;
};

// The changes under root and the directories flushed, in call order. A
// descriptor stands for a directory from the open that made it until it is
// closed or the number is given to another file.
std::vector<Step> stepsOf(const std::string& trace, const std::string& root) {
  static const RE2 kRenameRE(R"re(rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]+)", (?:AT_FDCWD, )?"([^"]+)".*\)\s+= 0)re");
  static const RE2 kUnlinkRE(R"re(unlink(?:at)?\((?:AT_FDCWD, )?"([^"]+)"(?:, 0)?\)\s+= 0)re");
  static const RE2 kOpenRE(R"re(open(?:at)?\((?:AT_FDCWD, |\d+, )?"([^"]+)", ([^)]*)\)\s+= (\d+))re");
  static const RE2 kDupRE(R"re((?:dup[23]?\(\d+.*|fcntl\(\d+, F_DUPFD(?:_CLOEXEC)?.*)\)\s+= (\d+))re");
  static const RE2 kCloseRE(R"re(close\((\d+)\)\s+= )re");
  static const RE2 kFsyncRE(R"re(fsync\((\d+)\)\s+= 0)re");
  std::vector<Step> steps;
  std::map<std::string, std::string> openDirs;  // "pid fd" -> directory
  for (auto raw : tarv::base::split(trace, '\n')) {
    const std::string line(raw);
    std::string pid = line.substr(0, line.find(' '));
    std::string from, to, flags, fd;
    if (RE2::PartialMatch(line, kRenameRE, &from, &to)) {
      if (to.starts_with(root)) steps.push_back({true, tarv::base::dirName(to), line});
    } else if (RE2::PartialMatch(line, kUnlinkRE, &from)) {
      if (from.starts_with(root)) steps.push_back({true, tarv::base::dirName(from), line});
    } else if (RE2::PartialMatch(line, kOpenRE, &to, &flags, &fd)) {
      if (flags.find("O_DIRECTORY") != std::string::npos && to.starts_with("/")) {
        openDirs[pid + " " + fd] = to;
      } else {
        openDirs.erase(pid + " " + fd);
      }
    } else if (RE2::PartialMatch(line, kDupRE, &fd)) {
      openDirs.erase(pid + " " + fd);
    } else if (RE2::PartialMatch(line, kCloseRE, &fd)) {
      openDirs.erase(pid + " " + fd);
    } else if (RE2::PartialMatch(line, kFsyncRE, &fd)) {
      if (auto it = openDirs.find(pid + " " + fd); it != openDirs.end()) steps.push_back({false, it->second, line});
    }
  }
  return steps;
}

// The plugin run under strace for the calls, in order; the trace.
std::string traceCalls(PluginSandbox& sb, const std::vector<std::pair<std::string, Json>>& calls) {
  const std::string trace = sb.path("trace.log");
  const std::string wrapper = sb.binDir() + "/traced-plugin";
  writeText(wrapper,
            "#!/bin/sh\nexec strace -f -q -o " + shellQuote(trace) +
                " -e trace=rename,renameat,renameat2,unlink,unlinkat,open,openat,close,dup,dup2,dup3,fcntl,fsync " +
                TARV_PLUGIN_BIN + " \"$@\"\n",
            0755);
  auto opts = sb.spawnOptions();
  opts.pluginPath = wrapper;
  {
    auto p = Plugin::start(opts);
    EXPECT_TRUE(p) << p.error().text;
    if (!p) return "";
    for (const auto& [method, params] : calls) {
      Answer a = (*p)->call(method, params);
      EXPECT_TRUE(a.ok || a.code == "E_INVALID") << method << ": " << a.str();
    }
  }
  // The plugin has ended once strace has written its last record.
  waitFor([&] { return RE2::PartialMatch(readText(trace), R"re(\+\+\+ (exited with|killed by) .*\+\+\+\n$)re"); },
          Millis(3000));
  return readText(trace);
}

// Every change is followed by a flush of its directory before the next
// change; the number of changes seen.
int expectEveryChangeFlushed(const std::string& traced, const std::string& root) {
  const auto steps = stepsOf(traced, root);
  int changes = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].change) continue;
    ++changes;
    bool flushed = false;
    for (std::size_t j = i + 1; j < steps.size() && !steps[j].change && !flushed; ++j)
      flushed = steps[j].dir == steps[i].dir;
    EXPECT_TRUE(flushed) << "no flush of " << steps[i].dir << " after: " << steps[i].line;
  }
  return changes;
}

// A file fsync'd on a number that stood for a directory before is not a
// flush of that directory.
TEST(Durability, TraceReadsDescriptorsExactly) {
  const std::string trace =
      "1 openat(AT_FDCWD, \"/s/conf.d\", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 5\n"
      "1 fsync(5) = 0\n"
      "1 close(5) = 0\n"
      "1 rename(\"/s/conf.d/.t.tmp\", \"/s/conf.d/a.conf\") = 0\n"
      "1 openat(AT_FDCWD, \"/s/conf.d/b.conf\", O_WRONLY|O_CREAT, 0600) = 5\n"
      "1 fsync(5) = 0\n"
      "1 openat(AT_FDCWD, \"/s/state\", O_RDONLY|O_DIRECTORY) = 6\n"
      "1 fcntl(6, F_DUPFD_CLOEXEC, 0) = 7\n"
      "1 fsync(7) = 0\n"
      "1 fsync(6) = 0\n";
  const auto steps = stepsOf(trace, "/s");
  ASSERT_EQ(steps.size(), 3U);
  EXPECT_EQ(steps[0].dir, "/s/conf.d");
  EXPECT_FALSE(steps[0].change);
  EXPECT_TRUE(steps[1].change);
  EXPECT_EQ(steps[2].dir, "/s/state");
  EXPECT_FALSE(steps[2].change);
}

TEST(Durability, EveryRenameAndRemovalIsFollowedByADirectoryFlush) {
  if (!tarv::base::lookPath("strace")) GTEST_SKIP() << "strace is not installed";
  PluginSandbox sb("durable");
  const std::string root = sb.makeSiteRoot("a.test", {});
  const std::string traced = traceCalls(
      sb, {
              {"config.set", {{"values", {{"nginx_mode", "off"}, {"host_conf_dir", sb.confDir()}}}}},
              {"site.create", {{"domain", "a.test"}, {"root", root}}},
              {"site.create", {{"domain", "a.test"}, {"root", root}, {"port", 8081}}},  // over the old file: a backup
              {"site.setIndex", {{"domain", "a.test"}, {"files", {"home.htm"}}}},
              {"site.disable", {{"domain", "a.test"}}},
              {"site.enable", {{"domain", "a.test"}}},
              {"site.setPassword", {{"domain", "a.test"}, {"username", "admin"}, {"password", "durable-secret"}}},
              {"site.clone", {{"source_domain", "a.test"}, {"new_domain", "b.test"}}},
              {"site.clearPassword", {{"domain", "a.test"}}},
              {"site.delete", {{"domain", "b.test"}}},
              {"site.delete", {{"domain", "a.test"}}},
          });
  ASSERT_FALSE(traced.empty());
  EXPECT_GE(expectEveryChangeFlushed(traced, sb.dir()), 13)
      << "every step above renames or removes files; the trace ends with:\n"
      << traced.substr(traced.size() > 1500 ? traced.size() - 1500 : 0);
}

// The undo paths: a create over a managed site and a delete, each refused by
// nginx's test, put the backup back; that rename is flushed too.
TEST(Durability, RollbacksFlushTheRestoredBackup) {
  if (!tarv::base::lookPath("strace")) GTEST_SKIP() << "strace is not installed";
  PluginSandbox sb("durundo");
  FakeCommand fake(sb.binDir() + "/nginx");
  fake.set({nginxTest(0), nginxReload(0)});
  sb.setEnv(fakeNginxEnv(fake));
  const std::string root = sb.makeSiteRoot("a.test", {});
  ASSERT_TRUE(callOnce(sb, "site.create", {{"domain", "a.test"}, {"root", root}}).ok);
  fake.set({nginxTest(1, "refused")});
  const std::string traced = traceCalls(sb, {
                                                {"site.create", {{"domain", "a.test"}, {"root", root}, {"port", 8081}}},
                                                {"site.delete", {{"domain", "a.test"}}},
                                            });
  ASSERT_FALSE(traced.empty());
  // Each: backup written, file replaced or removed, then the undo's rename.
  EXPECT_GE(expectEveryChangeFlushed(traced, sb.dir()), 4) << traced;
  EXPECT_NE(traced.find(".bak."), std::string::npos);
}

}  // namespace
