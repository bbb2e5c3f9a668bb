// site.enable and site.disable against real files and a generated fake nginx
// (per-operation exit code and output): the moves, the no-change answers, both
// undo paths, the "both files present" state in each direction, and the
// refusals.
#include "site/toggle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "site/list.h"
#include "site/service.h"
#include "support/store_sandbox.h"
#include "vhost/model.h"
#include "vhost/render.h"

namespace tarv::site {
namespace {

namespace fs = std::filesystem;
using pluginapi::Fault;

using tarv::testsupport::readFileOpt;

using tarv::testsupport::writeText;

// vhost() and copy() spell this domain out in their file names instead of building them from
// kDomain, so all three have to change together.
constexpr const char* kDomain = "a.example.com";

// A test lays files with put(), may set a failing operation with nginxOp(), opens the store with
// service() and calls toggle(). It then compares now() and calls() with what it expects. The
// tables that loop call resetNginx() and put() per case, because one sandbox serves all the cases
// of a test.
class Toggle : public tarv::testsupport::StoreSandbox {
 protected:
  Toggle() : StoreSandbox("tarv-site-toggle") {}
  void SetUp() override {
    StoreSandbox::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so this check keeps the
    // rest from writing into a sandbox that was not set up.
    if (HasFatalFailure()) return;
    // The script picks the operation from how its arguments end: -T is dump, -t is test, reload is
    // reload. It appends one line to "calls", prints <op>.out and exits with the number in
    // <op>.rc. Without those two files it prints nothing and exits 0, so nginx succeeds unless a
    // test says otherwise.
    const std::string fake = bin_ + "/fake-nginx";
    // Each call also records which files exist at that moment.
    writeText(fake,
              "#!/bin/sh\n"
              "b='" +
                  bin_ +
                  "'\n"
                  "case \"$*\" in *-T) op=dump;; *-t) op=test;; *reload) op=reload;; esac\n"
                  "echo \"$op live=$([ -f '" +
                  vhost() + "' ] && echo 1 || echo 0) copy=$([ -f '" + copy() +
                  "' ] && echo 1 || echo 0)\" >> \"$b/calls\"\n"
                  "cat \"$b/$op.out\" 2>/dev/null\n"
                  "exit $(cat \"$b/$op.rc\" 2>/dev/null || echo 0)\n",
              0755);
    // One script can serve all three commands because the arguments put after the command tell the
    // operations apart.
    env_.nginxTestCmd = env_.nginxReloadCmd = env_.nginxDumpCmd = fake;
    vhost::SiteState m = vhost::newSiteState();
    m.domain = kDomain;
    m.root = dir_ + "/www";
    m.port = 8080;
    m.index = {"index.html"};
    content_ = vhost::renderVHost(m);
    // The second text differs from the first only in its port, 8081 against 8080. Both are proper
    // rendered vhosts, yet a comparison shows which of the two files survived.
    m.port = 8081;
    otherContent_ = vhost::renderVHost(m);
    // Registers the site by default, since toggle refuses a domain whose manifest entry is missing
    // or names another path.
    manifest(vhost());
  }

