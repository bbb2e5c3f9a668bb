// The end-to-end harness itself: the site tests trust these pieces to tell
// the truth, so each is checked against what it stands for.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/process.h"
#include "support/harness.h"

using namespace tarv::e2e;

// Rules are tried against a real child process, so matching, exit codes, output and the call log
// are checked the way the plugin would meet them.
TEST(SiteHarness, FakeCommandRulesCountersAndLog) {
  PluginSandbox sb("harness");
  FakeCommand f(sb.binDir() + "/nginx");
  FakeRule second = nginxTest(3, "second test fails");
  // Limits the rule to the second `-t`: the first and third calls get the fallback's exit 0, the
  // second gets exit 3.
  second.onCall = 2;
  FakeRule slow = nginxReload(0, "reloaded");
  slow.sleepMs = 50;
  // The captured output holds both streams, so stdout "reloaded" followed by this text is expected
  // as "reloaded (stderr)".
  slow.stderrText = " (stderr)";
  FakeRule side;
  side.match = "*-T";
  side.shell = "echo dumped > " + shellQuote(sb.path("side-effect"));
  f.set({second, slow, side}, FakeRule{.exitCode = 0, .stdoutText = "fallback"});

  struct Call {
    std::vector<std::string> args;
    int exit;
    std::string out;
  };
  // Order matters here, since the `-t` rows give different answers depending on how many came
  // before.
  const Call calls[] = {
      {{"-t"}, 0, "fallback"}, {{"-t"}, 3, "second test fails"},
      {{"-t"}, 0, "fallback"}, {{"-s", "reload"}, 0, "reloaded (stderr)"},
      {{"-T"}, 0, ""},  // the side-effect rule prints nothing
  };
  for (const auto& c : calls) {
    std::vector<std::string> argv{f.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = tarv::base::runProcess(argv);
    EXPECT_EQ(r.exitCode, c.exit) << c.args[0];
    EXPECT_EQ(r.output, c.out) << c.args[0];
  }
  // One entry per invocation with its arguments joined by spaces, so `-s reload` is a single
  // entry.
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"-t", "-t", "-t", "-s reload", "-T"}));
  EXPECT_EQ(readText(sb.path("side-effect")), "dumped\n");
  f.clearCalls();
  EXPECT_TRUE(f.calls().empty());

  // A delegating rule hands its arguments on.
  FakeRule pass;
  pass.match = "ps *";
  // printf repeats its format for each argument, so the brackets expose the argument boundaries:
  // the last argument must arrive whole despite its space.
  pass.delegate = "printf '<%s>'";
  FakeCommand docker(sb.binDir() + "/docker");
  docker.set({pass}, FakeRule{.exitCode = 1});
  EXPECT_EQ(tarv::base::runProcess({docker.path(), "ps", "--format", "{{.Names}} {{.Image}}"}).output,
            "<ps><--format><{{.Names}} {{.Image}}>");
  EXPECT_EQ(tarv::base::runProcess({docker.path(), "exec", "x"}).exitCode, 1);

  // Rewriting the script starts the counters afresh.
  f.set({second});
  // Three `-t` calls were already made above; had their count carried over, neither of these would
  // be the second and exit 3 would not appear.
  EXPECT_EQ(tarv::base::runProcess({f.path(), "-t"}).exitCode, 0);
  EXPECT_EQ(tarv::base::runProcess({f.path(), "-t"}).exitCode, 3);
}

TEST(SiteHarness, PrivateNginxServesReloadsAndStops) {
  PluginSandbox sb("harness");
  const int port = freePort();
  sb.makeSiteRoot("h.test", {{"index.html", "harness\n"}});
  {
    PrivateNginx ngx(sb.path("nginx"), sb.confDir());
    auto t = tarv::base::runProcess([&] {
      auto c = ngx.command();
      c.push_back("-t");
      return c;
    }());
    ASSERT_FALSE(t.err) << t.output;
    ASSERT_TRUE(ngx.start()) << ngx.errorLog();
    EXPECT_FALSE(httpGet(port, "h.test", "/")) << "nothing listens on the site port yet";
    // Written after nginx has started, so the site can be served only if the reload rereads
    // conf.d.
    writeText(sb.confDir() + "/h.conf", "server {\n    listen " + std::to_string(port) +
                                            ";\n    server_name h.test;\n    root " + sb.wwwDir() + "/h.test;\n}\n");
    auto reload = ngx.command();
    reload.insert(reload.end(), {"-s", "reload"});
    auto r = tarv::base::runProcess(reload);
    ASSERT_FALSE(r.err) << r.output;
    // Polls, because `-s reload` only signals the master and returns before the new workers are
    // necessarily up.
    EXPECT_TRUE(waitServed(port, "h.test", "/", 200, "harness\n")) << ngx.errorLog();
    auto missing = httpGet(port, "h.test", "/nope");
    ASSERT_TRUE(missing) << missing.error().text;
    EXPECT_EQ(missing->status, 404);
    // Read before stopping, because nginx removes its pid file on exit.
    auto pid = readText(ngx.prefix() + "/nginx.pid");
    ASSERT_FALSE(pid.empty());
    ngx.stop();
    EXPECT_FALSE(ngx.running());
    // Signal 0 delivers nothing and only probes whether the process exists.
    EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the master is gone";
  }
  EXPECT_TRUE(waitNotListening(port));
}

TEST(SiteHarness, RootActionStandInWritesIntoItsDirectory) {
  PluginSandbox sb("harness");
  FakeCommand f(sb.binDir() + "/nginx");
  auto ra = RootAction::start(sb, {.dir = sb.confDir(), .nginx = f.path()});
  ASSERT_TRUE(ra) << ra.error().text;
  auto env = (*ra)->pluginEnv();
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0], "TARV_KERNEL_SOCK=" + (*ra)->socketPath());
  EXPECT_TRUE(pathExists((*ra)->socketPath()));
  // Resets the inner pointer, destroying the endpoint; `*ra` is null from here on, hence the
  // literal socket path below.
  ra->reset();
  EXPECT_FALSE(pathExists(sb.path("ra.sock"))) << "stopping removes the socket";
}

TEST(SiteHarness, ChannelNamespaceShowsTheSandboxReadOnly) {
  if (auto why = channelUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  PluginSandbox sb("harness");
  writeText(sb.confDir() + "/tarv-site-probe.conf", "probe\n");
  auto o = channelSpawnOptions(sb);
  // The same wrapper with a shell in place of the plugin.
  std::vector<std::string> argv{o.pluginPath};
  for (auto a : o.args) argv.push_back(a == TARV_PLUGIN_BIN ? "/bin/sh" : a);
  // A refused touch prints "ro"; a successful one would print nothing, leaving just "probe". Its
  // stderr is dropped to keep the output exact.
  argv.insert(argv.end(), {"-c", std::string("cat ") + kChannelConfDir + "/tarv-site-probe.conf; touch " +
                                     kChannelConfDir + "/x 2>/dev/null || echo ro"});
  auto r = tarv::base::runProcess(argv);
  EXPECT_EQ(r.output, "probe\nro\n");
  // Checked from the test's own process, outside the wrapper.
  EXPECT_FALSE(pathExists(std::string(kChannelConfDir) + "/tarv-site-probe.conf")) << "nothing leaks out";
}
