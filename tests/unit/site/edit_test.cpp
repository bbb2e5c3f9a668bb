// The edit transaction: no-op edits, test/check/reload failures with their
// undo, hints, lookups of missing and disabled sites, and the same main paths
// through the root-action channel (the stand-in endpoint) with undo through
// the channel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "rootaction/server.h"
#include "support/ports.h"
#include "support/site_sandbox.h"
#include "vhost/render.h"

namespace tarv::site {
namespace {

using namespace tarv::testsupport;

// The returned edit owns a copy of the list, so it outlives the temporary at the call site. It
// replaces the whole index and never refuses. The list alone decides whether an edit is a change:
// index.html is what a created site already has, other names alter the rendering.
EditFunc setIndex(std::vector<std::string> files) {
  return [files](vhost::SiteState& m) -> std::optional<Error> {
    m.index = files;
    return std::nullopt;
  };
}

// Begins with a site made by the service's own create, so edits meet the same text the plugin
// writes. Tests rely on two things on exit: the vhost has mode 0644, and the call log is empty.
struct EditSandbox : SiteSandbox {
  std::string path;
  EditSandbox() {
    auto svc = service();
    auto r = svc.create("e.example.com", false, "/srv/e", 80, "");
    // A fatal gtest assertion expands to a return statement that a constructor cannot hold, so the
    // failure is only recorded and the test body still runs after it.
    if (!r) ADD_FAILURE() << r.error().message;
    path = vhost("e.example.com");
    ::chmod(path.c_str(), 0644);  // as the operator left it
    // Whatever create logged is dropped here, which lets the tests compare calls() with the exact
    // text of the edit's own commands.
    clearCalls();
  }
};

TEST(Edit, UnchangedRunsNothing) {
  EditSandbox sb;
  // With true the snapshot also takes in the backups and the lock file, which plain files() leaves
  // out; a stray backup would show up in the comparison.
  const auto before = sb.files(true);
  auto svc = sb.service();
  auto r = svc.applyEditWith("e.example.com", setIndex({"index.html"}), nullptr, {});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Comparing the dumped text fixes member order and absence too: there is no backup_path. An
  // unchanged edit counts as applied because the file already holds the wanted text, while
  // test_passed and reloaded stay false since neither command ran.
  EXPECT_EQ(
      r->result.toJSON().dump(),
      R"({"nginx_mode":"host","domain":"e.example.com","vhost_path":")" + sb.path +
          R"(","changed":false,"applied":true,"test_passed":false,"reloaded":false,"test_skipped":true,"reload_skipped":true})");
  EXPECT_EQ(sb.calls(), "");
  EXPECT_EQ(sb.files(true), before);  // no backup either
}

TEST(Edit, ChangeIsWrittenTestedAndReloaded) {
  EditSandbox sb;
  // Read before the edit replaces the file, because this is the text the backup has to hold.
  const std::string old = readText(sb.path);
  auto svc = sb.service();
  auto r = svc.applyEditWith("e.example.com", setIndex({"home.html"}), nullptr, {});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The skip flags are left out when the commands really ran, and backup_path comes last; the
  // unchanged edit above has it the other way round.
  EXPECT_EQ(keysOf(r->result.toJSON()),
            (std::vector<std::string>{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed",
                                      "reloaded", "backup_path"}));
  EXPECT_TRUE(r->result.changed && r->result.applied && r->result.testPassed && r->result.reloaded);
  EXPECT_EQ(r->state.index, (std::vector<std::string>{"home.html"}));
  EXPECT_EQ(readText(r->result.backupPath), old);
  EXPECT_EQ(std::filesystem::path(r->result.backupPath).parent_path().string(), sb.state + "/backups");
  // Rendering the returned state must give the bytes on disk, so callers get the state after the
  // edit, not the one it started from.
  EXPECT_EQ(readText(sb.path), vhost::renderVHost(r->state));
  // The order matters: nginx tests the new file before the running server is told to load it.
  EXPECT_EQ(sb.calls(), "-t\n-s reload\n");
}

