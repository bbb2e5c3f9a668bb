/*
 * Checks how settings, environment variables and the programs on the PATH are turned into a
 * runner: its mode, its test, reload and dump commands, its container and the reason for anything
 * switched off. The fixture narrows the PATH to a directory of fake programs, so automatic
 * detection sees just what a test puts there. The environment is passed to buildRunner as a plain
 * value, which lets a test vary one variable in a copy. The last tests use no fixture; they cover
 * the status JSON, the error text of a command that runs out of time, and the directories a built
 * runner takes over.
 */
#include "nginx/runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/env_guard.h"
#include "support/fake_command.h"
#include "support/temp_dir.h"

namespace {

using namespace tarv::nginx;
using tarv::testsupport::EnvGuard;
using tarv::testsupport::TempDir;
using tarv::testsupport::writeScript;
using Strings = std::vector<std::string>;

// Sets only the mode and the container and leaves the other settings at their defaults, so the
// result can also serve as the expected value when a test compares the effective settings.
PluginSettings withMode(std::string mode, std::string container = "") {
  PluginSettings s;
  s.nginxMode = std::move(mode);
  s.dockerContainer = std::move(container);
  return s;
}

// The field of the environment value that holds the variable `name`.
std::string& variable(Environment& env, std::string_view name) {
  if (name == "TARV_NGINX_TEST_CMD") return env.nginxTestCmd;
  if (name == "TARV_NGINX_RELOAD_CMD") return env.nginxReloadCmd;
  if (name == "TARV_NGINX_DUMP_CMD") return env.nginxDumpCmd;
  if (name == "TARV_KERNEL_SOCK") return env.kernelSock;
  if (name == "TARV_PLUGIN_ID") return env.pluginId;
  if (name == "TARV_PLUGIN_TOKEN") return env.pluginToken;
  // An unknown name fails the test, but the function must still return a reference. The static
  // string gives the caller something to write to that belongs to no environment.
  ADD_FAILURE() << "no field for " << name;
  static std::string none;
  return none;
}

// An empty environment value, and a PATH that holds only the fake programs
// of bin (the runner looks nginx and docker up there).
class RunnerTest : public ::testing::Test {
 protected:
  // Must run before any buildRunner call that searches the PATH; otherwise an nginx or docker
  // installed on the machine would decide the outcome.
  void SetUp() override { processEnv.pathOnly(bin.path()); }
  void fakeNginx() { writeScript(bin / "nginx", "exit 0"); }
  // A docker whose "ps" prints the listing and records its arguments.
  void fakeDocker(const std::string& listing, int exitCode = 0, bool toStderr = false) {
    // The listing is used as a printf format, so callers write \\n, which reaches the shell as \n
    // and is printed as a line break; a percent sign in it would be read as a conversion. The
    // arguments are appended, one line for each run, before the exit code is applied, so failing
    // runs are recorded too.
    writeScript(bin / "docker", "printf '%s\\n' \"$*\" >> '" + (bin / "docker.args") + "'\nprintf '" + listing + "'" +
                                    (toStderr ? " >&2" : "") + "\nexit " + std::to_string(exitCode));
  }
  // Empty when docker was never started, since the file does not exist then.
  std::string dockerArgs() {
    std::ifstream in(bin / "docker.args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir bin;
  Environment env;
  EnvGuard processEnv;
};

TEST_F(RunnerTest, OffAndUnknownModes) {
  auto off = buildRunner(env, withMode("off"));
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->runner.status().mode, "off");
  EXPECT_EQ(off->runner.reason, "nginx_mode=off：已关闭 nginx 校验与重载");
  EXPECT_TRUE(off->runner.test.disabled && off->runner.reload.disabled && off->runner.dump.disabled);
  EXPECT_FALSE(off->runner.channel);

  // Only the lower-case spelling is a known mode, and an unknown one is an error, not a fallback
  // to off.
  auto bad = buildRunner(env, withMode("Host"));  // compared exactly
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "未知 nginx_mode \"Host\"");
}

TEST_F(RunnerTest, HostModeSpecsFromTheThreeVariables) {
  struct Tc {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
    CommandSpec test, reload, dump;
    std::string mode, container, reason;
  };
  // A spec holds the argument list and a disabled flag. Operation flags such as -t are not part of
  // it; the runner adds them for each run.
  const CommandSpec nginx{{"nginx"}, false};
  const CommandSpec off{{}, true};
  const CommandSpec web{{"docker", "exec", "web", "nginx"}, false};
  // The dump has no default of its own. Unset, it copies the test command; if the test is off, it
  // copies the reload; if both are off, it is off too. Values are trimmed and compared without
  // regard to case, so " OFF " disables a command, as does "none". The reason lists only the
  // actions that ended up off.
  const std::vector<Tc> cases = {
      {"defaults", {}, nginx, nginx, nginx, "host", "", ""},
      {"flags stripped",
       {{"TARV_NGINX_TEST_CMD", "nginx -t"}, {"TARV_NGINX_RELOAD_CMD", "nginx -s reload"}},
       nginx,
       nginx,
       nginx,
       "host",
       "",
       ""},
      {"dump follows the test",
       {{"TARV_NGINX_TEST_CMD", "/usr/sbin/nginx -q"}},
       {{"/usr/sbin/nginx", "-q"}, false},
       nginx,
       {{"/usr/sbin/nginx", "-q"}, false},
       "host",
       "",
       ""},
      {"test off",
       {{"TARV_NGINX_TEST_CMD", " OFF "}},
       off,
       nginx,
       nginx,
       "host",
       "",
       "已通过 TARV_NGINX_*_CMD=off 关闭配置校验"},
      {"test and reload off turn the dump off",
       {{"TARV_NGINX_TEST_CMD", "off"}, {"TARV_NGINX_RELOAD_CMD", "none"}},
       off,
       off,
       off,
       "host",
       "",
       "已通过 TARV_NGINX_*_CMD=off 关闭配置校验/热重载/加载检测"},
      {"dump follows the reload when the test is off",
       {{"TARV_NGINX_TEST_CMD", "off"}, {"TARV_NGINX_RELOAD_CMD", "docker exec web nginx"}},
       off,
       web,
       web,
       "host",
       "",
       "已通过 TARV_NGINX_*_CMD=off 关闭配置校验"},
      {"docker exec test command means docker mode",
       {{"TARV_NGINX_TEST_CMD", "docker exec web nginx"}},
       web,
       nginx,
       web,
       "docker",
       "web",
       ""},
      {"docker exec -it stays host",
       {{"TARV_NGINX_TEST_CMD", "docker exec -it web nginx"}},
       {{"docker", "exec", "-it", "web", "nginx"}, false},
       nginx,
       {{"docker", "exec", "-it", "web", "nginx"}, false},
       "host",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case, so that variables set by one row cannot reach the next.
    Environment local;
    for (const auto& [k, v] : c.vars) variable(local, k) = v;
    auto b = buildRunner(local, withMode("host"));
    ASSERT_TRUE(b.has_value()) << b.error().text;
    EXPECT_EQ(b->runner.test, c.test);
    EXPECT_EQ(b->runner.reload, c.reload);
    EXPECT_EQ(b->runner.dump, c.dump);
    EXPECT_EQ(b->runner.status().mode, c.mode);
    EXPECT_EQ(b->runner.container, c.container);
    EXPECT_EQ(b->runner.reason, c.reason);
    // The effective settings keep the configured mode, even in the row where the test command
    // makes the runner report docker.
    EXPECT_EQ(b->effective, withMode("host"));
  }
}

// Variables are checked in the order test, reload, dump, and the first bad one ends the build.
// Each step clears the variable just reported so that the next error can surface.
TEST_F(RunnerTest, FirstInvalidVariableIsReported) {
  env.nginxTestCmd = "nginx\n-t";
  // The full form -s reload is stripped, as the table above shows, but any other use of -s, here
  // with quit, is an error.
  env.nginxReloadCmd = "nginx -s quit";
  auto b = buildRunner(env, withMode("host"));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text, "TARV_NGINX_TEST_CMD 非法: 命令含控制字符");
  env.nginxTestCmd.clear();
  b = buildRunner(env, withMode("host"));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text, "TARV_NGINX_RELOAD_CMD 非法: 命令前缀不得包含操作旗标 \"-s\"（由插件固定注入）");
  env.nginxReloadCmd.clear();
  env.nginxDumpCmd = "nginx ''";
  b = buildRunner(env, withMode("host"));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text, "TARV_NGINX_DUMP_CMD 非法: 命令含空参数");
}

