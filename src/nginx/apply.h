// The step every change to nginx's configuration ends with, once the changed
// files are in place: nginx tests them, an optional check looks at what was
// tested, nginx reloads; when the test, the check or the reload fails, the
// caller's undo puts the change back and the failure becomes the answer
// (the caller's explanation, else "E_NEED_ROOT" for a privilege failure,
// else the caller's fixed text with the command's output).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nginx/command.h"
#include "nginx/runner.h"
#include "pluginapi/error.h"

namespace tarv::nginx {

enum class ApplyStage { kTest, kCheck, kReload };

// The fixed texts of one caller. A "failed" text is followed by the command's
// output (describeCommand) and answers "E_INVALID" (test) or "E_UPSTREAM"
// (reload). An "undoFailed" text is a format taking the undo's error, then
// the output (the check's message for the check) and answers "E_INTERNAL".
struct ApplyTexts {
  std::string testFailed;
  std::string_view testUndoFailed;
  std::string_view checkUndoFailed;
  std::string reloadFailed;
  std::string_view reloadUndoFailed;
};

// The undo texts most changes share.
inline constexpr std::string_view kTestUndoFailed = "nginx 配置校验失败且回滚失败: {}；校验输出: {}";
inline constexpr std::string_view kCheckUndoFailed = "生效性校验失败且回滚失败: {}；原因: {}";
inline constexpr std::string_view kReloadUndoFailed = "nginx 重载失败且回滚失败: {}；重载输出: {}";

struct ApplyPlan {
  ApplyTexts texts;
  // Puts the change back after a failed stage; none when there is nothing to undo.
  std::function<Status()> undo;
  // Whether a failed reload is undone too (a create keeps its file and says it is not in effect).
  bool undoFailedReload = true;
  // Explains a failed test or reload ahead of the need-root and fixed answers, or gives none.
  std::function<std::optional<Error>(ApplyStage, const CommandOutcome&)> explain;
  // Runs after a test that passed or was skipped, before the reload; its
  // Error undoes the change and is the answer.
  std::function<std::optional<Error>(const CommandOutcome& test)> check;
  // Whether a skipped test skips the reload as well.
  bool reloadOnlyAfterTest = false;
};

struct Applied {
  CommandOutcome test;
  CommandOutcome reload;

  // Neither command failed (both may have been skipped).
  bool ok() const { return !test.err && !reload.err; }
};

// Runs the step after the change was made. The answer is the two outcomes
// (each passed or skipped), or the failure's Error after the undo.
std::expected<Applied, Error> testAndReload(const NginxRunner& runner, const ApplyPlan& plan);

}  // namespace tarv::nginx
