// Every changing verb that goes through the host's root-action channel,
// with the stand-in endpoint refusing one action, carrying it out but
// answering past the plugin's limit, or never answering it. After each the
// trees are as before the request (or as the verb may leave them), the
// answer says what happened, and with the endpoint healthy again the same
// request succeeds. The plugin here is the test build with a 3 s channel
// limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/faulted_verbs.h"
#include "support/harness.h"
#include "support/texts.h"
#include "support/tls.h"

using namespace tarv::e2e;
namespace tx = tarv::e2e::text;

namespace {

enum class Mode { kRefused, kLate, kNever };

struct ChannelFault {
  const char* name;
  Mode mode;
  const char* action;
};

void PrintTo(const ChannelFault& f, std::ostream* os) { *os << f.name; }

// How a verb names a failed step and what it undoes.
enum class Cls { kCreate, kDelete, kEdit, kEnable, kDisable };

struct Verb {
  std::string name;  // method, with a note after a blank
  Cls cls;
  Json params;
  Prep prep;
  std::vector<std::string> actions;  // the root actions it makes
  bool rootInState = false;
};

std::vector<Verb> channelVerbs(const PluginSandbox& sb, const CertPair& cert) {
  const VerbParams p = verbParams(cert);
  const auto& [a, ssl, proxy, redirect, rules, php] = p;
  const std::vector<std::string> write = {"vhost-write", "nginx-test", "nginx-reload"};
  const std::vector<std::string> remove = {"vhost-delete", "nginx-test", "nginx-reload"};
  return {
      {"site.create",
       Cls::kCreate,
       {{"domain", "n.test"}, {"root", sb.wwwDir() + "/n.test"}, {"port", unboundPort(2)}},
       {},
       write},
      {"site.delete", Cls::kDelete, a, {}, remove},
      {"site.setIndex", Cls::kEdit, p.with({{"files", {"home.html"}}}), {}, write},
      {"site.bindSSL", Cls::kEdit, ssl, {}, write},
      {"site.unbindSSL", Cls::kEdit, a, {{"site.bindSSL", ssl}}, write},
      {"site.setRewrite", Cls::kEdit, p.with({{"template", "nextjs"}}), {}, write},
      {"site.rewrite.set", Cls::kEdit, rules, {}, {"vhost-write", "nginx-test", "nginx-dump", "nginx-reload"}},
      {"site.rewrite.remove", Cls::kEdit, a, {{"site.rewrite.set", rules}}, write},
      {"site.setProxy", Cls::kEdit, proxy, {}, write},
      {"site.unsetProxy", Cls::kEdit, a, {{"site.setProxy", proxy}}, write},
      {"site.setRedirect", Cls::kEdit, redirect, {}, write},
      {"site.unsetRedirect", Cls::kEdit, p.with({{"from_path", "/go"}}), {{"site.setRedirect", redirect}}, write},
      {"site.setPHP", Cls::kEdit, php, {}, write},
      {"site.unsetPHP", Cls::kEdit, a, {{"site.setPHP", php}}, write},
      {"site.enable", Cls::kEnable, a, {{"site.disable", a}}, write},
      {"site.disable", Cls::kDisable, a, {}, remove},
      {"site.clone",
       Cls::kEdit,
       {{"source_domain", "a.test"}, {"new_domain", "n.test"}, {"root", sb.wwwDir() + "/n.test"}},
       {},
       write},
      {"site.clone copy_root",
       Cls::kEdit,
       {{"source_domain", "a.test"},
        {"new_domain", "n.test"},
        {"root", sb.stateDir() + "/roots/n.test"},
        {"copy_root", true}},
       {},
       write,
       true},
  };
}

const std::string kRefusal = "内核未以 root 运行，无法执行 root 动作";
const std::string kWriteHint =
    "写 vhost 走内核受控写通道：请以 root 启动 Tarv（sudo systemctl restart tarv）后重试；插件自身不需要 "
    "root，也不需要给 "
    "conf.d 目录授权。若内核已是 root 仍失败，请确认插件版本包含 file_write 声明（旧内核收到 content 会 E_INVALID）。";
const std::string kDeleteHint =
    "删除 vhost 走内核受控删除通道（ADR-0053）：请以 root 启动 Tarv（sudo systemctl restart "
    "tarv）后重试；插件自身不需要 "
    "root，也不需要给 conf.d 目录授权。若内核已是 root 仍失败，请确认插件版本包含 file_delete 声明（旧内核收到该动作会 "
    "E_INVALID）。";
// A call that got no answer within the plugin's limit.
const std::string kTimedOut =
    literalRe("调用内核 root-action 失败：") + R"(Operation timed out after \d+ milliseconds with 0 bytes received)";

// The fixed text of a failed test, by what the verb changes.
const char* testFailedText(Cls c) {
  switch (c) {
    case Cls::kCreate:
      return tx::kTestFailedCreate;
    case Cls::kDelete:
      return tx::kTestFailedDelete;
    case Cls::kEnable:
    case Cls::kDisable:
      return tx::kTestFailedToggle;
    case Cls::kEdit:
      break;
  }
  return tx::kTestFailedEdit;
}

Expect expectFor(const ChannelFault& f, const Verb& v, const PluginSandbox& sb) {
  const std::string action = f.action;
  const bool refused = f.mode == Mode::kRefused;
  const std::string refusedCmd = literalRe("E_NEED_ROOT: " + kRefusal);
  if (action == "nginx-dump") return {true};  // the load check passes on a dump it did not get
  if (action == "vhost-write") {
    if (refused) return {false, "E_NEED_ROOT", literalRe(kRefusal), kWriteHint};
    // The outcome is unknown: a new file is deleted again, an old one
    // written back through the same slow action, whose outcome is unknown too.
    const bool hadFile = v.cls == Cls::kEdit && v.name.rfind("site.clone", 0) != 0;
    return {false, "E_INTERNAL",
            literalRe("写入 vhost 失败: ") + kTimedOut + literalRe("；通道超时，结果未知：") +
                (hadFile ? literalRe("经通道写回原内容也超时，vhost 现为原内容还是新内容未知: ") + kTimedOut
                         : literalRe("已经通道删除可能写入的 vhost"))};
  }
  if (action == "vhost-delete") {
    if (refused) return {false, "E_NEED_ROOT", literalRe(kRefusal), kDeleteHint};
    return {false, "E_INTERNAL",
            literalRe("删除 vhost 失败: ") + kTimedOut + literalRe("；通道超时，结果未知：已经通道写回原内容")};
  }
  const bool test = action == "nginx-test";
  if (refused) {
    const std::string label = test ? "nginx 配置校验失败：" : "nginx 重载失败：";
    std::string prefix;
    if (!test && v.cls == Cls::kCreate)
      prefix = "站点已写入但 nginx 重载失败，当前未生效（vhost: " + channelVhostPath(sb, "n.test") + "）：";
    return {false, "E_NEED_ROOT", literalRe(prefix + label) + refusedCmd, tx::kNeedRootCommandHint};
  }
  // The test did not complete: the change is undone and answered as a
  // failed test. The reload may have been carried out: the change is undone
  // (a create keeps its file) and nginx reloaded again, which times out as well.
  if (test) return {false, "E_INVALID", literalRe(testFailedText(v.cls)) + kTimedOut};
  const char* lead = v.cls == Cls::kCreate ? tx::kReloadUnfinishedKept : tx::kReloadUnfinishedUndone;
  return {false, "E_INTERNAL", literalRe(lead) + kTimedOut + literalRe(tx::kReloadAgainOutput) + kTimedOut};
}

// What a failed request may leave: the copied root of a clone, and a
// created site whose reload failed (it stays, not applied).
std::string unexpectedChanges(const Tree& before, const Tree& after, const Verb& v, const ChannelFault& f) {
  const bool createKept = v.cls == Cls::kCreate && std::string(f.action) == "nginx-reload";
  Tree b = before, a = after;
  for (Tree* t : {&b, &a}) {
    std::erase_if(*t, [&](const auto& kv) {
      if (kv.first.starts_with("state/roots/n.test")) return t == &a;
      if (createKept) return kv.first == "state/tarv-site-manifest.json" || kv.first == "conf.d/tarv-site-n.test.conf";
      return false;
    });
  }
  return diffTrees(b, a);
}

tarvsite::SpawnOptions shortLimitChannel(const PluginSandbox& sb) {
  tarvsite::SpawnOptions o = channelSpawnOptions(sb);
  for (auto& a : o.args)
    if (a == TARV_PLUGIN_BIN) a = TARV_PLUGIN_SHORT_LIMIT_BIN;
  return o;
}

class ChannelFaults : public ::testing::TestWithParam<ChannelFault> {
 protected:
  void SetUp() override {
    if (auto why = channelUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

}  // namespace

TEST_P(ChannelFaults, EveryChannelVerb) {
  const ChannelFault f = GetParam();
  constexpr int kLateMs = 4500;  // past the test plugin's 3 s
  std::size_t count = 0;
  {
    PluginSandbox probe{"cfault"};
    count = channelVerbs(probe, CertPair{}).size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    PluginSandbox sb{"cfault"};
    auto cert = makeSiteCert(sb);
    ASSERT_TRUE(cert) << cert.error().text;
    const Verb v = channelVerbs(sb, *cert)[i];
    if (std::find(v.actions.begin(), v.actions.end(), f.action) == v.actions.end()) continue;
    SCOPED_TRACE(v.name);
    const std::string method = v.name.substr(0, v.name.find(' '));

    FakeCommand ngx{sb.binDir() + "/nginx"};
    ngx.set({});
    auto healthy = RootAction::start(sb, {.dir = sb.confDir(), .nginx = ngx.path()});
    ASSERT_TRUE(healthy) << healthy.error().text;
    std::unique_ptr<RootAction> ra = std::move(*healthy);
    sb.setEnv(ra->pluginEnv());
    sb.setEnv("TARV_NGINX_MODE", "host");

    auto made = makeSite(sb, channelSpawnOptions(sb), v.rootInState, v.prep);
    ASSERT_TRUE(made) << made.error().text << "\n" << ra->log();

    // The endpoint turns faulty for one action.
    ra.reset();
    std::vector<std::string> args;
    switch (f.mode) {
      case Mode::kRefused:
        args = {"--refuse", f.action};
        break;
      case Mode::kLate:
        args = {"--late", f.action, "--late-ms", std::to_string(kLateMs)};
        break;
      case Mode::kNever:
        args = {"--never-answer-to", f.action};
        break;
    }
    auto faulty = RootAction::start(sb, {.dir = sb.confDir(), .nginx = ngx.path(), .extraArgs = args});
    ASSERT_TRUE(faulty) << faulty.error().text;
    ra = std::move(*faulty);
    const Tree before = storeTree(sb);

    const Expect want = expectFor(f, v, sb);
    ngx.clearCalls();
    Answer a = callOnce(shortLimitChannel(sb), method, v.params);
    ASSERT_NO_FATAL_FAILURE(expectAnswer(a, want));
    if (!want.ok) {
      EXPECT_EQ(unexpectedChanges(before, storeTree(sb), v, f), "") << ra->log();
      if (v.cls == Cls::kCreate && std::string(f.action) == "nginx-reload") {
        EXPECT_EQ(sb.manifestSites().count("n.test"), 1u) << "a create whose reload failed stays";
      }
      if (f.mode == Mode::kLate && (std::string(f.action) == "nginx-test" || std::string(f.action) == "nginx-reload")) {
        // No reload after a test that did not complete; after a late reload
        // a second one, once the change is undone.
        const auto calls = ngx.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "-s reload"), std::string(f.action) == "nginx-test" ? 0 : 2)
            << ::testing::PrintToString(calls);
      }
    }

    // A healthy endpoint again: the same request succeeds.
    ra.reset();
    auto again = RootAction::start(sb, {.dir = sb.confDir(), .nginx = ngx.path()});
    ASSERT_TRUE(again) << again.error().text;
    ra = std::move(*again);
    // A failed clone keeps what it copied, and a copy goes only into an
    // empty directory: the operator clears it before trying again.
    if (v.name == "site.clone copy_root") std::filesystem::remove_all(sb.stateDir() + "/roots/n.test");
    Answer b = callOnce(channelSpawnOptions(sb), method, v.params);
    EXPECT_TRUE(b.ok) << "with the endpoint healthy: " << b.str();
  }
}

INSTANTIATE_TEST_SUITE_P(Channel, ChannelFaults,
                         ::testing::Values(ChannelFault{"RefusedWrite", Mode::kRefused, "vhost-write"},
                                           ChannelFault{"RefusedDelete", Mode::kRefused, "vhost-delete"},
                                           ChannelFault{"RefusedTest", Mode::kRefused, "nginx-test"},
                                           ChannelFault{"RefusedReload", Mode::kRefused, "nginx-reload"},
                                           ChannelFault{"RefusedDump", Mode::kRefused, "nginx-dump"},
                                           ChannelFault{"LateWrite", Mode::kLate, "vhost-write"},
                                           ChannelFault{"LateDelete", Mode::kLate, "vhost-delete"},
                                           ChannelFault{"LateTest", Mode::kLate, "nginx-test"},
                                           ChannelFault{"LateReload", Mode::kLate, "nginx-reload"},
                                           ChannelFault{"LateDump", Mode::kLate, "nginx-dump"},
                                           ChannelFault{"NeverWrite", Mode::kNever, "vhost-write"},
                                           ChannelFault{"NeverDelete", Mode::kNever, "vhost-delete"},
                                           ChannelFault{"NeverTest", Mode::kNever, "nginx-test"},
                                           ChannelFault{"NeverReload", Mode::kNever, "nginx-reload"},
                                           ChannelFault{"NeverDump", Mode::kNever, "nginx-dump"}),
                         [](const ::testing::TestParamInfo<ChannelFault>& i) { return std::string(i.param.name); });
