#include "nginx/confirm.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "base/process.h"
#include "base/strings.h"

namespace tarv::nginx {

namespace {

using Clock = std::chrono::steady_clock;

// After an "[emerg]" the master has given up on the new configuration; new
// workers seen within this grace still win (another nginx run, a test say,
// may have written the line).
constexpr std::chrono::milliseconds kEmergGrace{300};

// A failed bind() is retried by the master for a while; its last word is this.
constexpr std::string_view kBindGaveUp = "still could not bind()";

}  // namespace

std::string emergLines(std::string_view log) {
  std::string out;
  for (auto line : base::split(log, '\n')) {
    if (line.find("[emerg]") == std::string_view::npos) continue;
    if (!out.empty()) out += '\n';
    out += base::trimSpace(line);
  }
  return out;
}

ReloadWatch::ReloadWatch(const MasterSight* sight, std::string unseenWhy)
    : sight_(sight), unseenWhy_(std::move(unseenWhy)) {
  if (sight_ == nullptr) {
    before_.why = unseenWhy_;
    return;
  }
  before_ = sight_->look();
  mark_ = sight_->markLog();
}

ReloadVerdict ReloadWatch::confirm(std::chrono::milliseconds bound) const {
  using Kind = ReloadVerdict::Kind;
  if (sight_ == nullptr || !before_.running()) {
    // A reload command that passed while no master could be seen: the look
    // did not find the nginx the command signalled. A stand-in command has
    // none to report on (why stays empty).
    if (before_.standIn) return ReloadVerdict{Kind::kUnseen, {}, {}};
    return ReloadVerdict{Kind::kUnseen, {}, before_.why.empty() ? unseenWhy_ : before_.why};
  }
  std::unordered_set<pid_t> old;
  std::unordered_set<pid_t> oldServing;
  for (const auto& c : before_.children) {
    old.insert(c.pid);
    if (c.worker() && !c.shuttingDown()) oldServing.insert(c.pid);
  }
  const auto deadline = Clock::now() + bound;
  std::optional<Clock::time_point> emergAt;
  for (;;) {
    const MasterLook now = sight_->look();
    if (now.running() && now.master == before_.master) {
      bool fresh = false, oldStillServes = false;
      for (const auto& c : now.children) {
        if (!old.contains(c.pid)) fresh = true;
        if (oldServing.contains(c.pid) && !c.shuttingDown()) oldStillServes = true;
      }
      if (fresh && !oldStillServes) return ReloadVerdict{Kind::kConfirmed, {}, {}};
    } else if (!now.running() && now.state == MasterLook::State::kNotRunning) {
      return ReloadVerdict{Kind::kNoNewWorkers, emergLines(sight_->logSince(mark_)),
                           fmt::format("重载后 nginx 主进程 {} 已不在运行（{}）", before_.master, now.why)};
    }
    const std::string log = sight_->logSince(mark_);
    const std::string emerg = emergLines(log);
    const bool bindRetrying = emerg.find("bind()") != std::string::npos && log.find(kBindGaveUp) == std::string::npos;
    if (!emerg.empty() && !bindRetrying) {
      if (!emergAt) emergAt = Clock::now();
      if (Clock::now() - *emergAt >= kEmergGrace) return ReloadVerdict{Kind::kKeptOld, emerg, {}};
    }
    if (Clock::now() >= deadline) {
      if (!emerg.empty()) return ReloadVerdict{Kind::kKeptOld, emerg, {}};
      return ReloadVerdict{
          Kind::kNoNewWorkers,
          {},
          fmt::format("nginx 主进程 {} 在 {} 内没有换上新的 worker 进程", before_.master, base::formatDuration(bound))};
    }
    std::this_thread::sleep_for(sight_->pollInterval());
  }
}

}  // namespace tarv::nginx