  // Opens the store over the files as they are now, so put(), manifest() and changes to env_
  // normally come before this call. Refusals changes them afterwards on purpose.
  SiteService service(const std::string& mode = "host") {
    settings::PluginSettings s;
    s.nginxMode = mode;
    s.hostConfDir = conf_;
    auto svc = openSiteService(env_, s);
    // EXPECT is used because ASSERT can only return from a function whose result is void.
    EXPECT_TRUE(svc) << svc.error().message;
    return std::move(*svc);
  }
  std::string vhost() const { return conf_ + "/tarv-site-a.example.com.conf"; }
  // The copy lies in the state directory, not in conf.d, so disabling takes the file out of the
  // directory that holds the vhosts.
  std::string copy() const { return state_ + "/tarv-site-a.example.com.conf.disabled"; }
  void manifest(const std::string& path) const {
    nlohmann::json sites = nlohmann::json::object();
    // An empty path leaves "sites" as an empty object: the manifest is still valid, but the domain
    // has no entry.
    if (!path.empty()) sites[kDomain] = path;
    writeText(state_ + "/tarv-site-manifest.json", nlohmann::json{{"version", 1}, {"sites", sites}}.dump());
  }
  // op must be one of the words the fake script derives, such as "test" or "reload"; files under
  // another name would never be read. The setting lasts until resetNginx().
  void nginxOp(const std::string& op, int rc, const std::string& out) const {
    writeText(bin_ + "/" + op + ".rc", std::to_string(rc));
    writeText(bin_ + "/" + op + ".out", out);
  }
  // Puts the fake back to succeeding silently and empties its log. The dump files are not in the
  // list, so a test that sets them has to remove them itself.
  void resetNginx() const {
    for (const char* f : {"test.rc", "test.out", "reload.rc", "reload.out", "calls"})
      ::unlink((bin_ + "/" + f).c_str());
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    // A missing log reads as no lines, which is how a test proves that no nginx command ran.
    std::istringstream in(readFileOpt(bin_ + "/calls").value_or(""));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Which files exist and what they hold.
  struct Files {
    // nullopt means the file does not exist, which differs from an empty string for an empty file.
    std::optional<std::string> live, copy;
    // Compares both files at once, so a single EXPECT_EQ on now() checks presence and content, and
    // also catches a leftover file.
    bool operator==(const Files&) const = default;
  };
  Files now() const { return {readFileOpt(vhost()), readFileOpt(copy())}; }
  // Both files are removed first, so a side given as nullopt is really absent even when the case
  // before left a file there. unlink does not remove a directory at either path.
  void put(const Files& f) const {
    ::unlink(vhost().c_str());
    ::unlink(copy().c_str());
    if (f.live) writeText(vhost(), *f.live);
    if (f.copy) writeText(copy(), *f.copy);
  }

  std::string content_, otherContent_;
};

TEST_F(Toggle, DisableThenEnableMovesTheFileAndRunsNginx) {
  put({content_, std::nullopt});
  auto svc = service();
  auto r = toggle(svc, kDomain, false);
  ASSERT_TRUE(r) << r.error().message;
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(r->dump(), R"({"nginx_mode":"host","domain":"a.example.com","vhost_path":")" + vhost() +
                           R"(","disabled_path":")" + copy() +
                           R"(","enabled":false,"changed":true,"applied":true,"test_passed":true,"reloaded":true})");
  EXPECT_EQ(now(), (Files{std::nullopt, content_}));
  // live=0 at the test shows that the vhost had already left conf.d, so nginx judges the
  // configuration without the site.
  EXPECT_EQ(calls(), (std::vector<std::string>{"test live=0 copy=1", "reload live=0 copy=1"}));

  // Disabled: reads still work, edits are refused with the enable hint.
  auto got = get(svc, kDomain);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["enabled"], false);
  // The edit callback reports no error, so the refusal can only come from the site being disabled.
  auto edit = svc.applyEditWith(kDomain, [](vhost::SiteState&) { return std::optional<Error>(); }, nullptr, {});
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().code, "E_CONFLICT");
  EXPECT_EQ(edit.error().message, "站点已禁用，请先 site.enable（domain: a.example.com）");

  // Clears the log of the disable, so that the list checked below holds the calls of the enable
  // alone.
  resetNginx();
  r = toggle(svc, kDomain, true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["enabled"], true);
  EXPECT_EQ((*r)["changed"], true);
  EXPECT_EQ(now(), (Files{content_, std::nullopt}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"test live=1 copy=1", "reload live=1 copy=1"}))
      << "the copy is removed only after the reload";
}

