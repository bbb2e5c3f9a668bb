// How nginx is driven for one request: on the host (locally or through the
// host's root-action channel), inside a container through "docker exec", or
// not at all. Built afresh for every request and never changed afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/command.h"
#include "nginx/master.h"
#include "nginx/rootaction.h"
#include "nginx/timelimit.h"
#include "pluginapi/error.h"
#include "settings/settings.h"

namespace tarv::nginx {

using pluginapi::Error;
using settings::Environment;
using settings::NginxMode;
using settings::PluginSettings;

// The two fields by which every site result tells how nginx was driven.
struct NginxStatus {
  std::string mode;
  std::string reason;

  // Appends "nginx_mode" and, when non-empty, "nginx_reason".
  void appendTo(nlohmann::ordered_json& out) const;
  nlohmann::ordered_json toJSON() const;
};

struct NginxRunner {
  CommandSpec test;
  CommandSpec reload;
  CommandSpec dump;
  NginxMode mode = NginxMode::kOff;  // kHost, kDocker or kOff, never kAuto
  std::string reason;                // why some or all operations are off
  std::string container;             // docker mode only
  RootActionChannel channel;         // host mode with a complete root-action environment only
  // The directory the plugin's vhosts lie in (the settings' host_conf_dir):
  // a command that runs out of time says how many it holds.
  std::string confDir;
  // The least time limit of each local command; the limit follows what the
  // command took before (timelimit.h), learnt in stateDir (none when empty).
  std::chrono::milliseconds timeout = kCommandTimeout;
  std::string stateDir;
  // The running master as the plugin sees it (the host's or the
  // container's); none through the channel or with the reload off.
  std::shared_ptr<const MasterSight> sight;

  NginxStatus status() const { return {std::string(settings::nginxModeName(mode)), reason}; }
  // The three operations: "nginx -t", "nginx -s reload", "nginx -T". A
  // disabled operation does not run (CommandOutcome::skipped); in host mode
  // with a channel the operation is the root action of the same name.
  CommandOutcome runTest() const;
  CommandOutcome runReload() const;
  CommandOutcome runDump() const;
};

// The error of a local command that ran out of time: "命令超时（<limit>）",
// then the command, the number of vhosts ("tarv-site-*.conf") in confDir,
// how the limit was chosen and what a retry will wait.
std::string commandTimeoutText(const std::vector<std::string>& argv, const TimeLimit& limit,
                               const std::string& confDir);

// A runner together with the settings later steps of the request must use:
// equal to the input, except in auto mode that found a container, which
// reports docker mode with that container.
struct BuiltRunner {
  NginxRunner runner;
  PluginSettings effective;
};

// The runner the settings and the environment's TARV_NGINX_*_CMD and
// root-action variables call for.
Result<BuiltRunner> buildRunner(const Environment& env, const PluginSettings& s);
Result<BuiltRunner> hostRunner(const Environment& env, const PluginSettings& s);
Result<BuiltRunner> dockerRunner(const PluginSettings& s);
Result<BuiltRunner> autoRunner(const Environment& env, const PluginSettings& s);

// buildRunner with its failure as "E_INTERNAL".
std::expected<BuiltRunner, Error> loadNginxRunner(const Environment& env, const PluginSettings& s);

// The command of one TARV_NGINX_*_CMD variable: its value (trimmed) or the
// default command; "off" and the like disable the operation. The variable's
// name leads the error.
Result<CommandSpec> commandSpecFrom(std::string_view variable, std::string_view value, std::string_view defaultCommand,
                                    const std::vector<std::string>& fixedFlags);
// TARV_NGINX_DUMP_CMD when set, else the test's command, else the reload's.
Result<CommandSpec> dumpSpecFrom(std::string_view dumpValue, const CommandSpec& test, const CommandSpec& reload);
bool isDisabledCommand(std::string_view text);
// Shell-like splitting without any expansion (quotes and backslashes only).
Result<std::vector<std::string>> splitCommandLine(std::string_view text);
Result<std::vector<std::string>> stripFixedFlags(std::vector<std::string> args,
                                                 const std::vector<std::string>& fixedFlags);
bool hasExplicitCommandEnv(const Environment& env);
// The first running container whose image names nginx, or empty.
std::string detectNginxContainer();
std::string firstNginxContainer(std::string_view listing);
// The container of a "docker exec <name> nginx ..." spec.
std::optional<std::string> containerFromSpec(const CommandSpec& spec);
std::string disabledReason(const CommandSpec& test, const CommandSpec& reload, const CommandSpec& dump);

}  // namespace tarv::nginx