// The channel needs host mode and all three kernel variables. The test starts from a setup that
// has it, then breaks one condition at a time.
TEST_F(RunnerTest, ChannelOnlyInHostModeWithACompleteEnvironment) {
  env.kernelSock = bin / "kernel.sock";
  env.pluginId = "site";
  env.pluginToken = "secret";
  auto host = buildRunner(env, withMode("host"));
  ASSERT_TRUE(host.has_value());
  EXPECT_TRUE(host->runner.channel);

  {
    Environment local = env;
    // The settings still say host, but this command moves the runner to docker mode, and the
    // channel must go with it.
    local.nginxTestCmd = "docker exec web nginx";
    auto b = buildRunner(local, withMode("host"));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->runner.status().mode, "docker");
    EXPECT_FALSE(b->runner.channel);
  }
  for (const char* missing : {"TARV_KERNEL_SOCK", "TARV_PLUGIN_ID", "TARV_PLUGIN_TOKEN"}) {
    Environment local = env;
    variable(local, missing).clear();
    auto b = buildRunner(local, withMode("host"));
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(b->runner.channel) << missing;
  }
  auto docker = buildRunner(env, withMode("docker", "web"));
  ASSERT_TRUE(docker.has_value());
  EXPECT_FALSE(docker->runner.channel);
}

