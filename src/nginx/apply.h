// The step every change to nginx's configuration ends with, once the changed
// files are in place: nginx tests them, an optional check looks at what was
// tested, nginx reloads; when the test, the check or the reload fails, the
// caller's undo puts the change back and the failure becomes the answer
// (the caller's explanation, else "E_NEED_ROOT" for a privilege failure,
// else the caller's fixed text with the command's output).
//
// A test or reload that ran out of time (a channel call without an answer in
// time, or a local command that was stopped) did not fail: its outcome is
// unknown. A test is then undone and answered like a failed one, with the
// time limit's text as the output. A reload may have loaded the change: after the undo
// nginx reloads once more, so that what it runs matches the files again, and
// the answer says whether that second reload passed. Without an undo (a
// create keeps its file) a second reload that passes makes the change take
// effect, and the step succeeds.
#pragma once

#include <chrono>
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

// The answers ("E_INTERNAL") of a test without an undo or a reload that ran
// out of time, each followed by the command's output; the "再次重载" texts
// then by the text of the second reload after kReloadAgainOutput.
inline constexpr std::string_view kTestUnfinishedKept = "nginx 配置校验未完成（超时），改动已保留: ";
inline constexpr std::string_view kReloadUnfinishedRedone = "nginx 重载未完成（超时），已回滚到改动前配置并重新加载: ";
inline constexpr std::string_view kReloadUnfinishedUndone =
    "nginx 重载未完成（超时），已回滚到改动前配置，但再次重载未成功，nginx 正在运行的配置未知: ";
inline constexpr std::string_view kReloadUnfinishedKept =
    "nginx 重载未完成（超时），改动已保留，但再次重载未成功，nginx 正在运行的配置未知: ";
inline constexpr std::string_view kReloadAgainOutput = "；再次重载: ";

// After a reload command that passed, the running master is watched (up to
// kConfirmBound, plus twice the test's time) until its new workers serve.
inline constexpr std::chrono::milliseconds kConfirmBound{5000};
// The answers ("E_UPSTREAM") when it did not take the change, after the
// undo: followed by the master's logged reason, or by what was seen and
// where to look.
inline constexpr std::string_view kKeptOldConfig = "nginx 重载后仍在运行旧配置（新配置未被采用），改动已回滚: ";
inline constexpr std::string_view kNoNewConfig = "nginx 重载后未换上新配置，改动已回滚并再次重载: ";
// A reload refused because no master runs ("{}": the pid file and what was found there).
inline constexpr std::string_view kNotRunning =
    "nginx 未运行（{}），改动已回滚：请先启动 nginx（例如 sudo systemctl start nginx），再重试";
// The reload hint of a change whose reload passed but could not be
// confirmed, followed by what the plugin could not see.
inline constexpr std::string_view kReloadUnconfirmed = "nginx 已收到重载信号，但插件未能确认它已换上新配置：";
// "server_name <name> 与 <files> 冲突…": a name another file declares.
inline constexpr std::string_view kServerNameConflict =
    "server_name {} 已由 {} 声明，nginx 会忽略其中一个（conflicting server name），改动已回滚：请删除或修改该文件中的 "
    "server_name {} 后重试";
inline constexpr std::string_view kChannelUnseen = "经内核 root-action 通道重载时插件看不到 nginx 主进程";

struct ApplyPlan {
  ApplyTexts texts;
  // Puts the change back after a failed stage; none when there is nothing to undo.
  std::function<Status()> undo;
  // Whether a failed reload is undone too (a create keeps its file and says it is not in effect).
  bool undoFailedReload = true;
  // The failure hint: explains a failed test or reload ahead of the need-root
  // and fixed answers, or gives none.
  std::function<std::optional<Error>(ApplyStage, const CommandOutcome&)> failureHint;
  // Runs after a test that passed or was skipped, before the reload; its
  // Error undoes the change and is the answer.
  std::function<std::optional<Error>(const CommandOutcome& test)> check;
  // Whether a skipped test skips the reload as well.
  bool reloadOnlyAfterTest = false;
  // The site's name and its vhost's file name: a test that warns that nginx
  // ignores a server block of this name (another file declares it on the
  // same address and port) fails the change, which is undone and answered
  // "E_CONFLICT" naming the other file.
  std::string serverName;
  std::string ownFileName;
};

struct Applied {
  CommandOutcome test;
  CommandOutcome reload;
  // Set when the reload passed but the plugin could not see the master take
  // it (kReloadUnconfirmed and why); answers carry it as "reload_hint".
  std::string reloadHint;

  // Neither command failed (both may have been skipped).
  bool ok() const { return !test.err && !reload.err; }
};

// Runs the step after the change was made. The answer is the two outcomes
// (each passed or skipped), or the failure's Error after the undo.
std::expected<Applied, Error> testAndReload(const NginxRunner& runner, const ApplyPlan& plan);

}  // namespace tarv::nginx
