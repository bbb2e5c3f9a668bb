/*
 * Runs the root-action client against a real endpoint that listens on a socket in a temporary
 * directory, and checks both ends of the exchange. A test adjusts the endpoint's options, starts
 * it with serve(), makes calls through client(), then compares the decoded answer with what the
 * endpoint recorded and with the files it left in conf.d and nginx.args. Endpoint and client agree
 * only because both take the fixture's socket path and token. Tests of bad input also count
 * requests, to show that the client refused before it sent anything.
 */
#include "nginx/rootaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "nginx/command.h"
#include "nginx/runner.h"
#include "rootaction/server.h"
#include "support/fake_command.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using namespace tarv::nginx;
using namespace std::chrono_literals;
using tarv::testsupport::TempDir;
using tarv::testsupport::writeScript;
using tarv::testsupport::writeText;
using tarvsite::RootActionAnswer;
using tarvsite::RootActionOptions;
using tarvsite::RootActionServer;

// Binary mode keeps each byte as written, so line ends are compared exactly. A file that cannot be
// opened reads as an empty string, not as a failure.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Member order matters: sock and confDir are initialised from d, so d comes first. Members are
// destroyed in reverse, which ends the server before the directory holding its socket goes away.
class RootActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(confDir);
    // The fake nginx writes a different letter to each stream, so swapped streams show up in a
    // test. It overwrites nginx.args with its arguments, which leaves those of the last run only,
    // and exits with 1 so that a non-zero exit code has to travel through the whole chain.
    writeScript(d / "nginx", "printf 'a'; printf 'b' >&2; printf '%s' \"$*\" > '" + (d / "nginx.args") + "'; exit 1");
  }
  // Returned by value so that a test can change refusals, neverAnswer or oversizeBytes before it
  // hands the options to serve(). The token must stay equal to the one client() sends.
  RootActionOptions options() {
    RootActionOptions o;
    o.socketPath = sock;
    o.dir = confDir;
    o.token = "tok-123";
    o.nginx = {d / "nginx"};
    return o;
  }
  // Returns void because ASSERT_TRUE can only be used in such a function. A second call in the
  // same test replaces the previous server, which is how the table tests get a fresh endpoint for
  // each case.
  void serve(RootActionOptions o) {
    server = std::make_unique<RootActionServer>();
    auto st = server->start(std::move(o));
    ASSERT_TRUE(st.has_value()) << st.error().text;
  }
  // The id becomes a segment of the request path, and the default of 5s is ample for a local
  // endpoint; tests about waiting pass their own limit.
  std::shared_ptr<RootActionClient> client(std::string id = "site", std::chrono::milliseconds timeout = 5s) {
    return openRootActionClient(RootActionConfig{sock, std::move(id), "tok-123", timeout});
  }
  // Also valid before serve(), when there is no server and the count is 0.
  std::size_t requestCount() { return server ? server->requests().size() : 0; }

  TempDir d;
  std::string sock = d / "kernel.sock";
  std::string confDir = d / "conf.d";
  std::unique_ptr<RootActionServer> server;
};

