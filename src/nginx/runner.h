// How nginx is driven for one request: on the host (locally or through the
// host's root-action channel), inside a container through "docker exec", or
// not at all. Built afresh for every request and never changed afterwards.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/rootaction.h"
#include "pluginapi/error.h"
#include "settings/settings.h"

namespace tarv::nginx {

using pluginapi::Error;
using settings::PluginSettings;

// One nginx operation: the program and its leading arguments, without the
// operation's own flags ("-t"; "-s" "reload"; "-T"), which the caller of run
// appends.
struct CommandSpec {
  std::vector<std::string> prefix;  // empty when disabled
  bool disabled = false;

  bool operator==(const CommandSpec&) const = default;
};

// The root-action call bound to one client: action id in, output out.
using RootActionChannel = std::function<Result<RootActionOutput>(std::string_view actionID)>;

struct commandOutcome;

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
  std::string mode;           // "host", "docker" or "off"
  std::string reason;         // why some or all operations are off
  std::string container;      // docker mode only
  RootActionChannel channel;  // host mode with a complete root-action environment only

  NginxStatus status() const { return {mode, reason}; }
  // Carries out one operation (see command.h).
  commandOutcome run(std::string_view actionID, const CommandSpec& spec,
                     const std::vector<std::string>& fixedFlags) const;
};

// The operation flags and the root-action ids that go with them.
inline const std::vector<std::string> kTestFlags = {"-t"};
inline const std::vector<std::string> kReloadFlags = {"-s", "reload"};
inline const std::vector<std::string> kDumpFlags = {"-T"};
inline constexpr std::string_view kActionTest = "nginx-test";
inline constexpr std::string_view kActionReload = "nginx-reload";
inline constexpr std::string_view kActionDump = "nginx-dump";

// A runner together with the settings later steps of the request must use:
// equal to the input, except in auto mode that found a container, which
// reports docker mode with that container.
struct BuiltRunner {
  NginxRunner runner;
  PluginSettings effective;
};

Result<BuiltRunner> buildRunner(const PluginSettings& s);
Result<BuiltRunner> hostRunner(const PluginSettings& s);
Result<BuiltRunner> dockerRunner(const PluginSettings& s);
Result<BuiltRunner> autoRunner(const PluginSettings& s);

// Loads the settings and builds the runner; failures become "E_INTERNAL".
std::expected<NginxRunner, Error> loadNginxRunner();
// The same for settings already loaded by the caller, keeping the effective settings.
std::expected<BuiltRunner, Error> loadNginxRunner(const PluginSettings& s);

Result<CommandSpec> commandSpecFromEnv(const char* variable, std::string_view defaultCommand,
                                       const std::vector<std::string>& fixedFlags);
Result<CommandSpec> dumpSpecFromEnv(const CommandSpec& test, const CommandSpec& reload);
bool isDisabledCommand(std::string_view text);
// Shell-like splitting without any expansion (quotes and backslashes only).
Result<std::vector<std::string>> splitCommandLine(std::string_view text);
Result<std::vector<std::string>> stripFixedFlags(std::vector<std::string> args,
                                                 const std::vector<std::string>& fixedFlags);
bool hasExplicitCommandEnv();
// The first running container whose image names nginx, or empty.
std::string detectNginxContainer();
std::string firstNginxContainer(std::string_view listing);
// The container of a "docker exec <name> nginx ..." spec.
std::optional<std::string> containerFromSpec(const CommandSpec& spec);
std::string disabledReason(const CommandSpec& test, const CommandSpec& reload, const CommandSpec& dump);

}  // namespace tarv::nginx

// run returns a commandOutcome: callers of the runner get it with this header.
#include "nginx/command.h"  // IWYU pragma: export