TEST_F(Toggle, NoChangeAnswersRunNothing) {
  for (bool enable : {true, false}) {
    SCOPED_TRACE(enable ? "enable an enabled site" : "disable a disabled site");
    resetNginx();
    put(enable ? Files{content_, std::nullopt} : Files{std::nullopt, content_});
    const Files before = now();
    auto svc = service();
    auto r = toggle(svc, kDomain, enable);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["changed"], false);
    // applied is true although nothing ran, because the requested state already holds. test_passed
    // stays false, since a skipped test has not passed.
    EXPECT_EQ((*r)["applied"], true);
    EXPECT_EQ((*r)["test_skipped"], true);
    EXPECT_EQ((*r)["reload_skipped"], true);
    EXPECT_EQ((*r)["test_passed"], false);
    EXPECT_EQ(now(), before);
    EXPECT_TRUE(calls().empty());
  }
}

TEST_F(Toggle, ModeOffMovesWithoutNginx) {
  put({content_, std::nullopt});
  auto svc = service("off");
  auto r = toggle(svc, kDomain, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["changed"], true);
  EXPECT_EQ((*r)["applied"], true);
  EXPECT_EQ((*r)["test_skipped"], true);
  EXPECT_EQ((*r)["reload_skipped"], true);
  EXPECT_EQ((*r)["nginx_reason"], "nginx_mode=off：已关闭 nginx 校验与重载");
  EXPECT_EQ(now(), (Files{std::nullopt, content_}));
  // Starts from the files the first disable left, not from a fresh put().
  r = toggle(svc, kDomain, false);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["changed"], false) << "disabling twice";
}

// The state left by an interrupted move: both files. Enable takes the copy,
// disable takes the vhost; either way one file remains.
TEST_F(Toggle, BothFilesPresentResolveInEachDirection) {
  for (bool enable : {true, false}) {
    SCOPED_TRACE(enable ? "enable" : "disable");
    resetNginx();
    put({otherContent_, content_});  // vhost and copy differ
    auto svc = service();
    auto r = toggle(svc, kDomain, enable);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["changed"], true);
    const Files want = enable ? Files{content_, std::nullopt} : Files{std::nullopt, otherContent_};
    EXPECT_EQ(now(), want) << (enable ? "the copy replaces the vhost" : "the vhost replaces the copy");
  }
}