TEST_F(RootActionTest, ExactRequestsAndTheirEffects) {
  serve(options());
  auto c = client();
  ASSERT_TRUE(c);

  // The action id selects the arguments: the endpoint runs the fake nginx with -t for nginx-test,
  // which nginx.args confirms.
  auto out = c->call("nginx-test");
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(out->stdoutText, "a");
  EXPECT_EQ(out->stderrText, "b");
  EXPECT_EQ(out->exitCode, 1);  // not an error at this level
  EXPECT_EQ(readAll(d / "nginx.args"), "-t");

  // The domain is turned into a file name, a.com into tarv-site-a.com.conf, and the content must
  // arrive unchanged, final newline included.
  ASSERT_TRUE(c->writeVHost("a.com", "server { listen 80; }\n").has_value());
  EXPECT_EQ(readAll(confDir + "/tarv-site-a.com.conf"), "server { listen 80; }\n");
  // The legacy call has the same effect on disk; only the action id in its request differs, as the
  // third recorded body shows below.
  ASSERT_TRUE(c->writeVHostLegacy("b.com", "old").has_value());
  EXPECT_EQ(readAll(confDir + "/tarv-site-b.com.conf"), "old");
  ASSERT_TRUE(c->deleteVHost("a.com").has_value());
  EXPECT_FALSE(std::filesystem::exists(confDir + "/tarv-site-a.com.conf"));

  // Requests are recorded in the order of the calls: test, write, legacy write, delete. The
  // indexes used below depend on that order, so a call added above shifts them.
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1/plugins/site/root-action");
    EXPECT_EQ(r.authorization, "Bearer tok-123");
    EXPECT_EQ(r.contentType, "application/json");
  }
  // Bodies are compared as text, which fixes the key order and the rule that unused keys are left
  // out: the test action has neither args nor content, the delete has args only.
  EXPECT_EQ(reqs[0].body, R"({"action_id":"nginx-test"})");
  EXPECT_EQ(reqs[1].body,
            R"({"action_id":"vhost-write","args":["tarv-site-a.com.conf"],"content":"server { listen 80; }\n"})");
  EXPECT_EQ(reqs[2].body, R"({"action_id":"vhost-write-v1","args":["tarv-site-b.com.conf"],"content":"old"})");
  EXPECT_EQ(reqs[3].body, R"({"action_id":"vhost-delete","args":["tarv-site-a.com.conf"]})");
}

TEST_F(RootActionTest, HostRunnerUsesTheChannel) {
  tarv::settings::Environment env;
  env.kernelSock = sock;
  env.pluginId = "site";
  env.pluginToken = "tok-123";
  env.nginxTestCmd = "/nonexistent/other-nginx";
  serve(options());
  PluginSettings s;
  s.nginxMode = "host";
  auto b = buildRunner(env, s);
  ASSERT_TRUE(b.has_value()) << b.error().text;
  ASSERT_TRUE(b->runner.channel);
  // The output is both streams joined, "a" then "b". Exit code 1 leaves ran true but sets err,
  // whose text names the kernel's action; together with nginx.args this shows the reload went
  // through the socket.
  auto o = b->runner.runReload();
  EXPECT_TRUE(o.ran);
  EXPECT_EQ(o.output, "ab");
  ASSERT_TRUE(o.err.has_value());
  EXPECT_EQ(o.err->text, "命令退出码 1（内核 root-action nginx-reload）");
  EXPECT_EQ(readAll(d / "nginx.args"), "-s reload");
}

TEST_F(RootActionTest, SuccessBodies) {
  struct Tc {
    std::string body;
    bool ok;
    RootActionOutput out;
  };
  // A missing or null field takes its default, empty text or 0, and unknown keys are ignored, but
  // a value of the wrong type fails the whole answer. The largest accepted exit code would be
  // 2147483647, so 2147483648 is refused, while -2147483648 is still in range.
  const std::vector<Tc> cases = {
      {R"({"executed":true,"exit_code":3,"stdout":"o","stderr":"e","unit":"nginx","extra":[1]})", true, {"o", "e", 3}},
      {R"({})", true, {"", "", 0}},
      {R"({"exit_code":null,"stdout":null})", true, {"", "", 0}},
      {"not json", false, {}},
      {R"({"exit_code":"1"})", false, {}},
      {R"({"exit_code":1.5})", false, {}},
      {R"({"stdout":7})", false, {}},
      {"[1,2]", false, {}},
      // Outside the 32-bit range: refused, never wrapped (to 0 or anything else).
      {R"({"exit_code":4294967296})", false, {}},
      {R"({"exit_code":2147483648})", false, {}},
      {R"({"exit_code":-2147483649})", false, {}},
      {R"({"exit_code":-2147483648})", true, {"", "", -2147483648}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto o = options();
    // An entry in refusals replaces the normal answer for that action, even with status 200. The
    // last field is sent as the raw body, so the decoder sees exactly the text of the case.
    o.refusals["nginx-dump"] = RootActionAnswer{200, "", "", "", c.body};
    serve(o);
    auto r = client()->call("nginx-dump");
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->stdoutText, c.out.stdoutText);
      EXPECT_EQ(r->stderrText, c.out.stderrText);
      EXPECT_EQ(r->exitCode, c.out.exitCode);
    } else {
      ASSERT_FALSE(r.has_value());
      // rfind with position 0 can match only at the start, so this is a prefix check. The size
      // check after it demands that some reason follows the prefix.
      EXPECT_EQ(r.error().text.rfind("解析 root-action 响应失败：", 0), 0u) << r.error().text;
      EXPECT_GT(r.error().text.size(), std::string("解析 root-action 响应失败：").size());
      // An answer that cannot be read is the endpoint's fault, not nginx's verdict.
      auto dump = runViaRootAction([&](std::string_view a) { return client()->call(a); }, "nginx-dump");
      auto e = needRootCommandErr(dump, "nginx 配置校验");
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->code, "E_INTERNAL");
      EXPECT_EQ(e->message, "nginx 配置校验未完成：内核 root-action 的应答无法读取（" + r.error().text + "）");
    }
    server->stop();
  }
}

