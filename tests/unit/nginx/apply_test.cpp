// The apply step's answers when nginx's test or reload fails or runs out of
// time, with the channel answering from a script.
#include "nginx/apply.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "support/fake_command.h"
#include "support/temp_dir.h"

namespace tarv::nginx {
namespace {

// Used both as the scripted fault's text and inside the expected messages, so the two cannot drift
// apart.
const std::string kTimedOutText = "调用内核 root-action 失败：Operation timed out after 3000 milliseconds";

// The channel call itself fails here: there is no output and no exit code, just a fault. Its
// timeout flag is set by hand next to the text.
Result<RootActionOutput> timedOut() {
  Fault f = Fault::make(kTimedOutText);
  f.timeout = true;
  return std::unexpected(f);
}

// Even a nonzero code is a successful Result, because the channel did answer. That is how the
// cases tell a command that failed from one whose end is unknown.
Result<RootActionOutput> exited(int code, std::string out = "") { return RootActionOutput{std::move(out), "", code}; }

// A host-mode runner whose channel gives, per action, the scripted answers
// in order (a passing run once they are used up) and records every call.
struct ScriptedChannel {
  // Keyed by action name, such as nginx-test. Each queue is used up from the front, so the second
  // entry for nginx-reload answers the second reload.
  std::map<std::string, std::deque<Result<RootActionOutput>>> answers;
  std::vector<std::string> calls;

