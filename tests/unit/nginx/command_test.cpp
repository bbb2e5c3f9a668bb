/*
 * Exercises running nginx commands, as child processes or through a channel function, and turning
 * what they return into messages and errors. An outcome from runCommand, runViaRootAction or an
 * NginxRunner carries the output and an optional fault; describeCommand makes text of the two, and
 * needRoot and needRootCommandErr decide whether missing root rights were the cause. Faults from
 * writing or deleting vhost files take their own path through vhostWriteErr and vhostDeleteErr.
 * Shell scripts in temporary directories replace nginx in most child process runs, and the tests
 * that drop to another user are skipped unless started as root. The last tests read server names
 * out of a configuration dump.
 */
#include "nginx/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "nginx/runner.h"
#include "support/env_guard.h"
#include "support/fake_command.h"
#include "support/temp_dir.h"

namespace {

using namespace tarv::nginx;
using namespace std::chrono_literals;
using tarv::pluginapi::Fault;
using tarv::testsupport::EnvGuard;
using tarv::testsupport::TempDir;
using tarv::testsupport::writeScript;

// Counts copies of s, not bytes: 4096 copies of the two-byte é are 8192 bytes. A count of zero
// gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RunCommand, RealChildProcesses) {
  TempDir d;
  // Writes to stdout, stderr and stdout again, so the expected text below also proves that both
  // streams are merged in the order written.
  writeScript(d / "nginx", "echo \"args:$*\"; echo 'to stderr' >&2; echo last; exit 1");
  writeScript(d / "ok", "printf 'fine'");
  // The flags go after the spec's own arguments, which gives -c /x.conf -s reload.
  auto o = runCommand(CommandSpec{{d / "nginx", "-c", "/x.conf"}, false}, kReloadFlags);
  EXPECT_TRUE(o.ran);
  EXPECT_EQ(o.output, "args:-c /x.conf -s reload\nto stderr\nlast\n");
  ASSERT_TRUE(o.err.has_value());
  // The fault holds just the exit status; the output stays separate until describeCommand joins
  // them.
  EXPECT_EQ(o.err->text, "exit status 1");
  EXPECT_FALSE(o.passed());

  auto ok = runCommand(CommandSpec{{d / "ok"}, false}, kTestFlags);
  EXPECT_TRUE(ok.passed());
  EXPECT_EQ(ok.output, "fine");

  // Looked up on the search path; a missing program is an ordinary outcome.
  EnvGuard env;
  // With the temporary directory as the whole search path, the bare name nginx finds the script
  // and not an installed server.
  env.pathOnly(d.path());
  auto viaPath = runCommand(CommandSpec{{"nginx"}, false}, kTestFlags);
  // rfind from position 0 is a prefix test. The lines after the first are the same as in the
  // reload run above.
  EXPECT_EQ(viaPath.output.rfind("args:-t\n", 0), 0u);
  auto missing = runCommand(CommandSpec{{"nginx-not-installed"}, false}, kTestFlags);
  // ran is true although no program started: it means that the command was not skipped. The
  // failure itself is in err, which names the program.
  EXPECT_TRUE(missing.ran);
  ASSERT_TRUE(missing.err.has_value());
  EXPECT_NE(missing.err->text.find("nginx-not-installed"), std::string::npos);
  EXPECT_EQ(missing.output, "");
}

TEST(RunCommand, LongOutputKeptWholeAndCutInMessages) {
  TempDir d;
  // 5000 two-byte characters, with blanks around them.
  writeScript(d / "nginx",
              "printf '  '; i=0; while [ $i -lt 5000 ]; do printf 'é'; i=$((i+1)); done; printf '\\n'; exit 2");
  auto o = runCommand(CommandSpec{{d / "nginx"}, false}, kTestFlags);
  // Two leading blanks, 5000 characters of two bytes and a newline make 10003 bytes, so nothing is
  // trimmed or cut at this stage.
  EXPECT_EQ(o.output.size(), 2 + 5000 * 2 + 1);
  // The text is trimmed first and then cut by characters. A limit of 4096 bytes would have kept
  // just 2048 of these.
  EXPECT_EQ(describeCommand(o.output, o.err), "exit status 2: " + repeat("é", 4096) + "…（输出截断）");
}

