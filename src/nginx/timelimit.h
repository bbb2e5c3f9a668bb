// How long a local nginx command may run. nginx parses its whole
// configuration for a test, a reload or a dump, and on a host with thousands
// of vhosts that takes longer than any fixed limit would allow, so the limit
// follows what nginx took before: the larger of the floor (20 s) and three
// times the last successful run of the same command on the same
// configuration directory; after a run that ran out of time, three times the
// limit it hit, so that a retry waits longer. The test, the reload and the
// dump share what they learn (limitAmong). Never more than ten minutes: a
// command that hangs is still stopped.
//
// What is learnt lies in the state directory, one small JSON file per
// operation ("nginx-test-time.json" and so on) naming the command and the
// configuration directory it was measured on. A file that is missing,
// unreadable, about another command or directory, or holds a duration no run
// could have taken counts as nothing learnt: the limit is the floor.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::nginx {

inline constexpr std::chrono::milliseconds kLimitCeiling = std::chrono::minutes(10);
inline constexpr int kLimitFactor = 3;

// The limit of one run and how it was chosen.
struct TimeLimit {
  std::chrono::milliseconds limit{0};
  std::string basis;  // for the time-out message: "时限 1.5s 为……"
  // The limit the next attempt gets when this one runs out of time.
  std::chrono::milliseconds next{0};
};

// The record of one operation's command on one configuration directory.
struct CommandTimes {
  std::string file;     // empty: nothing is learnt, the limit is the floor
  std::string command;  // the command line as shown in messages
  std::string confDir;

  // The limit of the next run.
  TimeLimit limit(std::chrono::milliseconds floor) const;
  // What a finished run teaches. A failure to keep the record is not the
  // command's failure: the next run falls back to what the file still says.
  void succeeded(std::chrono::milliseconds took) const;
  void timedOut(std::chrono::milliseconds limit) const;
};

// The limit of run `self` of the records of a runner's operations: the test,
// the reload and the dump each parse the whole configuration, so one that
// took long teaches the others too (a reload after a slow test would
// otherwise be stopped at its own, older limit, undoing the change that just
// passed its test). The largest of their limits; the basis names the command
// whose record it came from when that is another one.
TimeLimit limitAmong(const std::vector<CommandTimes>& records, std::size_t self, std::chrono::milliseconds floor);

// The record of the operation actionID ("nginx-test", ...) in stateDir; no
// file when stateDir is empty.
CommandTimes commandTimes(const std::string& stateDir, std::string_view actionID, std::string command,
                          std::string confDir);

}  // namespace tarv::nginx
