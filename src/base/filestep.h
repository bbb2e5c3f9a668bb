// The steps that change files, counted: every system call of the plugin that
// creates, writes, flushes, renames or removes a file or a directory of its
// own (and every call of the root-action channel, which changes a file on
// the host's side) calls fileStep() right before it is made.
//
// A seam for tests: with a step armed, the process kills itself (SIGKILL)
// right before that step, so that a test can stop a change at each of its
// steps in turn and look at what the next request makes of it.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarv::base {

// Kills the process right before the given step (counted from 1, from the
// arming on); 0 disarms.
void armKillAtFileStep(std::uint64_t step);
// The step number as text (TARV_TEST_KILL_AT_FILE_STEP); anything but a
// positive decimal number disarms.
void armKillAtFileStep(std::string_view text);
// One file-changing step is about to be made.
void fileStep();

}  // namespace tarv::base