TEST(RunCommand, TimeLimitOfTwentySecondsKillsTheGroup) {
  TempDir d;
  // A forked child keeps the pipe open after the command's own sleep.
  writeScript(d / "nginx", "echo started; sleep 120 & echo $! > '" + (d / "child.pid") + "'; sleep 120");
  auto start = std::chrono::steady_clock::now();
  auto o = runCommand(CommandSpec{{d / "nginx"}, false}, kTestFlags);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 20s);
  // Ten seconds of slack for a slow machine, still far below the 120 seconds that the script would
  // take.
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(o.ran);
  ASSERT_TRUE(o.err.has_value());
  EXPECT_EQ(o.err->text, "命令超时（20s）");
  EXPECT_TRUE(o.err->timeout);
  // What was written before the kill is kept and not lost with the timeout.
  EXPECT_EQ(o.output, "started\n");
  EXPECT_EQ(describeCommand(o.output, o.err), "命令超时（20s）: started");

  std::ifstream in(d / "child.pid");
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  bool gone = false;
  // The forked child is not a child of this process, so it cannot be waited for and is polled
  // instead: 200 rounds of 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream st("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    // A missing stat file means that the process is gone. State Z, which follows the command name
    // in parentheses, counts as well: the process is dead and merely waits to be reaped.
    gone = !std::getline(st, line) || line.find(") Z") != std::string::npos;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone) << "the forked child outlived the time limit";
}

TEST(Run, DisabledSpecsAndTheChannel) {
  int calls = 0;
  NginxRunner r;
  r.mode = tarv::settings::NginxMode::kHost;
  // A path that does not exist shows which way a run went: the channel answers without it, and a
  // local run fails on it.
  r.test = CommandSpec{{"/nonexistent/other-nginx"}, false};
  // The second field disables the command. It is checked before the channel, as the count of zero
  // calls below shows.
  r.reload = CommandSpec{{}, true};
  r.channel = [&](std::string_view action) -> tarv::pluginapi::Result<RootActionOutput> {
    ++calls;
    EXPECT_EQ(action, "nginx-test");
    return RootActionOutput{"a", "b", 1};
  };

  auto skipped = r.runReload();
  EXPECT_FALSE(skipped.ran);
  EXPECT_TRUE(skipped.skipped());
  EXPECT_EQ(skipped.output, "");
  EXPECT_FALSE(skipped.err.has_value());
  EXPECT_EQ(calls, 0);

  // The host decides what runs: the command spec's program is not used.
  auto viaChannel = r.runTest();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(viaChannel.ran);
  // The action's stdout "a" and stderr "b" are joined in that order.
  EXPECT_EQ(viaChannel.output, "ab");
  ASSERT_TRUE(viaChannel.err.has_value());
  // The exit code and the action name make up the fault's text; the output is not repeated in it.
  EXPECT_EQ(viaChannel.err->text, "命令退出码 1（内核 root-action nginx-test）");

  // Only host mode uses the channel.
  r.mode = tarv::settings::NginxMode::kDocker;
  auto local = r.runTest();
  // The count stays at 1, so this run bypassed the channel and tried the missing program itself.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(local.err.has_value());
  EXPECT_TRUE(local.err->notExist()) << local.err->text;
}

TEST(RunViaRootAction, FailuresKeepTheRefusal) {
  auto refused = runViaRootAction(
      [](std::string_view) -> tarv::pluginapi::Result<RootActionOutput> {
        return std::unexpected(Fault::fromRefusal({"E_NEED_ROOT", "内核不是 root", ""}));
      },
      "nginx-reload");
  EXPECT_TRUE(refused.ran);
  // A refused call has no command output, so the refusal's code and message take its place.
  EXPECT_EQ(refused.output, "E_NEED_ROOT: 内核不是 root");
  ASSERT_TRUE(refused.err && refused.err->refusal);
  // Decided by the refusal's code, which is why the refusal has to survive inside the fault.
  EXPECT_TRUE(refused.needRoot());

  auto ok = runViaRootAction(
      [](std::string_view) -> tarv::pluginapi::Result<RootActionOutput> {
        return RootActionOutput{"out", "", 0};
      },
      "nginx-dump");
  EXPECT_TRUE(ok.passed());
  EXPECT_EQ(ok.output, "out");
}

