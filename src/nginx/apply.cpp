#include "nginx/apply.h"

#include <fmt/format.h>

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
  if (plan.explain) {
    if (auto e = plan.explain(stage, outcome)) return *e;
  }
  if (auto e = needRootCommandErr(outcome, test ? "nginx 配置校验" : "nginx 重载")) return *e;
  if (test) return Error::make("E_INVALID", plan.texts.testFailed + shown);
  return Error::make("E_UPSTREAM", plan.texts.reloadFailed + shown);
}

// A test or reload that ran out of time: nginx may have carried it out or not.
bool unfinished(const CommandOutcome& o) { return o.err && o.err->timeout; }

// The answer of a test that ran out of time, after the undo.
Error testUnfinished(const ApplyPlan& plan, const CommandOutcome& test) {
  const std::string shown = describeCommand(test.output, test.err);
  if (!plan.undo) return Error::make("E_INTERNAL", std::string(kTestUnfinishedKept) + shown);
  if (auto u = plan.undo(); !u) return undoFailed(plan.texts.testUndoFailed, u.error(), shown);
  return Error::make("E_INTERNAL", std::string(kTestUnfinished) + shown);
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

}  // namespace

std::expected<Applied, Error> testAndReload(const NginxRunner& runner, const ApplyPlan& plan) {
  Applied out;
  out.test = runner.runTest();
  if (unfinished(out.test)) return std::unexpected(testUnfinished(plan, out.test));
  if (out.test.ran && out.test.err) return std::unexpected(commandFailed(plan, ApplyStage::kTest, out.test));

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
  out.reload = runner.runReload();
  if (unfinished(out.reload)) {
    auto again = reloadUnfinished(runner, plan, out.reload);
    if (!again) return std::unexpected(again.error());
    out.reload = std::move(*again);
    return out;
  }
  if (out.reload.ran && out.reload.err) return std::unexpected(commandFailed(plan, ApplyStage::kReload, out.reload));
  return out;
}

}  // namespace tarv::nginx
