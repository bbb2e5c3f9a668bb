// Carrying out one nginx operation, locally or through the root-action
// channel, and the error records every privilege failure becomes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "nginx/rootaction.h"
#include "pluginapi/error.h"

namespace tarv::nginx {

inline constexpr std::chrono::milliseconds kCommandTimeout{20000};
inline constexpr std::size_t kOutputShownLimit = 4096;  // code points shown in messages
inline constexpr std::string_view kOutputCutMark = "…（输出截断）";

using pluginapi::Error;

// One nginx operation: the program and its leading arguments, without the
// operation's own flags ("-t"; "-s" "reload"; "-T"), which runCommand appends.
struct CommandSpec {
  std::vector<std::string> prefix;  // empty when disabled
  bool disabled = false;

  bool operator==(const CommandSpec&) const = default;
};

// The root-action call bound to one client: action id in, output out.
using RootActionChannel = std::function<Result<RootActionOutput>(std::string_view actionID)>;

// The operation flags and the root-action ids that go with them.
inline const std::vector<std::string> kTestFlags = {"-t"};
inline const std::vector<std::string> kReloadFlags = {"-s", "reload"};
inline const std::vector<std::string> kDumpFlags = {"-T"};
inline constexpr std::string_view kActionTest = "nginx-test";
inline constexpr std::string_view kActionReload = "nginx-reload";
inline constexpr std::string_view kActionDump = "nginx-dump";

struct CommandOutcome {
  std::string output;        // standard output and standard error together
  std::optional<Fault> err;  // the failure, if any
  bool ran = false;          // false when the command spec was disabled

  bool passed() const { return ran && !err; }
  bool skipped() const { return !ran; }
  // Whether the failure is one that root rights would cure.
  bool needRoot() const;
};

CommandOutcome runViaRootAction(const RootActionChannel& channel, std::string_view actionID);
CommandOutcome runCommand(const CommandSpec& spec, const std::vector<std::string>& fixedFlags);
// The same with another time limit (tests and callers with their own budget).
CommandOutcome runCommand(const CommandSpec& spec, const std::vector<std::string>& fixedFlags,
                          std::chrono::milliseconds timeout);

// Output for messages: trimmed, cut after 4096 code points, after the error's text.
std::string describeCommand(std::string_view output, const std::optional<Fault>& err);
bool looksLikePermissionDenied(std::string_view text);

// "E_NEED_ROOT" with the label and the command's output, or none when the
// failure is not a privilege failure.
std::optional<Error> needRootCommandErr(const CommandOutcome& outcome, std::string_view label);
Error needRootErr(std::string message, std::string_view hint);
Error conflictErr(std::string message, std::string_view hint);
Error vhostWriteErr(const std::string& confDir, const Fault& err);
Error vhostDeleteErr(const std::string& confDir, const Fault& err);
std::optional<Error> needRootForConfDir(const std::string& confDir, const Fault& err);

struct DirOwner {
  bool root = false;   // owned by user id 0
  bool known = false;  // the owner could be read
};
DirOwner dirOwnerIsRoot(const std::string& dir);

// Whether a "server_name" line of an nginx dump names the domain exactly.
bool configHasServerName(std::string_view dump, std::string_view domain);
// Every name the server_name lines of an nginx dump give, by the rule of
// configHasServerName: a whole list is checked in one pass over the dump.
// The views point into the dump.
std::unordered_set<std::string_view> loadedServerNames(std::string_view dump);
// The files of a dump ("# configuration file <path>:" sections) with a
// "server_name" line naming the domain, in dump order.
std::vector<std::string> filesDeclaringServerName(std::string_view dump, std::string_view domain);

}  // namespace tarv::nginx
