#include "nginx/apply.h"

#include <fmt/format.h>

#include <chrono>

#include "base/strings.h"
#include "nginx/confirm.h"

namespace tarv::nginx {

namespace {

Error undoFailed(std::string_view format, const Fault& undo, std::string_view shown) {
  return Error::make("E_INTERNAL", fmt::format(fmt::runtime(format), undo.text, shown));
}

// The answer of a failed test or reload, after the undo.
Error commandFailed(const ApplyPlan& plan, ApplyStage stage, const CommandOutcome& outcome) {
  const bool test = stage == ApplyStage::kTest;
  const std::string shown = describeCommand(outcome.output, outcome.err);
  if (plan.undo && (test || plan.undoFailedReload)) {
    if (auto u = plan.undo(); !u)
      return undoFailed(test ? plan.texts.testUndoFailed : plan.texts.reloadUndoFailed, u.error(), shown);
  }
  if (plan.failureHint) {
    if (auto e = plan.failureHint(stage, outcome)) return *e;
  }
  if (auto e = needRootCommandErr(outcome, test ? "nginx 配置校验" : "nginx 重载")) return *e;
  if (test) return Error::make("E_INVALID", plan.texts.testFailed + shown);
  return Error::make("E_UPSTREAM", plan.texts.reloadFailed + shown);
}

// A test or reload that ran out of time: nginx may have carried it out or not.
bool unfinished(const CommandOutcome& o) { return o.err && o.err->timeout; }

// The answer of a test that ran out of time: undone and answered as a
// failed test, the time limit's text in place of nginx's verdict.
Error testUnfinished(const ApplyPlan& plan, const CommandOutcome& test) {
  const std::string shown = describeCommand(test.output, test.err);
  if (!plan.undo) return Error::make("E_INTERNAL", std::string(kTestUnfinishedKept) + shown);
  if (auto u = plan.undo(); !u) return undoFailed(plan.texts.testUndoFailed, u.error(), shown);
  return Error::make("E_INVALID", plan.texts.testFailed + shown);
}

// After a reload that ran out of time: the undo, then a second reload, so
// that nginx runs what the files hold. The second reload's outcome when the
// change stays and that reload passed; otherwise the answer.
std::expected<CommandOutcome, Error> reloadUnfinished(const NginxRunner& runner, const ApplyPlan& plan,
                                                      const CommandOutcome& reload) {
  const std::string shown = describeCommand(reload.output, reload.err);
  const bool undo = plan.undo && plan.undoFailedReload;
  if (undo) {
    if (auto u = plan.undo(); !u) return std::unexpected(undoFailed(plan.texts.reloadUndoFailed, u.error(), shown));
  }
  CommandOutcome again = runner.runReload();
  if (again.passed()) {
    if (!undo) return again;
    return std::unexpected(Error::make("E_INTERNAL", std::string(kReloadUnfinishedRedone) + shown));
  }
  return std::unexpected(Error::make("E_INTERNAL", std::string(undo ? kReloadUnfinishedUndone : kReloadUnfinishedKept) +
                                                       shown + std::string(kReloadAgainOutput) +
                                                       describeCommand(again.output, again.err)));
}

// A test that passed but warns that nginx ignores a server block of the
// site's name: the files that declare it besides the site's own, from the dump.
std::optional<Error> conflictingServerName(const NginxRunner& runner, const ApplyPlan& plan,
                                           const CommandOutcome& test) {
  if (plan.serverName.empty() || !test.passed()) return std::nullopt;
  if (test.output.find("conflicting server name \"" + plan.serverName + "\" on") == std::string::npos)
    return std::nullopt;
  std::string others;
  if (const CommandOutcome dump = runner.runDump(); dump.passed()) {
    for (const auto& f : filesDeclaringServerName(dump.output, plan.serverName)) {
      if (!plan.ownFileName.empty() && base::baseName(f) == plan.ownFileName) continue;
      others += (others.empty() ? "" : "、") + f;
    }
  }
  if (others.empty()) others = "另一个 server 块（nginx -T 中未找到声明它的文件）";
  return Error::withHint("E_CONFLICT",
                         fmt::format(fmt::runtime(kServerNameConflict), plan.serverName, others, plan.serverName),
                         describeCommand(test.output, std::nullopt));
}

// The master reads the files again as the test did: the wait for its new
// workers grows with the test's time.
std::chrono::milliseconds confirmBound(std::chrono::milliseconds testTime) { return kConfirmBound + 2 * testTime; }

// A reload refused because no master runs: undone (a create too), in plain words.
Error notRunning(const ApplyPlan& plan, const std::string& why, const CommandOutcome& reload) {
  const std::string text = fmt::format(fmt::runtime(kNotRunning), why);
  if (plan.undo) {
    if (auto u = plan.undo(); !u)
      return undoFailed(plan.texts.reloadUndoFailed, u.error(),
                        text + "；" + describeCommand(reload.output, reload.err));
  }
  return Error::make("E_UPSTREAM", text);
}

// The master kept its old configuration (or showed no new one in time): the
// change is undone, a create's too; without a logged reason nginx reloads
// once more, so that what it runs follows the files whatever it did.
Error keptOld(const NginxRunner& runner, const ApplyPlan& plan, const ReloadWatch& watch, const ReloadVerdict& v) {
  std::string shown = !v.log.empty() ? v.log : v.why + "；" + watch.whereToLook();
  shown = describeCommand(shown, std::nullopt);
  if (plan.undo) {
    if (auto u = plan.undo(); !u) return undoFailed(plan.texts.reloadUndoFailed, u.error(), shown);
  }
  if (v.kind == ReloadVerdict::Kind::kKeptOld) return Error::make("E_UPSTREAM", std::string(kKeptOldConfig) + shown);
  CommandOutcome again = runner.runReload();
  if (again.passed()) return Error::make("E_UPSTREAM", std::string(kNoNewConfig) + shown);
  return Error::make("E_UPSTREAM", std::string(kNoNewConfig) + shown + std::string(kReloadAgainOutput) +
                                       describeCommand(again.output, again.err));
}

}  // namespace

std::expected<Applied, Error> testAndReload(const NginxRunner& runner, const ApplyPlan& plan) {
  Applied out;
  const auto testStart = std::chrono::steady_clock::now();
  out.test = runner.runTest();
  const auto testTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - testStart);
  if (unfinished(out.test)) return std::unexpected(testUnfinished(plan, out.test));
  if (out.test.ran && out.test.err) return std::unexpected(commandFailed(plan, ApplyStage::kTest, out.test));

