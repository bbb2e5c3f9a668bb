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

}  // namespace

std::expected<Applied, Error> testAndReload(const NginxRunner& runner, const ApplyPlan& plan) {
  Applied out;
  out.test = runner.runTest();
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
  if (out.reload.ran && out.reload.err) return std::unexpected(commandFailed(plan, ApplyStage::kReload, out.reload));
  return out;
}

}  // namespace tarv::nginx
