/*
 * Runs real /bin/sh commands through runProcess and checks what the result reports: the exit code,
 * the captured output, the error text and the flags. Scripts that leave a descendant behind print
 * its pid, which the test reads back from the output and looks up in /proc to see whether the kill
 * reached it. The two tests of the program search change PATH for the whole test process and put
 * it back before their first check. The last test forks a process to play the plugin, because it
 * has to be killed while its command runs.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using tarv::base::ProcessOptions;
using tarv::base::runProcess;
using tarv::base::StderrMode;
using namespace std::chrono_literals;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// A process is gone when it no longer exists or is a zombie waiting for init.
bool processGone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // The open fails once the process has been reaped, as its /proc entry goes with it.
  if (!in) return true;
  std::string line;
  std::getline(in, line);
  // The command name stands in parentheses and may itself hold spaces or a ')', so the state
  // letter is looked for after the last one: in "12 (a) b) Z 1" it is two characters further on.
  auto p = line.rfind(')');
  return p != std::string::npos && p + 2 < line.size() && line[p + 2] == 'Z';
}

bool waitGone(pid_t pid) {
  // 200 looks 10 ms apart give about two seconds. A killed process does not vanish at once, so a
  // single look could come too early.
  for (int i = 0; i < 200; ++i) {
    if (processGone(pid)) return true;
    usleep(10000);
  }
  return false;
}

TEST(RunProcess, ExitStatusAndMergedOutputInWriteOrder) {
  struct Tc {
    std::string script;
    std::string output;
    int exitCode;
    std::string errText;  // empty: success
  };
  // The first case alternates the two streams, so it passes only if the default mode keeps the
  // order of writing between them. A death by signal still counts as exited, with exit code -1 and
  // the signal number in the error text.
  const std::vector<Tc> cases = {
      {"echo a; echo b >&2; echo c; echo d >&2", "a\nb\nc\nd\n", 0, ""},
      {"printf out; exit 3", "out", 3, "exit status 3"},
      {"cat; echo end", "end\n", 0, ""},  // standard input is empty
      {"kill -TERM $$", "", -1, "killed by signal 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = runProcess(sh(c.script));
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.exited);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (c.errText.empty()) {
      EXPECT_FALSE(r.err.has_value()) << r.err->text;
    } else {
      ASSERT_TRUE(r.err.has_value());
      // rfind from position 0 can match only at the start, so this is a prefix test and the error
      // may say more.
      EXPECT_EQ(r.err->text.rfind(c.errText, 0), 0u) << r.err->text;
    }
  }
}

TEST(RunProcess, StandardErrorModes) {
  const std::string script = "echo out; echo err >&2";
  auto discard = runProcess(sh(script), ProcessOptions{5s, StderrMode::kDiscard});
  EXPECT_EQ(discard.output, "out\n");
  auto sep = runProcess(sh(script), ProcessOptions{5s, StderrMode::kSeparate});
  EXPECT_EQ(sep.output, "out\n");
  EXPECT_EQ(sep.errOutput, "err\n");
}

// Reading standard output to its end before touching standard error would deadlock here: the
// second head fills the error pipe and blocks, while the shell still holds standard output open.
TEST(RunProcess, LargeOutputIsReadWhole) {
  // Far more than a pipe buffer on both streams at once.
  auto r = runProcess(sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"),
                      ProcessOptions{10s, StderrMode::kSeparate});
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(r.output.size(), 3000000u);
  EXPECT_EQ(r.errOutput.size(), 2000000u);
}

TEST(RunProcess, OutputPastTheLimitStopsTheCommand) {
  struct Tc {
    std::string script;
    StderrMode mode;
    std::size_t limit;
    bool tooLarge;
  };
  // The limit itself is allowed: 1000 bytes pass and 1001 do not. Discarded standard error does
  // not count, so the last case succeeds with the same script that fails when the stream is kept.
  const std::vector<Tc> cases = {
      {"head -c 1000 /dev/zero", StderrMode::kMerged, 1000, false},
      {"head -c 1001 /dev/zero", StderrMode::kMerged, 1000, true},
      {"head -c 1001 /dev/zero >&2", StderrMode::kSeparate, 1000, true},
      {"head -c 1001 /dev/zero >&2", StderrMode::kDiscard, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = runProcess(sh(c.script), ProcessOptions{5s, c.mode, c.limit});
    EXPECT_EQ(r.outputTooLarge, c.tooLarge);
    EXPECT_EQ(r.err.has_value(), c.tooLarge);
    if (c.tooLarge) {
      EXPECT_EQ(r.err->text, "命令输出过大（超过 1000 字节），已终止命令");
      // What was read up to the limit is kept: 1000 of the 1001 bytes, in whichever string the
      // mode fills.
      EXPECT_EQ(r.output.size() + r.errOutput.size(), 1000u);
    }
  }
}

TEST(RunProcess, EndlessOutputIsCutAtFourMiB) {
  // A command that prints without end, through a child that keeps the pipe
  // open too: the call returns soon after 4 MiB, far inside its time limit,
  // holding no more than that, and the whole group is gone.
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(sh("sleep 30 & echo $!; yes 'a line of output'"), ProcessOptions{20s});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(r.outputTooLarge);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.exited);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->text, "命令输出过大（超过 4 MiB），已终止命令");
  EXPECT_EQ(r.output.size(), tarv::base::kOutputLimit);
  // Bounds the memory held and not just the length, with room for a string that grows by doubling.
  EXPECT_LE(r.output.capacity(), 2 * tarv::base::kOutputLimit);
  // stoi stops at the first newline, so it reads just the pid, which the script prints before yes
  // starts.
  pid_t grandchild = std::stoi(r.output);
  EXPECT_TRUE(waitGone(grandchild)) << "grandchild " << grandchild << " survived the group kill";
}

TEST(RunProcess, ProgramNotFound) {
  const std::string dir = ::testing::TempDir() + "process-empty-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const char* old = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // With an empty directory as the whole PATH even sh cannot be found, which the lookPath call
  // below relies on.
  setenv("PATH", dir.c_str(), 1);
  auto r = runProcess({"surely-no-such-program", "-t"});
  auto look = tarv::base::lookPath("sh");
  setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(dir);

  EXPECT_FALSE(r.started);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->notExist());
  EXPECT_NE(r.err->text.find("\"surely-no-such-program\""), std::string::npos) << r.err->text;
  EXPECT_FALSE(look.has_value());

  // A missing absolute path must give the same notExist error as a bare name that PATH does not
  // hold.
  auto abs = runProcess({"/nonexistent/dir/prog"});
  EXPECT_FALSE(abs.started);
  ASSERT_TRUE(abs.err.has_value());
  EXPECT_TRUE(abs.err->notExist()) << abs.err->text;
}

TEST(RunProcess, LookPathSkipsNonExecutables) {
  const std::string base = ::testing::TempDir() + "process-look-" + std::to_string(getpid());
  std::filesystem::create_directories(base + "/a");
  std::filesystem::create_directories(base + "/b");
  std::ofstream(base + "/a/tool") << "#!/bin/sh\n";  // not executable
  std::ofstream(base + "/b/tool") << "#!/bin/sh\n";
  chmod((base + "/b/tool").c_str(), 0755);
  std::filesystem::create_directories(base + "/c/tool");  // a directory
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  // The two entries to pass over come first: c holds a directory called tool, a holds a file
  // without execute permission. A search that stops at the first matching name would not reach b.
  setenv("PATH", (base + "/c:" + base + "/a:" + base + "/b").c_str(), 1);
  auto p = tarv::base::lookPath("tool");
  setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(base);
  ASSERT_TRUE(p.has_value()) << p.error().text;
  EXPECT_EQ(*p, base + "/b/tool");
}

TEST(RunProcess, TimeoutKillsTheGroupAndKeepsEarlierOutput) {
  // The child forks a grandchild that keeps the pipe open and then waits.
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(sh("echo before; sleep 30 & echo $!; wait"), ProcessOptions{1500ms});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  // The shell was still in its wait when it was killed, so it has no exit of its own to report,
  // unlike the shell in the next test.
  EXPECT_FALSE(r.exited);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->timeout);
  EXPECT_EQ(r.err->text, "timed out after 1.5s");
  // The sleep holds the pipe for 30 seconds, so a call that waited for the end of output without
  // killing it would miss this bound.
  EXPECT_LT(took, 5s);
  ASSERT_EQ(r.output.rfind("before\n", 0), 0u) << r.output;
  // "before" and its newline take 7 characters; the pid follows.
  pid_t grandchild = std::stoi(r.output.substr(7));
  EXPECT_TRUE(waitGone(grandchild)) << "grandchild " << grandchild << " survived the group kill";
}

TEST(RunProcess, GrandchildOutsideTheGroupDoesNotHangTheRunner) {
  // The direct child exits at once; a grandchild in its own session keeps
  // the pipe open where the group kill cannot reach it.
  auto start = std::chrono::steady_clock::now();
  // A background job of a non-interactive shell is not a group leader, so setsid starts the new
  // session without forking and $! is the pid of the sleep itself.
  auto r = runProcess(sh("setsid sleep 30 & echo $!"), ProcessOptions{1500ms});
  auto took = std::chrono::steady_clock::now() - start;
  // Both flags are set together: the shell ended by itself, but the open pipe kept the call
  // reading until the time limit.
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.exited);
  EXPECT_LT(took, 5s);
  ASSERT_FALSE(r.output.empty());
  pid_t escaped = std::stoi(r.output);
  // The grandchild has to be alive here, or the test would not show that the call returned while
  // the pipe was still open. It is then killed so that it does not outlive the test.
  EXPECT_FALSE(processGone(escaped));
  ::kill(escaped, SIGKILL);
}

// Whole seconds carry no fraction, and below one second the unit changes: 250 ms is "250ms", not
// "0.25s".
TEST(FormatDuration, Texts) {
  EXPECT_EQ(tarv::base::formatDuration(20000ms), "20s");
  EXPECT_EQ(tarv::base::formatDuration(1500ms), "1.5s");
  EXPECT_EQ(tarv::base::formatDuration(250ms), "250ms");
}

}  // namespace

namespace {

// A child of the plugin dies with it: the process that runs a long command is
// killed, and the command goes too (it runs in its own group, so only the
// death signal reaches it).
TEST(RunProcess, ChildDiesWithThePlugin) {
  const std::string pidFile =
      (std::filesystem::temp_directory_path() / ("process-test-pdeathsig-" + std::to_string(::getpid()))).string();
  // A file left by an earlier run with the same pid would be read as the pid of this command.
  std::filesystem::remove(pidFile);
  const pid_t plugin = ::fork();
  ASSERT_GE(plugin, 0);
  // The argument after the script becomes $0, here the pid file. The pid is written under another
  // name and then renamed, so the loop below cannot read half a number, and exec keeps the pid, so
  // $$ is also that of the sleep.
  if (plugin == 0) {
    (void)runProcess({"/bin/sh", "-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 30", pidFile},
                     ProcessOptions{60s});
    ::_exit(0);
  }
  pid_t child = 0;
  // Waits up to about ten seconds for the file; a pid of 0 means that it is not there yet.
  for (int i = 0; i < 1000 && child == 0; ++i) {
    std::ifstream in(pidFile);
    if (!(in >> child)) {
      child = 0;
      usleep(10000);
    }
  }
  ::kill(plugin, SIGKILL);
  // Reaping the plugin makes sure that it is dead before the command is looked for, and it happens
  // before an assertion can leave the test.
  int status = 0;
  ::waitpid(plugin, &status, 0);
  std::filesystem::remove(pidFile);
  ASSERT_GT(child, 0) << "the command never started";
  EXPECT_TRUE(waitGone(child)) << "command " << child << " outlived the killed plugin";
  ::kill(child, SIGKILL);
}

}  // namespace