// For writes and deletes the status alone decides. A body that reports exit code 1, or that is not
// JSON, does not turn a 200 into an error, unlike for the nginx commands above.
TEST_F(RootActionTest, StatusTwoHundredIsSuccessForVHostActions) {
  auto o = options();
  o.refusals["vhost-write"] = RootActionAnswer{200, "", "", "", R"({"executed":false,"exit_code":1})"};
  o.refusals["vhost-delete"] = RootActionAnswer{200, "", "", "", "not json at all"};
  serve(o);
  auto c = client();
  EXPECT_TRUE(c->writeVHost("a.com", "x").has_value());
  EXPECT_TRUE(c->deleteVHost("a.com").has_value());
}

TEST_F(RootActionTest, Refusals) {
  struct Tc {
    RootActionAnswer answer;
    std::string text;
    bool refusal;
  };
  // An answer with a code counts as a refusal and reads "code: message", with the hint in brackets
  // if there is one. Without a code, or with an empty one, the text falls back to the HTTP status
  // and the trimmed body. Of 5000 bytes, 4096 are kept and the cut mark is added.
  const std::vector<Tc> cases = {
      {{403, "E_NEED_ROOT", "m", "", std::nullopt}, "E_NEED_ROOT: m", true},
      {{403, "E_NEED_ROOT", "m", "h", std::nullopt}, "E_NEED_ROOT: m（h）", true},
      {{400, "E_INVALID", "未声明的动作", "升级内核", std::nullopt}, "E_INVALID: 未声明的动作（升级内核）", true},
      {{500, "", "", "", "  internal failure \n"}, "内核 root-action 返回 HTTP 500: internal failure", false},
      {{502, "", "", "", R"({"message":"no code"})"},
       R"(内核 root-action 返回 HTTP 502: {"message":"no code"})",
       false},
      {{503, "", "", "", R"({"code":"","message":"x"})"},
       R"(内核 root-action 返回 HTTP 503: {"code":"","message":"x"})",
       false},
      {{404, "", "", "", ""}, "内核 root-action 返回 HTTP 404: ", false},
      // A long body is cut as command output is, however it would be escaped.
      {{500, "", "", "", std::string(5000, 'x')},
       "内核 root-action 返回 HTTP 500: " + std::string(4096, 'x') + "…（输出截断）",
       false},
      {{403, "", "", "", " " + std::string(kRootActionBodyLimit - 1, '"')},
       "内核 root-action 返回 HTTP 403: " + std::string(4096, '"') + "…（输出截断）",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = options();
    // The key "*" stands for any action, so the same answer meets both the command call and the
    // write below.
    o.refusals["*"] = c.answer;
    serve(o);
    auto cl = client();
    auto call = cl->call("nginx-test");
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error().text, c.text);
    EXPECT_EQ(call.error().refusal != nullptr, c.refusal);
    auto w = cl->writeVHost("a.com", "x");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text, c.text);
    if (c.refusal) {
      EXPECT_EQ(w.error().refusal->code, c.answer.code);
      EXPECT_EQ(w.error().refusal->message, c.answer.message);
      EXPECT_EQ(w.error().refusal->hint, c.answer.hint);
      // The refusal reaches the user with the host's code, message and hint.
      auto e = vhostWriteErr(confDir, w.error());
      EXPECT_EQ(e.code, c.answer.code);
      // E_NEED_ROOT is the special code: a command refused with it reports needRoot(). Other codes
      // keep the endpoint's message, and the hint moves into the detail as JSON.
      if (c.answer.code == "E_NEED_ROOT") {
        EXPECT_TRUE(runViaRootAction([&](std::string_view a) { return cl->call(a); }, "nginx-test").needRoot());
      } else {
        EXPECT_EQ(e.message, c.answer.message);
        EXPECT_EQ(e.detail, nlohmann::json({{"hint", c.answer.hint}}).dump());
      }
    }
    EXPECT_FALSE(std::filesystem::exists(confDir + "/tarv-site-a.com.conf"));
    server->stop();
  }
}