TEST(DescribeCommand, Cases) {
  const std::optional<Fault> none;
  const std::optional<Fault> err = Fault::make("exit status 1");
  EXPECT_EQ(describeCommand("  \n ok \t", none), "ok");
  // Output of blanks counts as empty, so no colon is left hanging after the error.
  EXPECT_EQ(describeCommand(" \n\t ", err), "exit status 1");
  EXPECT_EQ(describeCommand("boom\n", err), "exit status 1: boom");
  // Exactly 4096 characters is still within the limit and gets no truncation mark.
  EXPECT_EQ(describeCommand(repeat("x", 4096), none), repeat("x", 4096));
  EXPECT_EQ(describeCommand(repeat("x", 5000), none), repeat("x", 4096) + "…（输出截断）");
  // One character over the limit, each three bytes long, so the cut must fall between characters.
  EXPECT_EQ(describeCommand(repeat("中", 4097), none), repeat("中", 4096) + "…（输出截断）");
}

// A refused channel call: its output is the refusal's text, shown once.
TEST(DescribeCommand, ChannelRefusalShownOnce) {
  auto refused = runViaRootAction(
      [](std::string_view) -> tarv::pluginapi::Result<RootActionOutput> {
        return std::unexpected(Fault::fromRefusal({"E_UPSTREAM", "reload refused", ""}));
      },
      "nginx-reload");
  // Output and fault text are the same string here; joining them blindly would print the refusal
  // twice.
  EXPECT_EQ(describeCommand(refused.output, refused.err), "E_UPSTREAM: reload refused");
  const std::optional<Fault> err = Fault::make("exit status 1");
  // Output that merely begins with the error's text is not the same text, so it is still appended
  // in full.
  EXPECT_EQ(describeCommand("exit status 1 and more", err), "exit status 1: exit status 1 and more");
}

TEST(NeedRoot, MarkersAndRefusals) {
  struct Tc {
    std::string output;
    std::optional<Fault> err;
    bool want;
  };
  // Wrapping puts a prefix before the text but keeps the refusal, so the code can still be found.
  Fault refusedNeedRoot = Fault::fromRefusal({"E_NEED_ROOT", "whatever", ""}).wrap("outer: ");
  Fault refusedOther = Fault::fromRefusal({"E_INVALID", "bad", ""});
  // Markers match in any letter case, in the output or in the fault's text. The "(13:" form also
  // covers systems whose error text is translated. Without a fault the answer is false even if a
  // marker is present, because the command succeeded. A refusal with E_NEED_ROOT needs no marker
  // at all.
  const std::vector<Tc> cases = {
      {"nginx: [alert] could not open error log file: open() \"/var/log/nginx/error.log\" failed (13: Permission "
       "denied)",
       Fault::make("exit status 1"), true},
      {"open() \"/run/nginx.pid\" failed (13: 没有权限)", Fault::make("exit status 1"), true},
      {"PERMISSION DENIED", Fault::make("exit status 1"), true},
      {"", Fault::make("kill: Operation Not Permitted"), true},
      {"syntax error", Fault::make("exit status 1"), false},
      {"permission denied", std::nullopt, false},
      {"no markers here", refusedNeedRoot, true},
      {"", refusedOther, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    CommandOutcome o{c.output, c.err, true};
    EXPECT_EQ(o.needRoot(), c.want);
  }
  EXPECT_TRUE(looksLikePermissionDenied("x FAILED (13: y"));
}

TEST(NeedRootCommandErr, BuildsTheRootHint) {
  // A fault without a permission marker yields no error here, which leaves the caller to report it
  // in another way.
  CommandOutcome plain{"syntax error", Fault::make("exit status 1"), true};
  EXPECT_FALSE(needRootCommandErr(plain, "nginx 配置校验").has_value());

  CommandOutcome denied{"failed (13: Permission denied)\n", Fault::make("exit status 1"), true};
  auto e = needRootCommandErr(denied, "nginx 重载");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, "E_NEED_ROOT");
  // The step's name comes first, then the same text that describeCommand gives, so the trailing
  // newline of the output is gone.
  EXPECT_EQ(e->message, "nginx 重载失败：exit status 1: failed (13: Permission denied)");
  auto hint = nlohmann::json::parse(e->detail);
  EXPECT_EQ(hint.size(), 1u);
  EXPECT_EQ(hint["hint"].get<std::string>().rfind("nginx 命令需要 root：请以 root 启动 Tarv", 0), 0u);
}

