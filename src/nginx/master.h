// What the plugin can see of the running nginx: its master process, the
// master's children (the worker processes and their generation) and the
// error log the master writes. On the host this is read from the pid file
// and the error_log that nginx's main configuration names, and from /proc;
// in a container through one "docker exec" that lists its nginx processes.
// Through the root-action channel the plugin sees nothing of the master.
//
// Nothing here changes nginx: every operation only reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/command.h"
#include "settings/settings.h"

namespace tarv::nginx {

// One child of the master.
struct NginxProcess {
  pid_t pid = 0;
  std::string title;             // "nginx: worker process", "nginx: worker process is shutting down", …
  std::uint64_t startTicks = 0;  // start time in clock ticks since boot (/proc/<pid>/stat)

  bool worker() const { return title.find("worker process") != std::string::npos; }
  bool shuttingDown() const { return title.find("is shutting down") != std::string::npos; }
};

// One look at the running nginx.
struct MasterLook {
  enum class State {
    kRunning,     // the master and its children below
    kNotRunning,  // no master runs (why says which pid file or container was looked at)
    kUnseen,      // the plugin cannot tell (why says what it could not read)
  };
  State state = State::kUnseen;
  pid_t master = 0;
  std::vector<NginxProcess> children;
  std::string why;
  // kUnseen because the command is a stand-in (a script, not an nginx
  // program): there is no master of its own to see or to report on.
  bool standIn = false;

  bool running() const { return state == State::kRunning; }
  // The earliest start among the workers that serve (not shutting down);
  // 0 when there are none.
  std::uint64_t servingGenerationTicks() const;
};

// Where the error log stood when a reload was signalled.
struct LogMark {
  std::vector<std::pair<std::string, std::int64_t>> sizes;  // path, size (-1: absent)
};

// How the plugin looks at one nginx.
class MasterSight {
 public:
  virtual ~MasterSight() = default;
  virtual MasterLook look() const = 0;
  // The error log as it is now, and what was appended to it since a mark.
  virtual LogMark markLog() const = 0;
  virtual std::string logSince(const LogMark& mark) const = 0;
  // A sentence saying where nginx's own account of a reload is to be read.
  virtual std::string whereToLook() const = 0;
  // How long one look may take to come round again.
  virtual std::chrono::milliseconds pollInterval() const = 0;
};

// The facts of nginx's main configuration a sight needs: the pid file and
// the error logs of the main context (after -g, the file and the files its
// main context includes), relative paths made absolute against the prefix.
struct MainConfigFacts {
  std::string pidFile;
  std::vector<std::string> errorLogs;
};
// The defaults are those of Debian's nginx.
struct NginxCommandLine {
  std::string program;  // the command's first word
  std::string confFile = "/etc/nginx/nginx.conf";
  std::string prefix = "/usr/share/nginx";
  std::string globals;  // the text of -g
};
NginxCommandLine parseNginxCommandLine(const std::vector<std::string>& prefix);
MainConfigFacts readMainConfigFacts(const NginxCommandLine& cmd);
// The simple directives of a configuration text's main context (outside
// every block), each as its words (name first, quotes and escapes removed).
std::vector<std::vector<std::string>> mainContextDirectives(std::string_view text);

// The start time (field 22) of a /proc/<pid>/stat line, and its parent (field 4).
struct ProcStat {
  pid_t ppid = 0;
  std::uint64_t startTicks = 0;
};
std::optional<ProcStat> parseProcStat(std::string_view line);
// The ids of the processes procRoot lists (its numeric entries).
std::vector<pid_t> processIds(const std::string& procRoot);

// The host's nginx: the pid file and error logs of the command line's configuration, seen in procRoot.
std::unique_ptr<MasterSight> openHostSight(const std::vector<std::string>& commandPrefix,
                                           std::string procRoot = "/proc");
// The nginx of a container, seen through "docker exec <container> sh -c …".
std::unique_ptr<MasterSight> openContainerSight(std::string container);
// The listing a container's "docker exec" prints (one "<stat line>\t<title>" a
// process) as a look; name is the container's for the texts.
MasterLook containerLook(std::string_view listing, const std::string& name);
// The script the container runs to list its nginx processes.
extern const char* const kContainerListScript;

// The sight of a runner's nginx: the host's in host mode without a channel,
// the container's in docker mode, none otherwise.
std::shared_ptr<const MasterSight> openMasterSight(settings::NginxMode mode, bool hasChannel, const CommandSpec& reload,
                                                   const std::string& container);

// What the running nginx serves from: the time its serving generation of
// workers started, files changed after it are not in effect.
struct Serving {
  enum class State { kServing, kStopped, kUnseen };
  State state = State::kUnseen;
  std::chrono::system_clock::time_point since;
  std::string why;  // kStopped, kUnseen: what was seen
};
Serving servingSince(const MasterSight* sight);

// The wall-clock time of a start time in ticks since boot.
std::chrono::system_clock::time_point ticksToWallClock(std::uint64_t ticks);

}  // namespace tarv::nginx