  if (auto e = conflictingServerName(runner, plan, out.test)) {
    if (plan.undo) {
      if (auto u = plan.undo(); !u)
        return std::unexpected(undoFailed(plan.texts.testUndoFailed, u.error(), e->message));
    }
    return std::unexpected(*e);
  }

  if (plan.check) {
    if (auto e = plan.check(out.test)) {
      if (plan.undo) {
        if (auto u = plan.undo(); !u)
          return std::unexpected(undoFailed(plan.texts.checkUndoFailed, u.error(), e->message));
      }
      return std::unexpected(*e);
    }
  }

  if (plan.reloadOnlyAfterTest && !out.test.ran) return out;
  std::optional<ReloadWatch> watch;
  if (!runner.reload.disabled) watch.emplace(runner.sight.get(), std::string(kChannelUnseen));
  out.reload = runner.runReload();
  if (unfinished(out.reload)) {
    auto again = reloadUnfinished(runner, plan, out.reload);
    if (!again) return std::unexpected(again.error());
    out.reload = std::move(*again);
    return out;
  }
  if (out.reload.ran && out.reload.err) {
    if (watch && watch->before().state == MasterLook::State::kNotRunning)
      return std::unexpected(notRunning(plan, watch->before().why, out.reload));
    return std::unexpected(commandFailed(plan, ApplyStage::kReload, out.reload));
  }
  if (!out.reload.passed() || !watch) return out;

  const ReloadVerdict v = watch->confirm(confirmBound(testTime));
  switch (v.kind) {
    case ReloadVerdict::Kind::kConfirmed:
      break;
    case ReloadVerdict::Kind::kUnseen:
      if (!v.why.empty()) out.reloadHint = std::string(kReloadUnconfirmed) + v.why;
      break;
    case ReloadVerdict::Kind::kKeptOld:
    case ReloadVerdict::Kind::kNoNewWorkers:
      return std::unexpected(keptOld(runner, plan, *watch, v));
  }
  return out;
}

}  // namespace tarv::nginx
