/*
 * Decides how nginx is tested, reloaded and dumped, and runs those three operations. buildRunner
 * picks a mode from the settings, which yields a command spec per operation from environment
 * variables, a container name or defaults, and then fills in the fields common to all modes. The
 * finished runner sends an operation through the root-action channel when it has one in host mode,
 * and otherwise starts a local process. Local runs consult and update timing records, from which
 * the time limit of a run is drawn.
 */
#include "nginx/runner.h"

#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <tuple>

#include "base/process.h"
#include "base/strings.h"
#include "nginx/command.h"

namespace tarv::nginx {

using base::quote;
using base::trimSpace;

namespace {

CommandSpec disabledSpec() { return CommandSpec{{}, true}; }

// All three operations are disabled, so running any of them does nothing; the reason is what the
// status shows the user.
NginxRunner offRunner(std::string reason) {
  NginxRunner r;
  r.test = r.reload = r.dump = disabledSpec();
  r.mode = NginxMode::kOff;
  r.reason = std::move(reason);
  return r;
}

// An argument as a shell would need it to stay one word: quoted when it
// holds a blank, a quote or a backslash, or is empty.
std::string shownArg(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\n\"'\\") == std::string::npos) return a;
  return quote(a);
}

// The command as one line, each argument as a shell would need it.
std::string commandLine(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& a : argv) {
    if (!command.empty()) command += ' ';
    command += shownArg(a);
  }
  return command;
}

// Carries out one operation of the runner.
CommandOutcome runOperation(const NginxRunner& r, std::string_view actionID, const CommandSpec& spec,
                            const std::vector<std::string>& fixedFlags) {
  // A disabled operation yields a default outcome without starting a process or touching the
  // timing records.
  if (spec.disabled) return CommandOutcome{};
  // Over the channel only the action id travels: the command prefix, the flags and the timing
  // records below play no part.
  if (r.channel && r.mode == NginxMode::kHost) return runViaRootAction(r.channel, actionID);
  std::vector<std::string> argv = spec.prefix;
  argv.insert(argv.end(), fixedFlags.begin(), fixedFlags.end());
  // What each local operation of the runner learnt; this one's record first.
  std::vector<CommandTimes> records{commandTimes(r.stateDir, actionID, commandLine(argv), r.confDir)};
  for (const auto& [id, other, flags] :
       {std::tie(kActionTest, r.test, kTestFlags), std::tie(kActionReload, r.reload, kReloadFlags),
        std::tie(kActionDump, r.dump, kDumpFlags)}) {
    // The current operation is already the first record, and a disabled one has no command line to
    // look up.
    if (id == actionID || other.disabled) continue;
    std::vector<std::string> line = other.prefix;
    line.insert(line.end(), flags.begin(), flags.end());
    records.push_back(commandTimes(r.stateDir, id, commandLine(line), r.confDir));
  }
  // The reference points into the vector, so it may be taken only after the last push_back, which
  // could move the elements. Index 0 in the next call names this same record.
  const CommandTimes& times = records.front();
  const TimeLimit limit = limitAmong(records, 0, r.timeout);
  const auto started = std::chrono::steady_clock::now();
  CommandOutcome o = runCommand(spec, fixedFlags, limit.limit);
  // Only a success or a timeout is recorded. Any other failure says nothing about how long the
  // command needs and leaves the records as they were.
  if (!o.err) {
    times.succeeded(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
  } else if (o.err->timeout) {
    times.timedOut(limit.limit);
    o.err->text = commandTimeoutText(argv, limit, r.confDir);
  }
  return o;
}

// The vhost files ("tarv-site-*.conf") in a directory.
Result<int> countVHostFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return pluginapi::fail(Fault::os(errno, "opendir " + dir));
  int n = 0;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The prefix has 10 characters and the suffix 5, so a length above 15 demands at least one
    // character between them: "tarv-site-a.conf" counts, "tarv-site-.conf" does not.
    if (name.size() > 15 && name.starts_with("tarv-site-") && name.ends_with(".conf")) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

// Builds the message in order: the limit and command, the number of vhosts when a directory is
// known, the basis of the limit, and what a retry will do.
std::string commandTimeoutText(const std::vector<std::string>& argv, const TimeLimit& limit,
                               const std::string& confDir) {
  std::string text = fmt::format("命令超时（{}）：{}", base::formatDuration(limit.limit), commandLine(argv));
  if (!confDir.empty()) {
    auto n = countVHostFiles(confDir);
    // A directory that cannot be opened must not hide the timeout, so its error is worked into the
    // text as an unknown count.
    if (!n) {
      text += fmt::format("；conf.d 目录 {} 中的 vhost 数未知（{}）", confDir, n.error().text);
    } else {
      text += fmt::format(
          "；conf.d 目录 {} 中有 {} 个 vhost（每个 server 块的 include "
          "/etc/nginx/conf.d/tarv-waf-*.inc; 都要列出一次 /etc/nginx/conf.d 整个目录，vhost "
          "越多 nginx -t 越慢）",
          confDir, *n);
    }
  }
  text += "；";
  text += limit.basis;
  // A longer wait is announced only if the limit really grows: 30 s followed by 60 s names the 60
  // s, while 30 s followed by 30 s says that a retry waits no longer.
  if (limit.next > limit.limit) return text + fmt::format("；重试时将等待 {}", base::formatDuration(limit.next));
  return text + "；重试不会等待更久";
}

CommandOutcome NginxRunner::runTest() const { return runOperation(*this, kActionTest, test, kTestFlags); }
CommandOutcome NginxRunner::runReload() const { return runOperation(*this, kActionReload, reload, kReloadFlags); }
CommandOutcome NginxRunner::runDump() const { return runOperation(*this, kActionDump, dump, kDumpFlags); }

// Adds to an object the caller already has, so the fields can sit beside others; toJSON wraps it
// for a standalone object. An empty reason is left out.
void NginxStatus::appendTo(nlohmann::ordered_json& out) const {
  out["nginx_mode"] = mode;
  if (!reason.empty()) out["nginx_reason"] = reason;
}

nlohmann::ordered_json NginxStatus::toJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  appendTo(j);
  return j;
}