// The missing nginx.args proves that the endpoint refused before it ran the command, not after.
TEST_F(RootActionTest, WrongTokenIsRefusedByTheEndpoint) {
  serve(options());
  auto c = openRootActionClient(RootActionConfig{sock, "site", "wrong", 5s});
  auto r = c->call("nginx-test");
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().refusal);
  EXPECT_EQ(r.error().refusal->code, "E_UNAUTHORIZED");
  EXPECT_FALSE(std::filesystem::exists(d / "nginx.args"));
}

TEST_F(RootActionTest, EndpointThatNeverAnswers) {
  auto o = options();
  o.neverAnswer = true;
  serve(o);
  auto c = client("site", 600ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c->call("nginx-test");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text.rfind("调用内核 root-action 失败：", 0), 0u) << r.error().text;
  EXPECT_TRUE(r.error().timeout);
  // The lower bound sits a little under the 600ms limit to allow for timer slack. The upper one
  // shows that the client's own limit ended the wait.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(requestCount(), 1u);  // the request did arrive
  EXPECT_EQ(kRootActionTimeout, 25s);
}

// A socket that cannot be connected to is named with the system's reason,
// not with the placeholder host and port of the request's URL.
TEST_F(RootActionTest, NoEndpointListening) {
  // A plain file at the path gives a different system error from a path that does not exist. This
  // test never calls serve(), so sock is the missing one.
  writeText(d / "not-a-socket", "");
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {sock, "No such file or directory"},
      {d / "not-a-socket", "Connection refused"},
  };
  for (const auto& c : cases) {
    auto r = openRootActionClient(RootActionConfig{c.path, "site", "tok", 5s})->call("nginx-test");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "调用内核 root-action 失败：无法连接 root-action 套接字 " + c.path + "：" + c.why);
  }
}

TEST_F(RootActionTest, AnswerBeyondFourMebibytesIsCutNotRead) {
  auto o = options();
  // 256 shifted left by 20 is 268435456 bytes, or 256 MiB, 64 times what the client reads.
  o.oversizeBytes = 256u << 20;  // far more than the client may read
  serve(o);
  auto start = std::chrono::steady_clock::now();
  auto r = client("site", 20s)->call("nginx-test");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  // The first 4 MiB are decoded: an unterminated string.
  EXPECT_EQ(r.error().text.rfind("解析 root-action 响应失败：", 0), 0u) << r.error().text.substr(0, 200);
  EXPECT_LT(r.error().text.size(), 1024u);  // the decoder's quote of the cut token is shortened
  EXPECT_LT(took, 10s);
  server->stop();
  // Read after stop(), when the endpoint is no longer sending. The client took its full 4 MiB, and
  // the bound of 64 MiB leaves room for data buffered in the socket while showing that the rest
  // was never sent.
  EXPECT_GE(server->oversizeBytesSent(), kRootActionBodyLimit);
  EXPECT_LT(server->oversizeBytesSent(), 64u << 20);
}