TEST(ErrorBuilders, HintAlwaysPresent) {
  auto a = needRootErr("m", "");
  EXPECT_EQ(a.code, "E_NEED_ROOT");
  // Compared as raw text, which fixes the spacing too. The hint key is written even for an empty
  // hint, so a reader of the detail can rely on it.
  EXPECT_EQ(a.detail, R"({"hint":""})");
  auto b = conflictErr("c", "h");
  EXPECT_EQ(b.code, "E_CONFLICT");
  EXPECT_EQ(b.message, "c");
  EXPECT_EQ(b.detail, R"({"hint":"h"})");
}

TEST(VHostErrors, RefusalsAndFallbacks) {
  const std::string dir = "/nonexistent/conf.d";
  // Wrapped on purpose: the expected message below is the refusal's own, without this prefix.
  Fault needRoot = Fault::fromRefusal({"E_NEED_ROOT", "内核未以 root 运行", "ignored"}).wrap("写入失败: ");
  Fault invalid = Fault::fromRefusal({"E_INVALID", "未知字段 content", "x"});
  Fault plain = Fault::os(EIO, "write /etc/nginx/conf.d/tarv-site-a.conf");

  auto w = vhostWriteErr(dir, needRoot);
  EXPECT_EQ(w.code, "E_NEED_ROOT");
  EXPECT_EQ(w.message, "内核未以 root 运行");
  // For E_NEED_ROOT the refusal's own detail gives way to a hint on the controlled write channel.
  EXPECT_EQ(nlohmann::json::parse(w.detail)["hint"].get<std::string>().rfind("写 vhost 走内核受控写通道：", 0), 0u);
  auto d = vhostDeleteErr(dir, needRoot);
  EXPECT_EQ(d.code, "E_NEED_ROOT");
  EXPECT_EQ(
      nlohmann::json::parse(d.detail)["hint"].get<std::string>().rfind("删除 vhost 走内核受控删除通道（ADR-0053）", 0),
      0u);

  // Both functions have the same signature, so one loop covers them. Refusals with another code
  // keep their code and message, and their detail becomes the hint.
  for (auto* fn : {&vhostWriteErr, &vhostDeleteErr}) {
    auto e = fn(dir, invalid);
    EXPECT_EQ(e.code, "E_INVALID");
    EXPECT_EQ(e.message, "未知字段 content");
    EXPECT_EQ(e.detail, R"({"hint":"x"})");
  }
  // Without a refusal, and with an error that is not about permissions, the fault's text follows a
  // fixed prefix and the detail stays empty.
  auto e1 = vhostWriteErr(dir, plain);
  EXPECT_EQ(e1.code, "E_INTERNAL");
  EXPECT_EQ(e1.message, "写入 vhost 失败: " + plain.text);
  EXPECT_EQ(e1.detail, "");
  auto e2 = vhostDeleteErr(dir, plain);
  EXPECT_EQ(e2.message, "删除 vhost 失败: " + plain.text);
}