  // The returned runner's channel points back to this object, so the object must stay in place and
  // outlive the runner.
  NginxRunner runner() {
    NginxRunner r;
    r.mode = settings::NginxMode::kHost;
    r.test = r.reload = r.dump = CommandSpec{{"nginx"}, false};
    r.channel = [this](std::string_view action) -> Result<RootActionOutput> {
      // Recorded before an answer is picked, so calls that time out or fail are in the list too.
      calls.emplace_back(action);
      // Indexing creates an empty queue for an action without a script, and the next line then
      // answers it with exit code 0.
      auto& q = answers[std::string(action)];
      if (q.empty()) return exited(0);
      auto a = q.front();
      q.pop_front();
      return a;
    };
    return r;
  }
};

// One row of the table below. The defaults describe a plan whose undo works and which undoes a
// failed reload, so a row names just what differs.
struct Case {
  const char* name;
  std::vector<Result<RootActionOutput>> test, reload;
  bool hasUndo = true;
  bool undoFails = false;
  // When false, a failed reload leaves the change in place and the undo is not run.
  bool undoFailedReload = true;
  // The answer: ok, or the code and the whole message.
  bool ok = false;
  // Compared only when ok is false.
  std::string code, message;
  // The exact sequence of channel actions, so an extra or a missing reload fails the case.
  std::vector<std::string> calls;
  int undos = 0;
};

// googletest finds this by argument lookup and prints the case's name in place of the bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kTimeoutShown = kTimedOutText;
// What exited(1, "bad") turns into for a reload: exit code and action first, then the command's
// output after the colon.
const std::string kReloadExit1 = "命令退出码 1（内核 root-action nginx-reload）: bad";

class ApplyOutcomes : public ::testing::TestWithParam<Case> {};

TEST_P(ApplyOutcomes, AnswerAndCommands) {
  const Case& c = GetParam();
  ScriptedChannel ch;
  for (const auto& a : c.test) ch.answers["nginx-test"].push_back(a);
  for (const auto& a : c.reload) ch.answers["nginx-reload"].push_back(a);
  const NginxRunner runner = ch.runner();

  int undos = 0;
  ApplyPlan plan;
  // Filled by position. The first and fourth texts are the prefixes for a failed test and a failed
  // reload that were undone; the description of the command is appended to them.
  plan.texts = {"nginx 配置校验失败，已回滚: ", kTestUndoFailed, kCheckUndoFailed,
                "nginx 重载失败，已回滚到改动前配置: ", kReloadUndoFailed};
  // Without this the plan has no undo at all, which differs from an undo that fails: the expected
  // message then says that the change was kept.
  if (c.hasUndo) {
    plan.undo = [&]() -> pluginapi::Status {
      ++undos;
      if (c.undoFails) return std::unexpected(Fault::make("undo broke"));
      return {};
    };
  }
  plan.undoFailedReload = c.undoFailedReload;
  // Gives no hint for either stage, so the error under test comes from the plan's texts and the
  // built-in messages.
  plan.failureHint = [](ApplyStage, const CommandOutcome&) -> std::optional<Error> { return std::nullopt; };

  auto r = testAndReload(runner, plan);
  if (c.ok) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->ok());
    EXPECT_TRUE(r->test.passed());
    EXPECT_TRUE(r->reload.passed());
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(ch.calls, c.calls);
  // Counted apart from the calls because the undo does not go through the channel. A failing undo
  // counts as one run.
  EXPECT_EQ(undos, c.undos);
}

const std::vector<std::string> kTestOnly = {"nginx-test"};
const std::vector<std::string> kOneReload = {"nginx-test", "nginx-reload"};
const std::vector<std::string> kTwoReloads = {"nginx-test", "nginx-reload", "nginx-reload"};

// A test that fails or times out ends the run before any reload. A reload that times out is tried
// once more, after the undo or with the change kept, unless the undo fails; one that exits with 1
// is not repeated. An undone test failure gives E_INVALID, an undone reload that exited gives
// E_UPSTREAM, and the other errors give E_INTERNAL. In ReloadTimedOutThenFails the calls are test,
// reload, reload, with one undo between the reloads, and the message joins both reload outputs.
// Where one reload answer is scripted, a second reload passes by default.
INSTANTIATE_TEST_SUITE_P(
    Apply, ApplyOutcomes,
    ::testing::Values(Case{.name = "TestTimedOutIsUndone",
                           .test = {timedOut()},
                           .code = "E_INVALID",
                           .message = "nginx 配置校验失败，已回滚: " + kTimeoutShown,
                           .calls = kTestOnly,
                           .undos = 1},
                      Case{.name = "TestTimedOutUndoFails",
                           .test = {timedOut()},
                           .undoFails = true,
                           .code = "E_INTERNAL",
                           .message = "nginx 配置校验失败且回滚失败: undo broke；校验输出: " + kTimeoutShown,
                           .calls = kTestOnly,
                           .undos = 1},
                      Case{.name = "TestTimedOutWithoutUndo",
                           .test = {timedOut()},
                           .hasUndo = false,
                           .code = "E_INTERNAL",
                           .message = std::string(kTestUnfinishedKept) + kTimeoutShown,
                           .calls = kTestOnly},
                      Case{.name = "TestRefusedByNginx",
                           .test = {exited(1, "bad")},
                           .code = "E_INVALID",
                           .message = "nginx 配置校验失败，已回滚: 命令退出码 1（内核 root-action nginx-test）: bad",
                           .calls = kTestOnly,
                           .undos = 1},
                      Case{.name = "ReloadTimedOutUndoneAndReloaded",
                           .reload = {timedOut()},
                           .code = "E_INTERNAL",
                           .message = std::string(kReloadUnfinishedRedone) + kTimeoutShown,
                           .calls = kTwoReloads,
                           .undos = 1},
                      Case{.name = "ReloadTimedOutTwice",
                           .reload = {timedOut(), timedOut()},
                           .code = "E_INTERNAL",
                           .message = std::string(kReloadUnfinishedUndone) + kTimeoutShown +
                                      std::string(kReloadAgainOutput) + kTimeoutShown,
                           .calls = kTwoReloads,
                           .undos = 1},
                      Case{.name = "ReloadTimedOutThenFails",
                           .reload = {timedOut(), exited(1, "bad")},
                           .code = "E_INTERNAL",
                           .message = std::string(kReloadUnfinishedUndone) + kTimeoutShown +
                                      std::string(kReloadAgainOutput) + kReloadExit1,
                           .calls = kTwoReloads,
                           .undos = 1},
                      Case{.name = "ReloadTimedOutUndoFailsNoSecondReload",
                           .reload = {timedOut()},
                           .undoFails = true,
                           .code = "E_INTERNAL",
                           .message = "nginx 重载失败且回滚失败: undo broke；重载输出: " + kTimeoutShown,
                           .calls = kOneReload,
                           .undos = 1},
                      Case{.name = "ReloadTimedOutKeptChangeTakesEffect",
                           .reload = {timedOut()},
                           .undoFailedReload = false,
                           .ok = true,
                           .calls = kTwoReloads},
                      Case{.name = "ReloadTimedOutKeptChangeUnknown",
                           .reload = {timedOut(), timedOut()},
                           .undoFailedReload = false,
                           .code = "E_INTERNAL",
                           .message = std::string(kReloadUnfinishedKept) + kTimeoutShown +
                                      std::string(kReloadAgainOutput) + kTimeoutShown,
                           .calls = kTwoReloads},
                      Case{.name = "ReloadFailedIsNotReloadedAgain",
                           .reload = {exited(1, "bad")},
                           .code = "E_UPSTREAM",
                           .message = "nginx 重载失败，已回滚到改动前配置: " + kReloadExit1,
                           .calls = kOneReload,
                           .undos = 1}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A local test that runs out of time takes the same path.
TEST(Apply, LocalTestTimedOutIsUndone) {
  tarv::testsupport::TempDir dir;
  const std::string bin = dir / "nginx";
  // Sleeps for 5 seconds against a limit of 200 ms, so the run ends by the limit with a wide
  // margin.
  tarv::testsupport::writeScript(bin, "sleep 5");
  NginxRunner runner;
  runner.mode = settings::NginxMode::kHost;
  // No channel is set, so host mode runs this program directly.
  runner.test = runner.reload = runner.dump = CommandSpec{{bin}, false};
  runner.timeout = std::chrono::milliseconds(200);

  int undos = 0;
  ApplyPlan plan;
  plan.texts = {"nginx 配置校验失败，已回滚: ", kTestUndoFailed, kCheckUndoFailed,
                "nginx 重载失败，已回滚到改动前配置: ", kReloadUndoFailed};
  plan.undo = [&]() -> pluginapi::Status {
    ++undos;
    return {};
  };
  auto r = testAndReload(runner, plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E_INVALID");
  // The message shows the command as it was run, including the -t that the test step adds, and
  // says that the limit is fixed because no state directory is set to remember earlier run times.
  EXPECT_EQ(r.error().message,
            "nginx 配置校验失败，已回滚: 命令超时（200ms）：" + bin +
                " -t；时限固定为 200ms（未设置 TARV_STATE_DIR，记不住 nginx 的用时）；重试不会等待更久");
  EXPECT_EQ(undos, 1);
}

}  // namespace
}  // namespace tarv::nginx