// With both files present, enable publishes the copy only when it meets what
// every write is held to: the managed header, default_server in comments only.
TEST_F(Toggle, EnableChecksTheCopyLikeEveryWrite) {
  // Only the listen line changes and the managed header stays, so default_server is the one reason
  // to refuse. 16 is the length of "    listen 8080;": four spaces, "listen", a space, "8080" and
  // the semicolon.
  std::string withDefault = content_;
  withDefault.replace(withDefault.find("    listen 8080;"), 16, "    listen 8080 default_server;");
  std::string commented = content_;
  // Puts the same word into a comment line above the listen directive; a plain text search would
  // refuse this copy, but it has to be enabled.
  commented.insert(commented.find("    listen 8080;"), "    # default_server was here\n");
  struct Case {
    std::string copy;
    std::string error;  // empty: enabled
  };
  // The second copy lacks the header and also names default_server. Its expected message is about
  // the header, so that check has to answer first.
  const std::vector<Case> cases = {
      {withDefault, "停用备份含 default_server，拒绝启用：" + copy()},
      {"# hand-written\nserver {\n    listen 80 default_server;\n}\n",
       "无法确认停用备份由本插件生成，拒绝启用：" + copy()},
      {commented, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    resetNginx();
    put({otherContent_, c.copy});
    auto svc = service();
    auto r = toggle(svc, kDomain, true);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(now(), (Files{c.copy, std::nullopt}));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E_CONFLICT");
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(now(), (Files{otherContent_, c.copy})) << "nothing moved";
    // An empty log shows that the copy is refused before any nginx command runs.
    EXPECT_TRUE(calls().empty());
  }
}

// A channel write that times out may have been carried out: enable writes
// the old vhost back (or deletes the new one) and says so.
TEST_F(Toggle, TimedOutChannelWriteIsUndone) {
  for (bool vhostBefore : {false, true}) {
    SCOPED_TRACE(vhostBefore ? "vhost present" : "disabled");
    resetNginx();
    put({vhostBefore ? std::optional<std::string>(otherContent_) : std::nullopt, content_});
    auto svc = service();
    // This local list hides the fixture's calls() inside the loop; it records channel operations,
    // not nginx runs.
    std::vector<std::string> calls;
    const std::string path = vhost();
    svc.store.writer = [&](std::string_view, std::string_view c) -> pluginapi::Status {
      calls.push_back("write");
      writeText(path, std::string(c));  // carried out, but answered too late
      // Only the first write times out. The second is the undo and succeeds, so the case with a
      // vhost ends in "write", "write" and the other in "write", "delete".
      if (calls.size() == 1) {
        Fault f = Fault::make("调用内核 root-action 失败：Operation timed out");
        // Marks the fault as a timeout; the expected message then says that the result is unknown
        // and names the undo that was carried out.
        f.timeout = true;
        return pluginapi::fail(f);
      }
      return {};
    };
    svc.store.deleter = [&](std::string_view) -> pluginapi::Status {
      calls.push_back("delete");
      ::unlink(path.c_str());
      return {};
    };
    auto r = toggle(svc, kDomain, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "写入 vhost 失败: 调用内核 root-action 失败：Operation timed out" +
                                     std::string(vhostBefore ? "；通道超时，结果未知：已经通道写回原内容"
                                                             : "；通道超时，结果未知：已经通道删除可能写入的 vhost"));
    EXPECT_EQ(calls, (std::vector<std::string>{"write", vhostBefore ? "write" : "delete"}));
    // The copy is still there in both cases, so the site can be enabled again later.
    EXPECT_EQ(now(), (Files{vhostBefore ? std::optional<std::string>(otherContent_) : std::nullopt, content_}));
  }
}

// Every failure after the move puts both files back as they were before the
// request, including a vhost or copy that the move replaced.
TEST_F(Toggle, FailuresAfterTheMoveUndoIt) {
  struct Case {
    std::string name;
    bool enable;
    // Serves as the starting state and also as the expected end state.
    Files before;
    std::string op;
    std::string output;
    std::string code;
    std::string message;
  };
  // A failed test gives E_INVALID and a failed reload E_UPSTREAM. A reload whose output says
  // "Operation not permitted" gives E_NEED_ROOT, and its message leaves out the note about
  // restoring, although the files are put back all the same.
  const std::vector<Case> cases = {
      {"disable, test fails",
       false,
       {content_, std::nullopt},
       "test",
       "[emerg] no",
       "E_INVALID",
       "nginx 配置校验失败，已恢复原状态: exit status 1: [emerg] no"},
      {"disable, reload fails",
       false,
       {content_, std::nullopt},
       "reload",
       "signal failed",
       "E_UPSTREAM",
       "nginx 重载失败，已恢复原状态: exit status 1: signal failed"},
      {"enable, reload fails",
       true,
       {std::nullopt, content_},
       "reload",
       "signal failed",
       "E_UPSTREAM",
       "nginx 重载失败，已恢复原状态: exit status 1: signal failed"},
      {"enable, reload denied",
       true,
       {std::nullopt, content_},
       "reload",
       "nginx: [alert] kill(1, 1) failed (1: Operation not permitted)",
       "E_NEED_ROOT",
       "nginx 重载失败：exit status 1: nginx: [alert] kill(1, 1) failed (1: Operation not permitted)"},
      {"enable, test fails",
       true,
       {std::nullopt, content_},
       "test",
       "[emerg] no",
       "E_INVALID",
       "nginx 配置校验失败，已恢复原状态: exit status 1: [emerg] no"},
      {"both files, enable, test fails",
       true,
       {otherContent_, content_},
       "test",
       "[emerg] no",
       "E_INVALID",
       "nginx 配置校验失败，已恢复原状态: exit status 1: [emerg] no"},
      {"both files, disable, reload fails",
       false,
       {otherContent_, content_},
       "reload",
       "x",
       "E_UPSTREAM",
       "nginx 重载失败，已恢复原状态: exit status 1: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetNginx();
    put(c.before);
    // Only the named operation fails. In a reload case the test still exits 0, so the failure
    // comes at the later step; the 1 returns in the message as "exit status 1".
    nginxOp(c.op, 1, c.output);
    auto svc = service();
    auto r = toggle(svc, kDomain, c.enable);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(now(), c.before);
  }
}

TEST_F(Toggle, FailedUndoReportsBothFailures) {
  // The test fails, and the undo cannot write the vhost back: conf.d is gone.
  put({content_, std::nullopt});
  // The final sh becomes $0 of the inline script, so arguments added after the command are
  // ignored. It has to be set before service() is called, which hands env_ to the store.
  env_.nginxTestCmd = "sh -c 'rm -rf " + conf_ + "; echo [emerg] no; exit 1' sh";
  auto svc = service();
  auto r = toggle(svc, kDomain, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E_INTERNAL");
  // The text between this start and the ending checked below is the error of the failed undo,
  // which is left open.
  EXPECT_TRUE(r.error().message.starts_with("nginx 配置校验失败且回滚失败: ")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with("；校验输出: exit status 1: [emerg] no")) << r.error().message;
  EXPECT_EQ(readFileOpt(copy()), content_) << "the disabled copy keeps the content";
}

TEST_F(Toggle, Refusals) {
  struct Case {
    std::string name;
    // "=" stands for the real vhost path, so the entry is valid and only the files are missing.
    std::string manifestPath;  // "" = no entry
    Files before;
    bool enable;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not in the manifest",
       "",
       {content_, std::nullopt},
       true,
       "E_NOTFOUND",
       "站点不在本插件清单中，拒绝启停：a.example.com"},
      {"manifest names another path",
       "/old/tarv-site-a.example.com.conf",
       {content_, std::nullopt},
       false,
       "E_NOTFOUND",
       "站点不在本插件清单中，拒绝启停：a.example.com"},
      {"broken, enable", "=", {std::nullopt, std::nullopt}, true, "E_NOTFOUND", "站点配置不存在：a.example.com"},
      {"broken, disable", "=", {std::nullopt, std::nullopt}, false, "E_NOTFOUND", "站点配置不存在：a.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetNginx();
    // The files and the manifest change after the store was built: a fresh
    // store would already fail closed on a site it cannot account for.
    manifest(vhost());
    put({content_, std::nullopt});
    auto svc = service();
    manifest(c.manifestPath == "=" ? vhost() : c.manifestPath);
    put(c.before);
    auto r = toggle(svc, kDomain, c.enable);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(now(), c.before);
    EXPECT_TRUE(calls().empty());
  }

  // With a fresh store the migration's refusal answers first.
  manifest(vhost());
  // The same state as the "broken" cases, but on disk before the store is built: the answer
  // changes from E_NOTFOUND to E_CONFLICT. service() itself still succeeds; the refusal comes out
  // of toggle().
  put({std::nullopt, std::nullopt});
  {
    auto svc = service();
    auto r = toggle(svc, kDomain, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E_CONFLICT");
    EXPECT_EQ(r.error().message, "清单登记的站点既没有启用中的 vhost、也没有停用备份：a.example.com");
  }

  // An unreadable disabled copy.
  manifest(vhost());
  put({content_, std::nullopt});
  // A directory at the copy's path makes reading fail for a reason other than absence, even when
  // the tests run as root. put() cannot remove it, so this stays behind the cases that need the
  // files.
  fs::create_directories(copy());
  auto svc = service();
  auto r = toggle(svc, kDomain, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E_INTERNAL");
  EXPECT_TRUE(r.error().message.starts_with("读取停用备份失败: ")) << r.error().message;

  // The handlers check the domain first.
  auto h = enableHandler(svc, R"({"domain":"nodot"})");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "domain 非法：仅允许小写字母数字、连字符与点，且至少两个标签");
  // A number in place of the string already fails while the params are parsed, before the rule on
  // labels is reached.
  h = disableHandler(svc, R"({"domain":7})");
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().message.starts_with("params 解析失败: ")) << h.error().message;
}

}  // namespace
}  // namespace tarv::site
