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

// The changes under root and the directories flushed, in call order.
std::vector<Step> stepsOf(const std::string& trace, const std::string& root) {
  static const RE2 kRenameRE(R"re(rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]+)", (?:AT_FDCWD, )?"([^"]+)".*\)\s+= 0)re");
  ;
  static const RE2 kUnlinkRE(R"re(unlink(?:at)?\((?:AT_FDCWD, )?"([^"]+)"(?:, 0)?\)\s+= 0)re");
  ;
  static const RE2 kOpenDirRE(R"re(open(?:at)?\((?:AT_FDCWD, )?"([^"]+)", [^)]*O_DIRECTORY[^)]*\)\s+= (\d+))re");
  ;
  static const RE2 kFsyncRE(R"re(fsync\((\d+)\)\s+= 0)re");
  ;
  std::vector<Step> steps;
  std::map<std::string, std::string> openDirs;  // "pid fd" -> directory
  for (auto raw : tarv::base::split(trace, '\n')) {
    const std::string line(raw);
    std::string pid = line.substr(0, line.find(' '));
    std::string from, to, fd;
    if (RE2::PartialMatch(line, kRenameRE, &from, &to)) {
      if (to.starts_with(root)) steps.push_back({true, tarv::base::dirName(to), line});
    } else if (RE2::PartialMatch(line, kUnlinkRE, &from)) {
      if (from.starts_with(root)) steps.push_back({true, tarv::base::dirName(from), line});
    } else if (RE2::PartialMatch(line, kOpenDirRE, &to, &fd)) {
      openDirs[pid + " " + fd] = to;
    } else if (RE2::PartialMatch(line, kFsyncRE, &fd)) {
      if (auto it = openDirs.find(pid + " " + fd); it != openDirs.end()) steps.push_back({false, it->second, line});
    }
  }
  return steps;
}

TEST(Durability, EveryRenameAndRemovalIsFollowedByADirectoryFlush) {
  if (!tarv::base::lookPath("strace")) GTEST_SKIP() << "strace is not installed";
  Sandbox sb("durable");
  const std::string trace = sb.path("trace.log");
  const std::string wrapper = sb.binDir() + "/traced-plugin";
  writeText(wrapper,
            "#!/bin/sh\nexec strace -f -q -o " + shellQuote(trace) +
                " -e trace=rename,renameat,renameat2,unlink,unlinkat,open,openat,fsync " + TARV_PLUGIN_BIN +
                " \"$@\"\n",
            0755);
  auto opts = sb.spawnOptions();
  opts.pluginPath = wrapper;
  {
    auto p = Plugin::start(opts);
    ASSERT_TRUE(p) << p.error().text;
    const std::string root = sb.makeSiteRoot("a.test", {});
    for (const auto& [method, params] : std::vector<std::pair<std::string, Json>>{
             {"config.set", {{"values", {{"nginx_mode", "off"}, {"host_conf_dir", sb.confDir()}}}}},
             {"site.create", {{"domain", "a.test"}, {"root", root}}},
             {"site.create", {{"domain", "a.test"}, {"root", root}, {"port", 8081}}},  // over the old file: a backup
             {"site.setIndex", {{"domain", "a.test"}, {"files", {"home.htm"}}}},
             {"site.disable", {{"domain", "a.test"}}},
             {"site.enable", {{"domain", "a.test"}}},
             {"site.delete", {{"domain", "a.test"}}},
         }) {
      Answer a = (*p)->call(method, params);
      ASSERT_TRUE(a.ok) << method << ": " << a.str();
    }
  }
  // The plugin has ended once strace has written its last record.
  waitFor([&] { return RE2::PartialMatch(readText(trace), R"re(\+\+\+ (exited with|killed by) .*\+\+\+\n$)re"); },
          Millis(3000));
  const std::string traced = readText(trace);
  ASSERT_FALSE(traced.empty());
  const auto steps = stepsOf(traced, sb.dir());
  int changes = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].change) continue;
    ++changes;
    // The directory is flushed before the next change is made.
    bool flushed = false;
    for (std::size_t j = i + 1; j < steps.size() && !steps[j].change && !flushed; ++j)
      flushed = steps[j].dir == steps[i].dir;
    EXPECT_TRUE(flushed) << "no flush of " << steps[i].dir << " after: " << steps[i].line;
  }
  EXPECT_GE(changes, 8) << "every step above renames or removes files; the trace ends with:\n"
                        << traced.substr(traced.size() > 1500 ? traced.size() - 1500 : 0);
}

}  // namespace