// Runs fn in a child process that has dropped to user nobody, and returns
// what it wrote to the pipe.
std::string asNobody(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  // The child can report just through the text it writes: a failed expectation in it would be
  // counted in its own copy of the test state and lost to the parent.
  if (pid == 0) {
    close(p[0]);
    // The group is dropped first, because after setuid the process no longer has the right to
    // change it.
    std::string out = (setgid(65534) == 0 && setuid(65534) == 0) ? fn() : "setuid failed";
    (void)!write(p[1], out.data(), out.size());
    // Leaves without running exit handlers or flushing stdio buffers copied from the parent, which
    // would otherwise act twice.
    _exit(0);
  }
  // While the parent holds its own write end, read would not see the end of the pipe and the loop
  // below would not finish.
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  // Waits after the pipe is drained; waiting first could block both sides if the child filled the
  // pipe.
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(NeedRootForConfDir, RootOwnedDirectoryAndUnprivilegedPlugin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the directory and drop to nobody";
  TempDir d;
  // Lets nobody pass through the temporary directory; otherwise the checks below would fail on the
  // path and not on the ownership of conf.d.
  chmod(d.path().c_str(), 0755);
  const std::string rootDir = d / "conf.d";
  const std::string otherDir = d / "other";
  std::filesystem::create_directories(rootDir);
  std::filesystem::create_directories(otherDir);
  chmod(rootDir.c_str(), 0755);
  // Any owner other than root would do; the number needs no account behind it.
  ASSERT_EQ(chown(otherDir.c_str(), 1234, 1234), 0);

  // As root: never a need-root error.
  Fault denied = Fault::os(EACCES, "open " + rootDir + "/tarv-site-a.conf");
  EXPECT_FALSE(needRootForConfDir(rootDir, denied).has_value());
  // With no need-root case found, the same fault falls through to the general write error.
  EXPECT_EQ(vhostWriteErr(rootDir, denied).code, "E_INTERNAL");

  auto out = asNobody([&] {
    // A real write into the root-owned directory fails with EACCES.
    auto fd = open((rootDir + "/tarv-site-a.conf").c_str(), O_WRONLY | O_CREAT, 0644);
    Fault real = Fault::os(errno, "open " + rootDir + "/tarv-site-a.conf");
    if (fd >= 0) return std::string("write unexpectedly allowed");
    std::string s;
    // The fault, the directory's owner and the current user all count. The calls further down
    // change one thing at a time: another owner, an I/O error and a missing directory each give
    // none.
    auto e = needRootForConfDir(rootDir, real);
    // Just the first 40 bytes of the hint are compared, and the expected text below is cut to the
    // same length.
    s +=
        e ? e->code + "|" + e->message + "|" + nlohmann::json::parse(e->detail)["hint"].get<std::string>().substr(0, 40)
          : "none";
    s += "\n";
    s += needRootForConfDir(otherDir, Fault::os(EPERM, "x")) ? "other:err" : "other:none";
    s += needRootForConfDir(rootDir, Fault::os(EIO, "x")) ? " eio:err" : " eio:none";
    s += needRootForConfDir(d / "missing", Fault::os(EACCES, "x")) ? " missing:err" : " missing:none";
    s += " write:" + vhostWriteErr(rootDir, real).code;
    return s;
  });
  const std::string want = "E_NEED_ROOT|conf.d 目录 " + rootDir + " 属于 root 且当前用户无权写入（open " + rootDir +
                           "/tarv-site-a.conf: Permission denied）|" +
                           std::string(
                               "写 vhost 走内核受控写通道（ADR-0052），不需要给插件用户 conf.d 目录写权限：请以 root "
                               "启动 Tarv（sudo systemctl restart tarv）后重试；插件进程自身不持有 root，也不应把 "
                               "conf.d 目录的写权限交给插件用户（那条路已被 ADR-0052 否决）。")
                               .substr(0, 40) +
                           "\nother:none eio:none missing:none write:E_NEED_ROOT";
  EXPECT_EQ(out, want);
  EXPECT_TRUE(dirOwnerIsRoot(rootDir).root);
  EXPECT_TRUE(dirOwnerIsRoot(rootDir).known);
  EXPECT_FALSE(dirOwnerIsRoot(otherDir).root);
  // A directory that cannot be examined is reported as unknown, which keeps it apart from one that
  // is known to belong to another user.
  EXPECT_FALSE(dirOwnerIsRoot(d / "missing").known);
}

TEST(NeedRoot, RealNginxRunWithoutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  TempDir d;
  chmod(d.path().c_str(), 0755);
  std::filesystem::create_directories(d / "private");
  // nobody cannot open the log or the pid file in here, which provokes nginx's own permission
  // message.
  chmod((d / "private").c_str(), 0700);  // root only
  std::ofstream(d / "nginx.conf") << "error_log " << (d / "private/error.log") << ";\npid " << (d / "private/nginx.pid")
                                  << ";\nevents {}\nhttp {}\n";
  // The configuration itself stays readable, so the run gets as far as the paths in it and does
  // not stop at the file.
  chmod((d / "nginx.conf").c_str(), 0644);
  auto out = asNobody([&] {
    auto o = runCommand(CommandSpec{{"/usr/sbin/nginx", "-p", d.path(), "-c", d / "nginx.conf"}, false}, kTestFlags);
    auto e = needRootCommandErr(o, "nginx 配置校验");
    // The outcome is reduced to text inside the child, since only a string comes back through the
    // pipe.
    return std::string(o.needRoot() ? "root" : "plain") + "|" + (e ? e->code + "|" + e->message : "none");
  });
  EXPECT_EQ(out.rfind("root|E_NEED_ROOT|nginx 配置校验失败：exit status 1: ", 0), 0u) << out;
  EXPECT_NE(out.find("failed (13: Permission denied)"), std::string::npos) << out;
}

TEST(ConfigHasServerName, Cases) {
  struct Tc {
    std::string dump;
    std::string domain;
    bool want;
  };
  // The directive must be the first word of its line, after any blanks, so commented lines and
  // server_names do not count. Names are compared as exact text: wildcards and patterns are not
  // expanded and case matters. One closing semicolon is taken off, so "a.com;" matches a.com while
  // "a.com;;" leaves "a.com;" and does not.
  const std::vector<Tc> cases = {
      {"server {\n  server_name a.com www.a.com;\n}", "a.com", true},
      {"server {\n  server_name a.com www.a.com;\n}", "www.a.com", true},
      {"\tserver_name   b.com;  \n", "b.com", true},
      {"# server_name a.com;\n", "a.com", false},
      {"   # server_name a.com;\n", "a.com", false},
      {"server_name a.com ;\n", "a.com", true},
      {"server_name *.a.com;\n", "x.a.com", false},
      {"server_name ~^a\\.com$;\n", "a.com", false},
      {"server_name A.COM;\n", "a.com", false},
      {"server_name;\n", "a.com", false},
      {"server_names a.com;\n", "a.com", false},
      {"server_name a.com;;\n", "a.com", false},
      {"", "a.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump);
    EXPECT_EQ(configHasServerName(c.dump, c.domain), c.want);
  }
}

// The site list's one-pass reading of the dump agrees with configHasServerName.
TEST(LoadedServerNames, AgreesWithTheOneDomainCheck) {
  // Includes tabs, a carriage return, several directives on one line, doubled semicolons and an
  // empty dump, where two ways of splitting the text are most likely to disagree.
  const std::vector<std::string> dumps = {
      "server {\n    server_name a.test www.a.test;\n}\n",
      "  server_name\ta.test;  \n# server_name b.test;\n",
      "server_name a.test ;\nserver_name;\nserver_names b.test;\n",
      "server_name *.a.test ~^b\\.test$ c.test;;\n",
      "server_name a.test;b.test;\r\nlisten 80; server_name d.test;\n",
      "",
  };
  // The entries with semicolons and the empty one are not real domains; they catch leftovers of
  // splitting that one reading might keep and the other drop.
  const std::vector<std::string> domains = {"a.test", "www.a.test", "b.test", "c.test", "c.test;", "d.test", ";", ""};
  for (const auto& d : dumps) {
    // Read once per dump and then asked for each domain, which makes 6 times 8, or 48,
    // comparisons. They demand agreement and do not state the right answer, which the cases of the
    // test above fix.
    const auto names = loadedServerNames(d);
    for (const auto& dom : domains)
      EXPECT_EQ(names.contains(dom), configHasServerName(d, dom)) << "dump " << d << " domain " << dom;
  }
}

}  // namespace