// The whole trimmed text must be one of the words, in any case: " OFF " disables, "off now" is a
// command.
bool isDisabledCommand(std::string_view text) {
  auto t = base::toLower(trimSpace(text));
  return t == "off" || t == "none" || t == "disable" || t == "disabled";
}

// Splits one line into words without a shell: no variables, globs or operators are interpreted.
// For example, nginx -p "/a b" gives the three words nginx, -p and /a b. Within single quotes a
// backslash is an ordinary character; elsewhere it starts an escape.
Result<std::vector<std::string>> splitCommandLine(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool escape = false, single = false, dbl = false, started = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes below 32 are always whole code points in UTF-8.
    if (c < 32 && c != '\t') return pluginapi::fail("命令含控制字符");
    // Tested before the quote states, so that an escaped double quote inside double quotes does
    // not close them.
    if (escape) {
      if (c != '"' && c != '\'' && c != '\\') cur += '\\';
      cur += ch;
      escape = false;
      continue;
    }
    if (single) {
      if (c == '\'') {
        single = false;
      } else {
        cur += ch;
      }
      continue;
    }
    if (dbl) {
      if (c == '"') {
        dbl = false;
      } else if (c == '\\') {
        escape = true;
      } else {
        cur += ch;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
        // The started flag, not the length of cur, marks a word. Runs of blanks therefore add
        // nothing, while a pair of empty quotes does make a word, which the check at the end
        // refuses.
        if (started) {
          out.push_back(std::move(cur));
          cur.clear();
          started = false;
        }
        break;
      case '"':
        dbl = started = true;
        break;
      case '\'':
        single = started = true;
        break;
      case '\\':
        escape = started = true;
        break;
      default:
        cur += ch;
        started = true;
    }
  }
  if (escape) return pluginapi::fail("命令以未完成的转义符结尾");
  if (single || dbl) return pluginapi::fail("命令引号未闭合");
  if (started) out.push_back(std::move(cur));
  if (out.empty()) return pluginapi::fail("命令为空");
  for (const auto& a : out)
    if (a.empty()) return pluginapi::fail("命令含空参数");
  return out;
}

// Lets a variable hold either the bare prefix or the full command. One trailing copy of the fixed
// flags is removed, because runOperation appends them itself and they would otherwise appear
// twice.
Result<std::vector<std::string>> stripFixedFlags(std::vector<std::string> args,
                                                 const std::vector<std::string>& fixedFlags) {
  // The size test comes first; without it the iterator arithmetic could reach before the start of
  // a short list.
  if (args.size() >= fixedFlags.size() &&
      std::equal(fixedFlags.begin(), fixedFlags.end(), args.end() - static_cast<std::ptrdiff_t>(fixedFlags.size()))) {
    args.resize(args.size() - fixedFlags.size());
  }
  if (args.empty()) return pluginapi::fail("命令前缀为空");
  for (const auto& a : args) {
    // Looks at what remains after the strip, so an operation flag in another place, or one
    // belonging to another operation, is refused instead of being combined with the fixed flags.
    if (a == "-T" || a == "-s" || a == "-t") {
      return pluginapi::fail(fmt::format("命令前缀不得包含操作旗标 {}（由插件固定注入）", quote(a)));
    }
  }
  return args;
}