// In docker mode all three commands are built from the container name alone. The variables are not
// even validated, which is why a value that host mode would refuse does no harm here.
TEST_F(RunnerTest, DockerModeIgnoresCommandVariables) {
  env.nginxTestCmd = "off";
  env.nginxReloadCmd = "nginx -t -t";  // would be an error in host mode
  env.nginxDumpCmd = "/x/nginx";
  auto b = buildRunner(env, withMode("docker", "tarv-nginx"));
  ASSERT_TRUE(b.has_value()) << b.error().text;
  const CommandSpec want{{"docker", "exec", "tarv-nginx", "nginx"}, false};
  EXPECT_EQ(b->runner.test, want);
  EXPECT_EQ(b->runner.reload, want);
  EXPECT_EQ(b->runner.dump, want);
  EXPECT_EQ(b->runner.status().mode, "docker");
  EXPECT_EQ(b->runner.container, "tarv-nginx");
  EXPECT_EQ(b->runner.reason, "");

  // A leading hyphen would make docker read the name as an option, so the name is checked before
  // it is put into a command.
  auto bad = buildRunner(env, withMode("docker", "-web"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text,
            "docker_container 非法：必须字母或数字开头，只允许字母、数字、下划线、点和连字符，最长 128 字符（当前 "
            "\"-web\"）");
}

// Both programs are available, so the result depends on the order of the search: the host is tried
// first, and the empty argument record shows that docker was not asked.
TEST_F(RunnerTest, AutoPrefersHostNginx) {
  fakeNginx();
  fakeDocker("web nginx\\n");
  auto b = buildRunner(env, withMode("auto"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->runner.status().mode, "host");
  EXPECT_EQ(b->effective, withMode("auto"));
  EXPECT_EQ(dockerArgs(), "");  // the container listing was not needed
}

// No nginx is on the PATH and docker offers a container, yet one explicit variable is enough to
// choose host mode. Setting the dump to off affects only the dump.
TEST_F(RunnerTest, AutoWithAnExplicitVariableTakesHostMode) {
  fakeDocker("web nginx\\n");
  env.nginxDumpCmd = "off";
  auto b = buildRunner(env, withMode("auto"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->runner.status().mode, "host");
  EXPECT_TRUE(b->runner.dump.disabled);
  EXPECT_EQ(b->runner.reason, "已通过 TARV_NGINX_*_CMD=off 关闭加载检测");
}

TEST_F(RunnerTest, AutoFindsTheFirstNginxContainer) {
  // The rows are tried in order: db has no nginx image, -bad has one but its name is not valid,
  // and web1 matches because the image is compared without regard to case. web2 would match too
  // but comes later.
  fakeDocker("db postgres:16\\n-bad nginx\\nweb1 NGINX:alpine\\nweb2 nginx\\n");
  PluginSettings in = withMode("auto");
  in.hostConfDir = "/srv/conf.d";
  auto b = buildRunner(env, in);
  ASSERT_TRUE(b.has_value()) << b.error().text;
  EXPECT_EQ(b->runner.status().mode, "docker");
  EXPECT_EQ(b->runner.container, "web1");
  EXPECT_EQ(b->runner.test, (CommandSpec{{"docker", "exec", "web1", "nginx"}, false}));
  // Here the effective settings do change: they name the mode and container that were found, while
  // unrelated fields such as hostConfDir are carried over.
  EXPECT_EQ(b->effective.nginxMode, "docker");
  EXPECT_EQ(b->effective.dockerContainer, "web1");
  EXPECT_EQ(b->effective.hostConfDir, "/srv/conf.d");
  // One recorded line means that the listing ran once.
  EXPECT_EQ(dockerArgs(), "ps --format {{.Names}} {{.Image}}\n");
}

TEST_F(RunnerTest, AutoFallsBackToOff) {
  struct Tc {
    std::string name;
    bool docker;
    std::string listing;
    int exitCode;
    bool toStderr;
  };
  const std::vector<Tc> cases = {
      {"no docker on the path", false, "", 0, false},
      {"docker fails", true, "web nginx\\n", 1, false},
      {"listing on standard error only", true, "web nginx\\n", 0, true},
      {"no nginx image", true, "db postgres\\n", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the script of the previous case; removing a file that is not there is not an error,
    // so the first pass is fine as well.
    std::filesystem::remove(bin / "docker");
    if (c.docker) fakeDocker(c.listing, c.exitCode, c.toStderr);
    auto b = buildRunner(env, withMode("auto"));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->runner.status().mode, "off");
    EXPECT_EQ(b->runner.reason, "未检测到 nginx（宿主与容器都没有）");
    EXPECT_TRUE(b->runner.test.disabled && b->runner.reload.disabled && b->runner.dump.disabled);
    // When nothing is found the setting stays auto, unlike after a container was found.
    EXPECT_EQ(b->effective, withMode("auto"));
  }
}

TEST_F(RunnerTest, LoadNginxRunnerErrors) {
  Environment vars;
  // Stripping the operation flag leaves nothing, so the prefix is empty. The same variables are
  // accepted with mode off below, because that mode does not look at them.
  vars.nginxTestCmd = "-t";
  auto bad = loadNginxRunner(vars, withMode("host"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "E_INTERNAL");
  EXPECT_EQ(bad.error().message, "TARV_NGINX_TEST_CMD 非法: 命令前缀为空");

  auto ok = loadNginxRunner(vars, withMode("off"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->runner.status().mode, "off");
}

// An empty reason is left out of the object. The ordered type keeps keys in the order they were
// added, so a caller's own keys follow those of the status.
TEST(NginxStatus, Json) {
  EXPECT_EQ((NginxStatus{"host", ""}).toJSON().dump(), R"({"nginx_mode":"host"})");
  nlohmann::ordered_json j;
  NginxStatus{"off", "x"}.appendTo(j);
  j["domain"] = "a.com";
  EXPECT_EQ(j.dump(), R"({"nginx_mode":"off","nginx_reason":"x","domain":"a.com"})");
}

}  // namespace

TEST(RunnerTimeLimit, TheErrorNamesTheCommandTheLimitAndTheVhosts) {
  TempDir bin, conf;
  // Prints before it sleeps, to show that output written before the limit is kept. The 30 seconds
  // are far beyond the 300ms limit set below. With no fixture here, the PATH is not narrowed and
  // the shell can find sleep.
  writeScript(bin / "nginx", "echo started; sleep 30");
  // Three of these six names count as vhosts. The backup does not end in .conf, other.conf lacks
  // the prefix, and tarv-site-.conf has no domain between prefix and suffix.
  for (const char* f : {"tarv-site-a.test.conf", "tarv-site-b.test.conf", "tarv-site-c.test.conf",
                        "tarv-site-a.test.conf.bak.20250102T030405.000000123Z", "other.conf", "tarv-site-.conf"})
    std::ofstream(conf / f) << "x";
  // Filled in by hand so that the limit can be short, and run without a state directory.
  NginxRunner r;
  r.mode = tarv::settings::NginxMode::kHost;
  // The argument with a space checks the quoting: the error text must show it in double quotes, so
  // that it reads as one argument.
  r.test = r.dump = CommandSpec{{bin / "nginx", "-p", "/srv/my nginx"}, false};
  r.timeout = std::chrono::milliseconds(300);
  r.confDir = conf.path();
  // No state directory: nothing is learnt and the limit stays what it is.
  const std::string kFixed = "；时限固定为 300ms（未设置 TARV_STATE_DIR，记不住 nginx 的用时）；重试不会等待更久";
  auto o = r.runTest();
  ASSERT_TRUE(o.err.has_value());
  EXPECT_TRUE(o.err->timeout);
  EXPECT_EQ(o.output, "started\n");
  EXPECT_EQ(o.err->text, "命令超时（300ms）：" + (bin / "nginx") + " -p \"/srv/my nginx\" -t；conf.d 目录 " +
                             conf.path() +
                             " 中有 3 个 vhost（每个 server 块的 include /etc/nginx/conf.d/tarv-waf-*.inc; "
                             "都要列出一次 /etc/nginx/conf.d 整个目录，vhost 越多 nginx -t 越慢）" +
                             kFixed);

  // A directory that cannot be listed still names the command and the limit.
  r.confDir = conf / "missing";
  o = r.runDump();
  ASSERT_TRUE(o.err.has_value());
  EXPECT_EQ(o.err->text, "命令超时（300ms）：" + (bin / "nginx") + " -p \"/srv/my nginx\" -T；conf.d 目录 " +
                             r.confDir + " 中的 vhost 数未知（" +
                             tarv::pluginapi::Fault::os(ENOENT, "opendir " + r.confDir).text + "）" + kFixed);
  // Without a directory: the command and the limit only.
  r.confDir.clear();
  // An empty confDir drops the whole clause about vhosts, while the command, the limit and the
  // closing remark remain.
  EXPECT_EQ(r.runTest().err->text, "命令超时（300ms）：" + (bin / "nginx") + " -p \"/srv/my nginx\" -t" + kFixed);
}

TEST(RunnerTimeLimit, BuiltRunnersCountTheVhostsOfHostConfDirAndLearnInTheStateDir) {
  Environment e;
  // Blanks around the path are trimmed and the doubled slash is collapsed, giving /srv/tarv/state.
  // All three modes must take over both directories and the default limit, even off, which runs no
  // command.
  e.stateDir = " /srv/tarv//state ";
  for (const char* mode : {"off", "host", "docker"}) {
    PluginSettings s = withMode(mode, "web");
    s.hostConfDir = "/srv/nginx/conf.d";
    auto b = buildRunner(e, s);
    ASSERT_TRUE(b) << mode;
    EXPECT_EQ(b->runner.confDir, "/srv/nginx/conf.d") << mode;
    EXPECT_EQ(b->runner.timeout, kCommandTimeout) << mode;
    EXPECT_EQ(b->runner.stateDir, "/srv/tarv/state") << mode;
  }
}
