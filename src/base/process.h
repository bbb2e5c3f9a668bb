// The child-process runner: an argument vector (never a shell), its own
// process group, standard input from /dev/null, output captured through pipes
// and a deadline after which the whole group is killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pluginapi/error.h"

namespace tarv::base {

using pluginapi::Fault;

// What becomes of the child's standard error.
enum class StderrMode {
  kMerged,    // into the same pipe as standard output, in the order written
  kDiscard,   // to /dev/null
  kSeparate,  // captured on its own (ProcessResult::errOutput)
};

// The most a child may print on one captured stream (4 MiB, the same bound
// as an answer of the host's privileged endpoint). Messages show only the
// first 4096 characters, but a configuration dump is read whole and the
// permission-denied markers are searched in all of the output.
inline constexpr std::size_t kOutputLimit = 4 * 1024 * 1024;

struct ProcessOptions {
  std::chrono::milliseconds timeout{20000};
  StderrMode errMode = StderrMode::kMerged;
  std::size_t outputLimit = kOutputLimit;  // per captured stream
};

struct ProcessResult {
  std::string output;     // standard output (and standard error when merged)
  std::string errOutput;  // standard error with StderrMode::separate
  bool started = false;   // the program was found and started
  bool exited = false;    // it ended by itself (exit or signal) before the deadline
  int exitCode = -1;      // exit status when it exited normally, else -1
  int signal = 0;         // the signal that ended it, else 0
  bool timedOut = false;  // the deadline passed and the group was killed
  // A captured stream passed ProcessOptions::outputLimit: the first
  // outputLimit bytes are kept and the group was killed.
  bool outputTooLarge = false;
  // Start failure, a non-zero exit status, death by a signal, the time-out or
  // too much output ("命令输出过大（超过 4 MiB），已终止命令");
  // none when the program exited with status 0.
  std::optional<Fault> err;
};

// Finds a program on the search path (PATH of this process) the way a shell
// does: a name holding a slash is used as it is; otherwise the first
// executable regular file named so in a PATH element ("" meaning ".") wins.
pluginapi::Result<std::string> lookPath(std::string_view name);

// Runs argv[0] (looked up with lookPath) with argv, in the plugin's own
// environment and working directory. Output is read until the child's pipes
// close; when the deadline passes first, SIGKILL goes to the child's whole
// process group, what was already written is kept, and reading stops even if
// a process outside the group still holds a pipe open. Once a stream passes
// the output limit the group is killed the same way and the call fails.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// A duration as short text: "20s", "1.5s", "250ms".
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace tarv::base