Result<CommandSpec> commandSpecFrom(std::string_view variable, std::string_view value, std::string_view defaultCommand,
                                    const std::vector<std::string>& fixedFlags) {
  std::string cmd(trimSpace(value));
  // A blank variable means the default, not disabled; switching off takes one of the words
  // isDisabledCommand knows. The default then passes through the same checks.
  if (cmd.empty()) cmd = std::string(trimSpace(defaultCommand));
  if (isDisabledCommand(cmd)) return disabledSpec();
  auto args = splitCommandLine(cmd);
  if (!args) return std::unexpected(args.error().wrap(fmt::format("{} 非法: ", variable)));
  auto prefix = stripFixedFlags(std::move(*args), fixedFlags);
  if (!prefix) return std::unexpected(prefix.error().wrap(fmt::format("{} 非法: ", variable)));
  return CommandSpec{std::move(*prefix), false};
}

// Without a dump command of its own, the dump borrows the test prefix, or the reload prefix if the
// test is off, so it asks the same nginx. It is disabled by default only when both others are.
Result<CommandSpec> dumpSpecFrom(std::string_view dumpValue, const CommandSpec& test, const CommandSpec& reload) {
  if (!trimSpace(dumpValue).empty()) return commandSpecFrom("TARV_NGINX_DUMP_CMD", dumpValue, "nginx", kDumpFlags);
  if (test.disabled && reload.disabled) return disabledSpec();
  return CommandSpec{test.disabled ? reload.prefix : test.prefix, false};
}

bool hasExplicitCommandEnv(const Environment& env) {
  return !trimSpace(env.nginxTestCmd).empty() || !trimSpace(env.nginxReloadCmd).empty() ||
         !trimSpace(env.nginxDumpCmd).empty();
}

// Each line is "name image", and the match is on the image. "web nginx:1" gives web, while
// "my-nginx app:1" is passed over. The first usable line wins, and an empty result means none was
// found.
std::string firstNginxContainer(std::string_view listing) {
  for (auto line : base::split(listing, '\n')) {
    auto f = base::fields(line);
    if (f.size() < 2) continue;
    if (base::toLower(f[1]).find("nginx") == std::string::npos) continue;
    if (!settings::validContainerName(f[0])) continue;
    return std::string(f[0]);
  }
  return {};
}

// A missing docker program, an error or a run beyond 20 seconds all give an empty name, which
// autoRunner takes as no container.
std::string detectNginxContainer() {
  if (!base::lookPath("docker")) return {};
  auto r = base::runProcess({"docker", "ps", "--format", "{{.Names}} {{.Image}}"},
                            base::ProcessOptions{std::chrono::seconds(20), base::StderrMode::kDiscard});
  if (r.err) return {};
  return firstNginxContainer(r.output);
}

// Recognises only the exact start docker exec NAME nginx. "docker exec web nginx" gives web; with
// an option before the name the positions shift and nothing is returned, so hostRunner stays in
// host mode.
std::optional<std::string> containerFromSpec(const CommandSpec& spec) {
  if (spec.disabled || spec.prefix.size() < 4) return std::nullopt;
  const auto& p = spec.prefix;
  if (p[0] != "docker" || p[1] != "exec" || p[3] != "nginx" || !settings::validContainerName(p[2])) return std::nullopt;
  return p[2];
}

// With test and dump off, the two labels are joined by a slash; with nothing off, the reason is
// empty and the status omits it.
std::string disabledReason(const CommandSpec& test, const CommandSpec& reload, const CommandSpec& dump) {
  std::vector<std::string_view> labels;
  if (test.disabled) labels.push_back("配置校验");
  if (reload.disabled) labels.push_back("热重载");
  if (dump.disabled) labels.push_back("加载检测");
  if (labels.empty()) return {};
  return "已通过 TARV_NGINX_*_CMD=off 关闭" + fmt::format("{}", fmt::join(labels, "/"));
}

