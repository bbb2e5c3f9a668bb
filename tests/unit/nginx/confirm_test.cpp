// The reload confirmation against a scripted sight: what the master's
// children and error log show, look by look, and the verdict.
#include "nginx/confirm.h"

#include <gtest/gtest.h>

#include <deque>

namespace tarv::nginx {
namespace {

using namespace std::chrono_literals;
using Kind = ReloadVerdict::Kind;

// The last field is 1 for every scripted worker, so only pid and title tell them apart.
NginxProcess worker(pid_t pid, bool shuttingDown = false) {
  return NginxProcess{pid, shuttingDown ? "nginx: worker process is shutting down" : "nginx: worker process", 1};
}

MasterLook running(std::vector<NginxProcess> children) {
  MasterLook l;
  l.state = MasterLook::State::kRunning;
  l.master = 10;
  l.children = std::move(children);
  return l;
}

// Each look takes the next scripted state (the last one repeats) and adds
// the scripted log text of that step (once).
class ScriptedSight : public MasterSight {
 public:
  struct Step {
    MasterLook look;
    std::string log;
  };
  // steps must not be empty: look() uses size() - 1, which would wrap around.
  explicit ScriptedSight(std::vector<Step> steps) : steps_(std::move(steps)) {}
  MasterLook look() const override {
    // The state index is clamped to the last step, but log text is added only while i_ is still
    // inside the script. With a single step the second look returns step 0 again and leaves the
    // log as it is.
    const Step& s = steps_[std::min(i_, steps_.size() - 1)];
    if (i_ < steps_.size()) log_ += s.log;
    ++i_;
    return s.look;
  }
  // A mark is the log's length at that moment, and logSince() returns what was appended after it.
  // The old [emerg] line is there from the start, so a watch that ignored the mark would report
  // it.
  LogMark markLog() const override { return LogMark{{{"log", static_cast<std::int64_t>(log_.size())}}}; }
  std::string logSince(const LogMark& m) const override {
    return log_.substr(static_cast<std::size_t>(m.sizes[0].second));
  }
  std::string whereToLook() const override { return "see the log"; }
  // A short interval lets many looks fit into the 400ms that the cases allow.
  std::chrono::milliseconds pollInterval() const override { return 1ms; }

 private:
  std::vector<Step> steps_;
  mutable std::size_t i_ = 0;
  mutable std::string log_ = "old [emerg] line before the signal\n";
};

struct Case {
  const char* name;
  std::vector<ScriptedSight::Step> steps;  // the first is the look before the signal
  Kind kind;
  std::string log;  // expected emerg lines
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Pids 20 and 21 are the generation before the signal; any other pid in a later look is a new
// worker.
const MasterLook kOld = running({worker(20), worker(21)});
const std::string kBindLine = "2026/01/01 [emerg] 7#7: bind() to 0.0.0.0:8080 failed (98: Address already in use)";
const std::string kBind = kBindLine + "\n";

class Confirm : public ::testing::TestWithParam<Case> {};

TEST_P(Confirm, Verdict) {
  const Case& c = GetParam();
  ScriptedSight sight(c.steps);
  // No signal is sent here; the script's second step stands for what follows it.
  ReloadWatch watch(&sight, "unseen");
  const ReloadVerdict v = watch.confirm(400ms);
  EXPECT_EQ(v.kind, c.kind) << v.why << " / " << v.log;
  EXPECT_EQ(v.log, c.log);
}

// An emerg line decides for kKeptOld only if no new workers take over: in the case with worker 40
// the verdict is kConfirmed and the log stays empty. Bind failures alone do not end the wait. The
// bind case expects three of them plus the final "still could not bind()" line, joined by line
// feeds with none at the end.
INSTANTIATE_TEST_SUITE_P(
    Reload, Confirm,
    ::testing::Values(
        Case{"NewWorkersAndTheOldShuttingDown",
             {{kOld, ""},
              {kOld, ""},
              {running({worker(20), worker(21), worker(30)}), ""},
              {running({worker(20, true), worker(21, true), worker(30)}), ""}},
             Kind::kConfirmed,
             ""},
        Case{"OldWorkersGone", {{kOld, ""}, {running({worker(31)}), ""}}, Kind::kConfirmed, ""},
        Case{"MasterLoggedWhyItKeptTheOld",
             {{kOld, ""}, {kOld, "x [emerg] 7#7: unknown directive \"foo\"\n"}},
             Kind::kKeptOld,
             "x [emerg] 7#7: unknown directive \"foo\""},
        Case{"BindRetriesAreWaitedFor",
             {{kOld, ""}, {kOld, kBind}, {kOld, kBind}, {kOld, kBind + "y [emerg] 7#7: still could not bind()\n"}},
             Kind::kKeptOld,
             kBind + kBind + kBindLine + "\ny [emerg] 7#7: still could not bind()"},
        Case{"AnEmergOfAnotherRunLosesToNewWorkers",
             {{kOld, ""}, {kOld, "z [emerg] from a test\n"}, {running({worker(40)}), ""}},
             Kind::kConfirmed,
             ""},
        Case{"NothingWithinTheBound", {{kOld, ""}}, Kind::kNoNewWorkers, ""},
        Case{"NoMasterBeforeTheSignal",
             {{MasterLook{MasterLook::State::kNotRunning, 0, {}, "no pid"}, ""}},
             Kind::kUnseen,
             ""}));

TEST(ConfirmWithoutSight, IsUnseenWithTheCallersReason) {
  // A null sight is valid input: there is nothing to poll, and the text given here comes back as
  // why.
  ReloadWatch watch(nullptr, "through the channel");
  const ReloadVerdict v = watch.confirm(10ms);
  EXPECT_EQ(v.kind, Kind::kUnseen);
  EXPECT_EQ(v.why, "through the channel");
}

}  // namespace
}  // namespace tarv::nginx
