/*
 * Counts the fileStep() calls made since arming and sends the process SIGKILL at the one whose
 * number equals the armed step; while disarmed, calls return uncounted.
 */
#include "base/filestep.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

namespace tarv::base {

namespace {

std::atomic<std::uint64_t> armedAt{0};
std::atomic<std::uint64_t> taken{0};

}  // namespace

void armKillAtFileStep(std::uint64_t step) {
  taken = 0;
  armedAt = step;
}

void armKillAtFileStep(std::string_view text) {
  std::uint64_t step = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), step);
  // The whole text must parse: "12x" stops at x and disarms, as does overflow.
  armKillAtFileStep(ec == std::errc() && end == text.data() + text.size() ? step : 0);
}

void fileStep() {
  const std::uint64_t at = armedAt.load(std::memory_order_relaxed);
  if (at == 0) return;
  if (taken.fetch_add(1) + 1 == at) ::kill(::getpid(), SIGKILL);
}

}  // namespace tarv::base