TEST_F(RootActionTest, ContentLimitIsCheckedBeforeConnecting) {
  serve(options());
  auto c = client();
  // Exactly 262144 bytes is still allowed; one byte more, 262145, is refused. The limit is
  // therefore inclusive.
  const std::string exact(kVHostContentLimit, 'x');
  ASSERT_TRUE(c->writeVHost("a.com", exact).has_value());
  EXPECT_EQ(std::filesystem::file_size(confDir + "/tarv-site-a.com.conf"), 262144u);
  EXPECT_EQ(requestCount(), 1u);

  // Both write methods have the same signature, so a pointer to member runs the same check on
  // each. The request count must stay at 1 afterwards.
  for (auto fn : {&RootActionClient::writeVHost, &RootActionClient::writeVHostLegacy}) {
    auto big = ((*c).*fn)("a.com", exact + "y");
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().text, "vhost 正文 262145 字节超过协议硬顶 262144");
  }
  EXPECT_EQ(requestCount(), 1u);
}

TEST_F(RootActionTest, InvalidUTF8ContentIsNotSentAltered) {
  serve(options());
  // The byte 0xff never occurs in valid UTF-8, so a JSON string cannot carry it. The client must
  // report that instead of replacing the byte, and no request may leave.
  auto r = client()->writeVHost("a.com", "server_name \xff;");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text.rfind("序列化 root-action 请求失败：", 0), 0u) << r.error().text;
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(RootActionTest, PluginIDMustBeOnePlainPathSegment) {
  serve(options());
  // Each id would change the request if pasted into the path: dot segments and slashes move it, ?
  // and # end it, a percent sign starts an escape, and CR LF would begin a new header line.
  // Opening the client still succeeds; the error comes with each call.
  for (const std::string id : {"../admin", "a/b", "a b", "..", ".", "a%2Fb", "a?x=1", "a#b", "sité", "a\r\nX-Y: z"}) {
    SCOPED_TRACE(id);
    auto c = client(id);
    ASSERT_TRUE(c);
    auto r = c->call("nginx-test");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text.rfind("构造 root-action 请求失败：", 0), 0u) << r.error().text;
    EXPECT_FALSE(c->deleteVHost("a.com").has_value());
  }
  EXPECT_EQ(requestCount(), 0u);

  // Letters, digits, dot, underscore and hyphen pass, and the id appears in the path unescaped.
  auto ok = client("site.v2_beta-1");
  ASSERT_TRUE(ok->deleteVHost("a.com").has_value());
  ASSERT_EQ(requestCount(), 1u);
  EXPECT_EQ(server->requests()[0].path, "/api/v1/plugins/site.v2_beta-1/root-action");
}

TEST(OpenRootActionClient, NeedsAllThreeVariables) {
  tarv::settings::Environment env;
  env.kernelSock = "/run/tarv/kernel.sock";
  env.pluginId = "site";
  env.pluginToken = "t";
  auto c = openRootActionClient(env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pluginID(), "site");
  EXPECT_EQ(c->socketPath(), "/run/tarv/kernel.sock");
  using Field = std::string tarv::settings::Environment::*;
  // Each pass empties one field in a copy, so the other two stay set and the missing one alone
  // must be the cause of the null client.
  for (Field f : {&tarv::settings::Environment::kernelSock, &tarv::settings::Environment::pluginId,
                  &tarv::settings::Environment::pluginToken}) {
    tarv::settings::Environment missing = env;
    missing.*f = "";
    EXPECT_FALSE(openRootActionClient(missing)) << env.*f;
  }
  // Values are taken as they are: blanks are not empty.
  env.pluginToken = " ";
  EXPECT_TRUE(openRootActionClient(env));
}

}  // namespace