TEST(Edit, NginxOffWritesAndSkips) {
  EditSandbox sb;
  sb.env.nginxMode = "off";
  auto svc = sb.service();
  auto r = svc.applyEditWith("e.example.com", setIndex({"a.html"}), nullptr, {});
  ASSERT_TRUE(r.has_value());
  // With nginx off, writing the file is enough for applied. The skip flags carry the news that
  // nothing was verified, and the passed flags stay false so a skip cannot be read as a success.
  EXPECT_TRUE(r->result.changed && r->result.applied && r->result.testSkipped && r->result.reloadSkipped);
  EXPECT_FALSE(r->result.testPassed || r->result.reloaded);
}

// The stages run as write, test, check, reload. The calls column shows how far each case got: a
// failed test or check ends with "-t\n" alone, a failed reload adds "-s reload\n", and no further
// command follows the undo.
TEST(Edit, FailuresAfterTheWriteRestoreTheFileExactly) {
  // Permission text in the test output changes the answer from E_INVALID to E_NEED_ROOT with a
  // message of its own. The file is restored all the same, as the shared assertions in the loop
  // check.
  const std::string denied = "open() \"/run/nginx.pid\" failed (13: Permission denied)";
  struct FailCase {
    std::string name;
    std::string testBody, reloadBody;
    bool checkFails;
    std::vector<FailureHint> hints;
    std::string code, message, calls;
  };
  // Returning nullopt means the hint has nothing to say, so the next hint is asked, and the
  // standard message is used when none answers.
  const FailureHint silent = [](const nginx::CommandOutcome&, const vhost::SiteState&) -> std::optional<Error> {
    return std::nullopt;
  };
  // Puts both arguments into its message. "x.html" proves that the hint sees the edited state
  // rather than the stored one, and "ran" that it gets the outcome of a command that was started.
  const FailureHint explains = [](const nginx::CommandOutcome& o, const vhost::SiteState& m) -> std::optional<Error> {
    return Error::make("E_INVALID", "hint: " + m.index.front() + " / " + std::string(o.ran ? "ran" : "not run"));
  };
  // A null hint in the list is skipped, and the first hint that answers replaces both code and
  // message: the reload case turns from E_UPSTREAM into E_INVALID. Hints are for failed commands;
  // in the check case one is supplied, yet the check's own error comes back.
  const std::vector<FailCase> cases = {
      {"test",
       "echo bad ; exit 1",
       "exit 0",
       false,
       {},
       "E_INVALID",
       "nginx 配置校验失败，已回滚: exit status 1: bad",
       "-t\n"},
      {"test, silent hint",
       "echo bad ; exit 1",
       "exit 0",
       false,
       {nullptr, silent},
       "E_INVALID",
       "nginx 配置校验失败，已回滚: exit status 1: bad",
       "-t\n"},
      {"test, hint",
       "echo bad ; exit 1",
       "exit 0",
       false,
       {silent, explains},
       "E_INVALID",
       "hint: x.html / ran",
       "-t\n"},
      {"test, denied",
       "echo '" + denied + "' ; exit 1",
       "exit 0",
       false,
       {silent},
       "E_NEED_ROOT",
       "nginx 配置校验失败：exit status 1: " + denied,
       "-t\n"},
      {"check", "exit 0", "exit 0", true, {explains}, "E_CONFLICT", "not loaded", "-t\n"},
      {"reload",
       "exit 0",
       "echo down ; exit 2",
       false,
       {},
       "E_UPSTREAM",
       "nginx 重载失败，已回滚到改动前配置: exit status 2: down",
       "-t\n-s reload\n"},
      {"reload, hint", "exit 0", "exit 2", false, {explains}, "E_INVALID", "hint: x.html / ran", "-t\n-s reload\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditSandbox sb;
    // Taken after the sandbox set mode 0644, so an undo that restores the bytes but creates the
    // file with another mode fails the comparison.
    const auto before = sb.files();
    sb.fakeNginx(c.testBody, c.reloadBody);
    auto svc = sb.service();
    // Left empty unless the case wants a failure; an empty std::function acts like the nullptr the
    // other tests pass.
    PostTestCheck check;
    if (c.checkFails) check = [] { return std::optional<Error>(Error::make("E_CONFLICT", "not loaded")); };
    auto r = svc.applyEditWith("e.example.com", setIndex({"x.html"}), check, c.hints);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(sb.calls(), c.calls);
    EXPECT_EQ(sb.files(), before);  // bytes and permission bits
    // The backup stays.
    EXPECT_EQ(sb.files(true).size(), before.size() + 2);  // the backup and the lock file
  }
}

TEST(Edit, UndoFailureIsReported) {
  // The message is matched at both ends because its middle holds the sandbox path and the system's
  // error text, which vary.
  struct UndoCase {
    std::string testBody, reloadBody;
    bool checkFails;
    std::string prefix, suffix;
  };
  // The fake nginx puts a directory where the vhost was, so nothing can be renamed over it.
  const std::string block = "rm -f '%p' ; mkdir '%p' ; ";
  // The block has to strike before the stage that fails. For the reload case it sits in the reload
  // body, since the test must first pass with the vhost still in place.
  const std::vector<UndoCase> cases = {
      {block + "echo bad ; exit 1", "exit 0", false, "nginx 配置校验失败且回滚失败: 恢复 ",
       "；校验输出: exit status 1: bad"},
      {block + "exit 0", "exit 0", true, "生效性校验失败且回滚失败: 恢复 ", "；原因: not loaded"},
      {"exit 0", block + "echo down ; exit 1", false, "nginx 重载失败且回滚失败: 恢复 ",
       "；重载输出: exit status 1: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EditSandbox sb;
    // The sandbox path exists only once the case's sandbox does, so the table carries %p and is
    // filled here on a copy. The search restarts from the front after each replacement, which ends
    // because the path itself has no %p.
    auto fill = [&](std::string s) {
      for (auto at = s.find("%p"); at != std::string::npos; at = s.find("%p")) s.replace(at, 2, sb.path);
      return s;
    };
    sb.fakeNginx(fill(c.testBody), fill(c.reloadBody));
    auto svc = sb.service();
    PostTestCheck check;
    if (c.checkFails) check = [] { return std::optional<Error>(Error::make("E_CONFLICT", "not loaded")); };
    auto r = svc.applyEditWith("e.example.com", setIndex({"x.html"}), check, {});
    ASSERT_FALSE(r.has_value());
    // A failed undo outranks the first failure's code, the check's E_CONFLICT included. The first
    // failure survives as the message's suffix.
    EXPECT_EQ(r.error().code, "E_INTERNAL");
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with(c.suffix)) << r.error().message;
  }
}

TEST(Edit, MissingDisabledAndRefusedSites) {
  EditSandbox sb;
  auto svc = sb.service();
  // Shared by the missing, disabled and failed-migration lookups: each must refuse before the edit
  // function gets to run.
  bool called = false;
  EditFunc spy = [&](vhost::SiteState&) -> std::optional<Error> {
    called = true;
    return std::nullopt;
  };
  auto r = svc.applyEditWith("none.example.com", spy, nullptr, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_NOTFOUND");
  EXPECT_EQ(r.error().message, "站点不存在：none.example.com");

  std::filesystem::create_directories(sb.state);
  // The disabled copy borrows the text of e.example.com, which is why its root reads back as
  // /srv/e below. No vhost of that name exists in conf.d, so the site counts as disabled.
  replaceText(svc.store.disabledVHostPath("off.example.com"), readText(sb.path));
  r = svc.applyEditWith("off.example.com", spy, nullptr, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_CONFLICT");
  EXPECT_EQ(r.error().message, "站点已禁用，请先 site.enable（domain: off.example.com）");
  EXPECT_FALSE(called);

  // readSiteState reads the disabled copy with the enabled flag down.
  auto read = svc.readSiteState("off.example.com");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->enabled);
  EXPECT_EQ(read->state.root, "/srv/e");
  read = svc.readSiteState("e.example.com");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->enabled);
  EXPECT_EQ(svc.readSiteState("none.example.com").error().code, "E_NOTFOUND");

  // An edit's own refusal and a rendering naming default_server write nothing.
  const auto before = sb.files(true);
  r = svc.applyEditWith("e.example.com",
                        [](vhost::SiteState&) { return std::optional<Error>(Error::make("E_INVALID", "no")); }, nullptr,
                        {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no");
  r = svc.applyEditWith("e.example.com",
                        [](vhost::SiteState& m) -> std::optional<Error> {
                          // Here default_server is merely the value of a variable. It is refused
                          // all the same, because the guard looks at the rendered text and not at
                          // listen directives.
                          m.rewriteCustom = {"set $a default_server;"};
                          return std::nullopt;
                        },
                        nullptr, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_INTERNAL");
  EXPECT_EQ(r.error().message, "生成的 vhost 含 default_server，拒绝落盘");
  EXPECT_EQ(sb.files(true), before);
  EXPECT_EQ(sb.calls(), "");

  // A stored migration failure answers first.
  svc.store.upgrade.err = Error::make("E_CONFLICT", "迁移失败");
  // The same site and a willing edit function would succeed otherwise, so the untouched flag shows
  // that the stored failure is answered before the edit runs.
  r = svc.applyEditWith("e.example.com", spy, nullptr, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "迁移失败");
  EXPECT_FALSE(called);
}

// ---------------------------------------------------------------------------
// Channel mode: the stand-in root-action endpoint writes into the sandbox's
// conf.d and runs the fake nginx for the nginx actions.

struct ChannelSandbox : SiteSandbox {
  tarvsite::RootActionServer server;
  // Uses tmp from the base class, which is fully built before this initializer runs.
  std::string sock = tmp / "kernel.sock";

  // The endpoint is started before the env names its socket, and both sides must carry the same
  // token. The endpoint writes into conf, the directory the tests inspect.
  explicit ChannelSandbox(const std::string& testBody = "exit 0") {
    fakeNginx(testBody, "exit 0");
    tarvsite::RootActionOptions o;
    o.socketPath = sock;
    o.dir = conf;
    o.token = "tok";
    o.nginx = {nginx};
    auto st = server.start(o);
    if (!st) ADD_FAILURE() << st.error().text;
    // These three values switch the service from local file writes to the channel; the first
    // channel test asserts that through usesChannel().
    env.kernelSock = sock;
    env.pluginId = "site";
    env.pluginToken = "tok";
  }
  // Stops the endpoint while its members and the sandbox directories still exist, so no request is
  // served during teardown.
  ~ChannelSandbox() { server.stop(); }

  SiteService channelService() const {
    SiteService s = service();
    // The host writes into the sandbox's conf.d, which stands for
    // /etc/nginx/conf.d here.
    s.store.dir = conf;
    return s;
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      // Parsing with exceptions off gives a discarded value for a bad body, which is not an
      // object. Such a request shows as "?" at its place in the sequence instead of aborting the
      // test.
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      out.push_back(j.is_object() ? j.value("action_id", "?") : "?");
    }
    return out;
  }
};

TEST(Channel, MainPathsGoThroughTheHost) {
  ChannelSandbox sb;
  auto svc = sb.channelService();
  ASSERT_TRUE(svc.store.usesChannel());
  auto made = svc.create("c.example.com", false, "/srv/c", testsupport::unboundPort(1), "");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_TRUE((*made)["applied"]);
  EXPECT_FALSE(made->contains("backup_path"));
  auto edited = svc.applyEditWith("c.example.com", setIndex({"x.html"}), nullptr, {});
  ASSERT_TRUE(edited.has_value()) << edited.error().message;
  EXPECT_TRUE(edited->result.changed);
  EXPECT_EQ(edited->result.backupPath, "");  // no local backup through the channel
  auto gone = svc.deleteSite("c.example.com");
  ASSERT_TRUE(gone.has_value()) << gone.error().message;
  EXPECT_TRUE((*gone)["deleted"]);
  EXPECT_FALSE(gone->contains("backup_path"));
  EXPECT_FALSE(std::filesystem::exists(sb.vhost("c.example.com")));
  // Each operation is a triple of change, test and reload; an edit uses the same vhost-write
  // action as a create.
  EXPECT_EQ(sb.actions(),
            (std::vector<std::string>{"vhost-write", "nginx-test", "nginx-reload", "vhost-write", "nginx-test",
                                      "nginx-reload", "vhost-delete", "nginx-test", "nginx-reload"}));
  // The fake's own log proves that the endpoint ran the commands, beyond having received the
  // requests.
  EXPECT_EQ(sb.calls(), "-t\n-s reload\n-t\n-s reload\n-t\n-s reload\n");
}

TEST(Channel, FailedTestLeavesEveryFileAsBefore) {
  ChannelSandbox sb;
  auto svc = sb.channelService();
  ASSERT_TRUE(svc.create("c.example.com", false, "/srv/c", testsupport::unboundPort(1), "").has_value());
  // Gives the file an index that create would not render, so the undo of the re-create below must
  // bring back these exact bytes and not a fresh default.
  ASSERT_TRUE(svc.applyEditWith("c.example.com", setIndex({"keep.html"}), nullptr, {}).has_value());
  const auto before = sb.files(true);
  sb.fakeNginx("echo broken ; exit 1", "exit 0");
  // The create and the edit above sent six requests by now; the final comparison starts after
  // them.
  const std::size_t seen = sb.server.requests().size();

  auto edit = svc.applyEditWith("c.example.com", setIndex({"x.html"}), nullptr, {});
  ASSERT_FALSE(edit.has_value());
  EXPECT_EQ(edit.error().message, "nginx 配置校验失败，已回滚: 命令退出码 1（内核 root-action nginx-test）: broken");
  EXPECT_EQ(sb.files(true), before);

  auto recreate = svc.create("c.example.com", false, "", testsupport::unboundPort(2), "");
  ASSERT_FALSE(recreate.has_value());
  EXPECT_EQ(recreate.error().code, "E_INVALID");
  EXPECT_EQ(sb.files(true), before);

  // A new site has no earlier text to write back, so its undo is a vhost-delete, unlike the two
  // cases before it.
  auto fresh = svc.create("n.example.com", false, "", testsupport::unboundPort(3), "");
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(sb.files(true), before);

  auto del = svc.deleteSite("c.example.com");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().message,
            "删除后 nginx 配置校验失败，已恢复备份: 命令退出码 1（内核 root-action nginx-test）: broken");
  EXPECT_EQ(sb.files(true), before);

  auto all = sb.actions();
  // Four operations give four triples of change, failed test and undo. No nginx-reload appears,
  // since a failed test ends the run before the server is touched.
  EXPECT_EQ(std::vector<std::string>(all.begin() + seen, all.end()),
            (std::vector<std::string>{"vhost-write", "nginx-test", "vhost-write",      // edit and its undo
                                      "vhost-write", "nginx-test", "vhost-write",      // re-create and its undo
                                      "vhost-write", "nginx-test", "vhost-delete",     // new site and its undo
                                      "vhost-delete", "nginx-test", "vhost-write"}));  // delete and its undo
}

TEST(Channel, HostRefusalOfTheWriteIsPassedOn) {
  ChannelSandbox sb;
  // The constructor has already started the endpoint without refusals, so it is stopped and
  // started again on the same socket with the new options.
  sb.server.stop();
  tarvsite::RootActionOptions o;
  o.socketPath = sb.sock;
  o.dir = sb.conf;
  o.token = "tok";
  o.nginx = {sb.nginx};
  // Refusals are keyed by action id, so just the write is turned down. Code and message must reach
  // the caller unchanged, with the service's explanation added in the detail.
  o.refusals["vhost-write"] = tarvsite::RootActionAnswer{403, "E_NEED_ROOT", "内核未以 root 运行", ""};
  ASSERT_TRUE(sb.server.start(o));
  auto svc = sb.channelService();
  auto r = svc.create("c.example.com", false, "", testsupport::unboundPort(1), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_NEED_ROOT");
  EXPECT_EQ(r.error().message, "内核未以 root 运行");
  EXPECT_NE(r.error().detail.find("写 vhost 走内核受控写通道"), std::string::npos);
  // An empty conf.d shows that the service does not fall back to writing the file itself when the
  // host refuses.
  EXPECT_EQ(sb.files(), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace tarv::site