// Works from the command variables, and may still end in docker mode when the test command turns
// out to run inside a container.
Result<BuiltRunner> hostRunner(const Environment& env, const PluginSettings& s) {
  NginxRunner r;
  auto test = commandSpecFrom("TARV_NGINX_TEST_CMD", env.nginxTestCmd, "nginx", kTestFlags);
  if (!test) return std::unexpected(test.error());
  auto reload = commandSpecFrom("TARV_NGINX_RELOAD_CMD", env.nginxReloadCmd, "nginx", kReloadFlags);
  if (!reload) return std::unexpected(reload.error());
  auto dump = dumpSpecFrom(env.nginxDumpCmd, *test, *reload);
  if (!dump) return std::unexpected(dump.error());
  r.test = std::move(*test);
  r.reload = std::move(*reload);
  r.dump = std::move(*dump);
  r.mode = NginxMode::kHost;
  if (auto c = containerFromSpec(r.test)) {
    r.mode = NginxMode::kDocker;
    r.container = *c;
  }
  // Docker commands always run locally, so only host mode gets a channel. The lambda holds a
  // shared pointer, which keeps the client alive as long as any copy of the channel.
  if (r.mode == NginxMode::kHost) {
    if (auto client = openRootActionClient(env)) {
      r.channel = [client](std::string_view action) { return client->call(action); };
    }
  }
  r.reason = disabledReason(r.test, r.reload, r.dump);
  return BuiltRunner{std::move(r), s};
}

Result<BuiltRunner> dockerRunner(const PluginSettings& s) {
  // Checked before the name enters the argument list, where one beginning with a hyphen would be
  // read as an option of docker exec.
  if (!settings::validContainerName(s.dockerContainer)) {
    return pluginapi::fail(fmt::format(
        "docker_container 非法：必须字母或数字开头，只允许字母、数字、下划线、点和连字符，最长 128 字符（当前 {}）",
        quote(s.dockerContainer)));
  }
  NginxRunner r;
  CommandSpec spec{{"docker", "exec", s.dockerContainer, "nginx"}, false};
  // One prefix serves all three operations, since the flags that tell them apart are added at run
  // time.
  r.test = r.reload = r.dump = spec;
  r.mode = NginxMode::kDocker;
  r.container = s.dockerContainer;
  return BuiltRunner{std::move(r), s};
}

Result<BuiltRunner> autoRunner(const Environment& env, const PluginSettings& s) {
  // Explicit commands or an nginx on the path settle the choice before docker is asked, so
  // containers matter only when the host offers neither.
  if (hasExplicitCommandEnv(env) || base::lookPath("nginx")) return hostRunner(env, s);
  auto name = detectNginxContainer();
  if (!name.empty()) {
    // The detected mode and container go into a copy, which becomes the effective settings; the
    // caller's own settings stay as they were.
    PluginSettings eff = s;
    eff.nginxMode = settings::nginxModeName(NginxMode::kDocker);
    eff.dockerContainer = name;
    return dockerRunner(eff);
  }
  return BuiltRunner{offRunner("未检测到 nginx（宿主与容器都没有）"), s};
}

namespace {

Result<BuiltRunner> selectRunner(const Environment& env, const PluginSettings& s) {
  const auto mode = s.mode();
  if (!mode) return pluginapi::fail(fmt::format("未知 nginx_mode {}", quote(s.nginxMode)));
  switch (*mode) {
    case NginxMode::kOff:
      return BuiltRunner{offRunner("nginx_mode=off：已关闭 nginx 校验与重载"), s};
    case NginxMode::kHost:
      return hostRunner(env, s);
    case NginxMode::kDocker:
      return dockerRunner(s);
    case NginxMode::kAuto:
      return autoRunner(env, s);
  }
  return pluginapi::fail(fmt::format("未知 nginx_mode {}", quote(s.nginxMode)));
}

}  // namespace

// Completes what every mode needs in one place. The directory comes from the effective settings,
// not from s, and the sight is opened last because it depends on the mode, channel, reload command
// and container already chosen.
Result<BuiltRunner> buildRunner(const Environment& env, const PluginSettings& s) {
  auto b = selectRunner(env, s);
  if (!b) return b;
  NginxRunner& r = b->runner;
  r.confDir = b->effective.hostConfDir;
  r.stateDir = settings::stateDirOf(env);
  r.sight = openMasterSight(r.mode, static_cast<bool>(r.channel), r.reload, r.container);
  return b;
}

// Turns any failure to build the runner, including a bad setting, into an E_INTERNAL error that
// carries the fault's text.
std::expected<BuiltRunner, Error> loadNginxRunner(const Environment& env, const PluginSettings& s) {
  auto b = buildRunner(env, s);
  if (!b) return std::unexpected(Error::make("E_INTERNAL", b.error().text));
  return std::move(*b);
}

}  // namespace tarv::nginx
