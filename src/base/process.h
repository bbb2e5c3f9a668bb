// The child-process runner: an argument vector (never a shell), its own
// process group, standard input from /dev/null, output captured through pipes
// and a deadline after which the whole group is killed.
#pragma once

#include <chrono>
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

struct ProcessOptions {
  std::chrono::milliseconds timeout{20000};
  StderrMode errMode = StderrMode::kMerged;
};

struct ProcessResult {
  std::string output;     // standard output (and standard error when merged)
  std::string errOutput;  // standard error with StderrMode::separate
  bool started = false;   // the program was found and started
  bool exited = false;    // it ended by itself (exit or signal) before the deadline
  int exitCode = -1;      // exit status when it exited normally, else -1
  int signal = 0;         // the signal that ended it, else 0
  bool timedOut = false;  // the deadline passed and the group was killed
  // Start failure, a non-zero exit status, death by a signal or the time-out;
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
// a process outside the group still holds a pipe open.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// A duration as short text: "20s", "1.5s", "250ms".
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace tarv::base
