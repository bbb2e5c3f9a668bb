// The plugin as the host sees it: started as a child process, handshake,
// request loop, dispatch and exit status.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "link/link.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvsite::Link;
namespace pa = tarv::pluginapi;

namespace {

// A running plugin as a test holds it: the link is the host's side of the connection and also the
// handle for the child's pid and exit. spawnPlugin stops before the hello and readyPlugin
// completes the handshake, after which tests exchange frames, close the connection, wait for the
// exit and read the log. That order matters, because the log is a file the child writes while it
// runs and is complete once waitExit has returned. The file lies in the link's own directory, next
// to the plugin's state.
struct Started {
  std::unique_ptr<Link> link;
  std::string stderrPath;
  // Reads the file from the start at each call, so it shows what has been written by then. A file
  // that is missing and one that is empty both give an empty string.
  std::string stderrText() const {
    std::ifstream f(stderrPath);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

// One frame: the payload behind its 4-byte big-endian length.
std::string frameOf(const std::string& payload) {
  // The casts to char keep the low eight bits of each shifted value, high byte first. A payload of
  // 300 bytes (0x12C) gets the header 00 00 01 2C.
  const auto n = static_cast<uint32_t>(payload.size());
  std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n)};
  return f + payload;
}

// Starts the plugin and accepts its connection; the hello is left to the test.
Started spawnPlugin(std::vector<std::string> env = {}, std::vector<std::string> unset = {}) {
  // The checks in here are EXPECT, not ASSERT, because gtest's ASSERT macros return without a
  // value and so fit only functions returning void.
  auto l = Link::listen();
  EXPECT_TRUE(l) << l.error().text;
  Started s;
  s.link = std::move(*l);
  s.stderrPath = s.link->dir() + "/stderr.log";
  tarvsite::SpawnOptions o;
  o.pluginPath = TARV_PLUGIN_BIN;
  o.setEnv = std::move(env);
  // Each plugin gets its state directory below its own link's directory, so settings saved by one
  // test are not found by the next.
  o.setEnv.push_back("TARV_STATE_DIR=" + s.link->dir() + "/state");
  o.unsetEnv = std::move(unset);
  // Clears what the shell running the tests may have exported, so that the defaults are really
  // tested. A test may pass one of these names in env as well, as HelloParams does with
  // TARV_PLUGIN_ID=web; its expectations rely on the set value winning over the removal.
  for (const char* v : {"TARV_PLUGIN_ID", "TARV_PLUGIN_TOKEN", "TARV_LOG_LEVEL", "TARV_KERNEL_SOCK"})
    o.unsetEnv.push_back(v);
  o.stderrPath = s.stderrPath;
  auto sp = s.link->spawn(o);
  EXPECT_TRUE(sp) << sp.error().text;
  auto a = s.link->accept(10s);
  EXPECT_TRUE(a) << a.error().text;
  return s;
}

// Returns once the hello's answer is written, without waiting for the plugin to act on it. Tests
// that need proof that the loop runs make a call and read its answer.
Started readyPlugin(std::vector<std::string> env = {}) {
  Started s = spawnPlugin(std::move(env));
  auto hello = s.link->readHello(10s);
  EXPECT_TRUE(hello) << hello.error().text;
  // EXPECT lets the function go on after a failure, so the hello is tested again before it is
  // dereferenced.
  if (hello) {
    EXPECT_TRUE(s.link->answerHello(*hello));
  }
  return s;
}

// The plugin exits with status 1 after exactly one "插件退出" record carrying err.
void expectExitRecord(Started& s, const std::string& err) {
  // The exit comes first: until the process has ended, its stderr may still lack the record. The
  // ASSERT after it leaves this helper, not the test that called it.
  auto code = s.link->waitExit(10s);
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 1);
  const std::string text = s.stderrText();
  // The expected text goes through logValue so that spaces and quotes in err are written as in a
  // log record. The newline at the end makes the match below cover the whole tail of the line.
  const std::string want = "level=ERROR msg=插件退出 err=" + tarv::base::logValue(err) + "\n";
  // One newline in all, a text that ends with the wanted record and a start that matches the time
  // stamp together leave no room for a second record or stray output.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.ends_with(want)) << "stderr: " << text << "\nwant: " << want;
  EXPECT_TRUE(RE2::PartialMatch(text, R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=ERROR )"))
      << text;
}

}  // namespace

TEST(Handshake, HelloParams) {
  struct Case {
    std::vector<std::string> env;
    std::string id;
    bool token;
  };
  const Case cases[] = {
      {{}, "site", false},
      {{"TARV_PLUGIN_ID=web", "TARV_PLUGIN_TOKEN=s3cret"}, "web", true},
  };
  for (const auto& c : cases) {
    Started s = spawnPlugin(c.env);
    auto hello = s.link->readHello(10s);
    ASSERT_TRUE(hello) << hello.error().text;
    EXPECT_TRUE(RE2::FullMatch(hello->id, "[0-9a-f]{32}")) << hello->id;
    // The request id is derived from the frame id: an id starting with 0123abcd gives
    // "r-0123abcd".
    EXPECT_EQ(hello->reqId, "r-" + hello->id.substr(0, 8));
    EXPECT_EQ(hello->timeoutMs, 0);
    // The ordered variant of the JSON type keeps the keys as they were sent; the plain one would
    // sort them and the comparison of the key order below would mean nothing.
    auto p = nlohmann::ordered_json::parse(hello->params);
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want{"plugin_id",     "id",  "version",      "protocol",
                                  "requires_tarv", "pid", "capabilities", "started_at"};
    // The token is the last key, and without TARV_PLUGIN_TOKEN the key is absent rather than
    // empty.
    if (c.token) want.push_back("token");
    EXPECT_EQ(keys, want);
    EXPECT_EQ(p["plugin_id"], c.id);
    EXPECT_EQ(p["id"], c.id);
    EXPECT_EQ(p["version"], "0.12.0");
    EXPECT_EQ(p["protocol"], "tarv.plugin.v1");
    EXPECT_EQ(p["requires_tarv"], ">=0.1.19 <0.2.0");
    EXPECT_EQ(p["pid"], s.link->pid());
    EXPECT_EQ(p["capabilities"].dump(), R"(["system:admin"])");
    if (c.token) {
      EXPECT_EQ(p["token"], "s3cret");
    }
    const std::string at = p["started_at"];
    // The fraction is optional, has at most nine digits and may not end in zero: ".5" matches,
    // ".50" and ".0" do not. The zone is Z or a numeric offset.
    EXPECT_TRUE(RE2::FullMatch(at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))")) << at;
    ASSERT_TRUE(s.link->answerHello(*hello));
    // Closing right after the answer checks that the end of the connection between two frames
    // counts as a normal end, with status 0, unlike an end inside a frame, which
    // TransportFaultsEndThePlugin covers.
    s.link->closeConn();
    auto code = s.link->waitExit(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << "a host that closes the connection ends the plugin cleanly";
    EXPECT_EQ(s.stderrText(), "") << "the default threshold writes nothing on success";
  }
}

TEST(Handshake, Refusals) {
  struct Case {
    std::string name;
    // Builds the answer to the hello with the given id; empty: a request frame.
    std::function<std::string(const std::string& id)> answer;
    // Also built from the id, which differs at each start, because the text for a mismatched id
    // quotes the id that was expected.
    std::function<std::string(const std::string& id)> err;
  };
  // Makes a response with the right id, so that the case fails on its body alone. The body starts
  // with a comma because it continues the object after the id.
  auto resp = [](std::string body) {
    return [body](const std::string& id) { return R"({"type":"response","id":")" + id + "\"" + body + "}"; };
  };
  auto fixed = [](std::string e) { return [e](const std::string&) { return e; }; };
  const Case cases[] = {
      {"other id",
       [](const std::string&) { return std::string(R"({"type":"response","id":"x","result":{"ok":true}})"); },
       [](const std::string& id) { return "tarv.hello 响应 id=\"x\" 与请求 \"" + id + "\" 不一致"; }},
      {"a request frame",
       [](const std::string& id) { return R"({"type":"request","id":")" + id + R"(","method":"m"})"; },
       fixed("tarv.hello 响应帧类型是 pluginapi::Request，不是 response")},
      {"an error", resp(R"(,"error":{"code":"E_DENIED","message":"不认识"})"), fixed("内核拒绝握手: E_DENIED: 不认识")},
      {"ok false", resp(R"(,"result":{"ok":false})"), fixed("内核握手结果 ok=false")},
      {"other protocol", resp(R"(,"result":{"ok":true,"protocol":"tarv.plugin.v2"})"),
       fixed("内核握手协议 \"tarv.plugin.v2\" 与 \"tarv.plugin.v1\" 不匹配")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused handshake ends the process, so each case needs a plugin of its own.
    Started s = spawnPlugin();
    auto hello = s.link->readHello(10s);
    ASSERT_TRUE(hello);
    ASSERT_TRUE(s.link->writePayload(c.answer(hello->id)));
    expectExitRecord(s, c.err(hello->id));
  }
  {
    SCOPED_TRACE("no result");
    Started s = spawnPlugin();
    auto hello = s.link->readHello(10s);
    ASSERT_TRUE(hello);
    ASSERT_TRUE(s.link->writePayload(R"({"type":"response","id":")" + hello->id + "\"}"));
    ASSERT_TRUE(s.link->waitExit(10s));
    // Apart from the table because the text after this prefix is not fixed here; expectExitRecord
    // would need the whole message. The opening quote belongs to the log's quoting of a value with
    // spaces.
    EXPECT_NE(s.stderrText().find("err=\"解析 tarv.hello 结果: "), std::string::npos) << s.stderrText();
  }
  {
    SCOPED_TRACE("a frame of an unknown kind");
    Started s = spawnPlugin();
    auto hello = s.link->readHello(10s);
    ASSERT_TRUE(hello);
    // This frame fails while it is decoded, before its type can be compared with a response, hence
    // the decoding prefix in the expected error instead of the one for a request frame.
    ASSERT_TRUE(s.link->writePayload(R"({"type":"hello"})"));
    expectExitRecord(s, "解码 tarv.hello 响应: pluginapi: 未知帧类型: 未知帧类型 \"hello\"");
  }
}

TEST(Handshake, EmptyProtocolAccepted) {
  Started s = spawnPlugin();
  auto hello = s.link->readHello(10s);
  ASSERT_TRUE(hello);
  // An empty protocol passes where "tarv.plugin.v2" in Refusals is turned away. The ping then
  // shows that the plugin entered its request loop.
  ASSERT_TRUE(s.link->answerHello(*hello, R"({"ok":true,"protocol":""})"));
  auto r = s.link->call("tarv.ping", "");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(r->error);
}

TEST(Handshake, MissingSocketVariable) {
  // Started by hand: with TARV_PLUGIN_SOCK empty the plugin never connects.
  auto l = Link::listen();
  ASSERT_TRUE(l);
  tarvsite::SpawnOptions o;
  o.pluginPath = TARV_PLUGIN_BIN;
  o.setEnv = {"TARV_PLUGIN_SOCK="};
  o.stderrPath = (*l)->dir() + "/stderr.log";
  ASSERT_TRUE((*l)->spawn(o));
  // The link moves into Started only after the spawn, since expectExitRecord waits for the child
  // through it. The path is a string of its own in o and is still valid after the move.
  Started s{std::move(*l), o.stderrPath};
  expectExitRecord(s, "缺少环境变量 TARV_PLUGIN_SOCK");
}

TEST(Handshake, HostNeverAnswers) {
  Started s = spawnPlugin();
  ASSERT_TRUE(s.link->readHello(10s));
  // The clock starts when the hello has been read, a little after the plugin began to wait, so the
  // measured time can be shorter than the plugin's own limit. The bounds below leave room for that
  // and for a slow machine.
  const auto t0 = std::chrono::steady_clock::now();
  auto code = s.link->waitExit(10s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_GT(took, 1500ms);
  EXPECT_LT(took, 4000ms);
  EXPECT_NE(s.stderrText().find("msg=插件退出 err=\"读取 tarv.hello 响应: "), std::string::npos) << s.stderrText();
}

// `tarv-site call` with a plugin that never gets as far as a hello: it gives
// up within the handshake limit (at once when the plugin has exited), says
// why, and leaves nothing running that the plugin started, so that a reader
// of its output sees the end too.
TEST(StandInCall, PluginWithoutHelloGivesUp) {
  auto l = Link::listen();  // only for a private directory
  ASSERT_TRUE(l);
  const std::string dir = (*l)->dir();
  struct Case {
    std::string name, script, why;
    // The bounds tell the two ways of giving up apart: under 5 s means the exit was noticed
    // without sitting out the 10 s limit, while at least 10 s means a living plugin was given its
    // full time.
    std::chrono::milliseconds least, most;
  };
  const Case cases[] = {
      {"exits at once", "#!/bin/sh\nexit 3\n", "the plugin exited with status 3 before it connected", 0ms, 5s},
      // A wrapper whose child outlives it unless its group is killed.
      {"never connects", "#!/bin/sh\nsleep 1000 &\necho $! > \"$0.child\"\nwait\n",
       "the plugin did not connect within 10 s", 10s, 25s},
      {"connects and stays silent",
       "#!/usr/bin/perl\nuse IO::Socket::UNIX;\nmy $s = IO::Socket::UNIX->new(Peer => $ENV{TARV_PLUGIN_SOCK}) or die;\n"
       "sleep 1000;\n",
       "the plugin sent no hello within 10 s of its start", 10s, 25s},
      {"connects and leaves",
       "#!/usr/bin/perl\nuse IO::Socket::UNIX;\nIO::Socket::UNIX->new(Peer => $ENV{TARV_PLUGIN_SOCK}) or die;\nexit "
       "4;\n",
       "the plugin exited with status 4 before its hello (EOF)", 0ms, 5s},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plugin = dir + "/plugin" + std::to_string(++n);
    { std::ofstream(plugin) << c.script; }
    // The stream above is closed by its own block before this point; Linux refuses to execute a
    // file that is still open for writing. The file was created without execute permission, which
    // is added here.
    fs::permissions(plugin, fs::perms::owner_all);
    const auto t0 = std::chrono::steady_clock::now();
    // The 60 s lie well above the longest time a case may take, so reaching them means that the
    // command, or something holding its output, did not end.
    auto r = tarv::base::runProcess({TARV_SITE_BIN, "call", "--plugin", plugin, "site.list"}, {60s});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.exited) << "the output stayed open: " << r.output;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "tarv-site: starting " + plugin + ": " + c.why + "\n");
    EXPECT_GE(took, c.least);
    EXPECT_LT(took, c.most);
    // Only the script that starts a background sleep writes this file, named after its own path.
    // For the others the read fails and the block is skipped. Requiring child > 0 matters because
    // kill with 0 or a negative number addresses process groups.
    std::ifstream childFile(plugin + ".child");
    pid_t child = 0;
    if (childFile >> child && child > 0) {
      // Gone, or a zombie not yet reaped by whoever inherited it.
      auto gone = [child] {
        // Signal 0 delivers nothing and just asks whether the pid exists. A zombie still exists,
        // so the state in /proc has to be read as well.
        if (::kill(child, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The line reads like "1234 (sleep) Z 1 ...", and the name in parentheses may itself
        // contain ")" or spaces, so the state is looked for after the last ")". If the process
        // vanishes before the file is opened, the line is empty, this says not gone, and the next
        // poll settles it.
        const auto close = line.rfind(')');
        return close != std::string::npos && line.compare(close, 4, ") Z ") == 0;
      };
      bool dead = gone();
      // Polls for about 2 s, as a killed process takes a moment to disappear.
      for (int i = 0; i < 100 && !dead; ++i) {
        std::this_thread::sleep_for(20ms);
        dead = gone();
      }
      EXPECT_TRUE(dead) << "the plugin's child outlived it";
      // Keeps a failed test from leaving the sleep behind on the machine.
      if (!dead) ::kill(child, SIGKILL);
    }
  }
}

TEST(Serve, DeadlineClearedAfterHandshake) {
  Started s = readyPlugin();
  // An idle time of the order of the limit seen in HostNeverAnswers: a read deadline left over
  // from the handshake would end the plugin here, before the ping. It also gives uptime_s a known
  // lower bound.
  std::this_thread::sleep_for(3s);
  auto r = s.link->call("tarv.ping", "");
  ASSERT_TRUE(r) << r.error().text;
  auto j = nlohmann::ordered_json::parse(r->result);
  EXPECT_EQ(j["status"], "ready");
  EXPECT_GE(j["uptime_s"].get<int>(), 3);
  EXPECT_GE(j["goroutines"].get<int>(), 1);
  EXPECT_GT(j["rss_kb"].get<int>(), 0);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "uptime_s", "goroutines", "rss_kb"}));
}

TEST(Serve, FixedAnswersAndShutdown) {
  // The spaces and the capital are deliberate: the INFO records expected at the end appear only if
  // the value is accepted as the info level.
  Started s = readyPlugin({"TARV_LOG_LEVEL= Info "});
  ASSERT_TRUE(s.link->writePayload(R"({"type":"request","id":"a","req_id":"ra","method":"tarv.reload"})"));
  auto p = s.link->readPayload(10s);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, R"({"type":"response","id":"a","req_id":"ra","result":{"ok":true,"config_digest":""}})");
  // A frame after the shutdown request is never read. Both go in one write:
  // sent one by one, the second could find the connection already closed.
  ASSERT_TRUE(s.link->writeRaw(frameOf(R"({"type":"request","id":"b","method":"tarv.shutdown"})") +
                               frameOf(R"({"type":"request","id":"c","method":"tarv.ping"})")));
  p = s.link->readPayload(10s);
  ASSERT_TRUE(p);
  // The request had no req_id, so the answer has no such key either, whereas the reload above gets
  // its own echoed. Whole strings are compared, which fixes the key order too.
  EXPECT_EQ(*p, R"({"type":"response","id":"b","result":{"ok":true}})");
  auto code = s.link->waitExit(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // The process has exited by now, so an answer to request c would already be waiting in the
  // connection.
  auto next = s.link->readPayload(2s);
  EXPECT_FALSE(next) << "nothing is answered after the shutdown";
  const std::string log = s.stderrText();
  EXPECT_NE(log.find("level=INFO msg=\"hello 完成\" plugin_id=site version=0.12.0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("level=INFO msg=\"收到 tarv.shutdown，优雅退出\"\n"), std::string::npos) << log;
}

// A root-action socket named without the plugin id or the token is said
// once at start, and the plugin goes on without the channel.
TEST(Serve, UnusedRootChannelIsSaidOnceAtStart) {
  const struct {
    std::vector<std::string> env;
    std::string said;  // "" = nothing to say
  } cases[] = {
      {{"TARV_KERNEL_SOCK=/run/tarv-kernel.sock", "TARV_PLUGIN_TOKEN=t"}, "TARV_PLUGIN_ID 为空"},
      {{"TARV_KERNEL_SOCK=/run/tarv-kernel.sock", "TARV_PLUGIN_ID=site"}, "TARV_PLUGIN_TOKEN 为空"},
      {{"TARV_KERNEL_SOCK=/run/tarv-kernel.sock"}, "TARV_PLUGIN_ID、TARV_PLUGIN_TOKEN 为空"},
      {{"TARV_KERNEL_SOCK=/run/tarv-kernel.sock", "TARV_PLUGIN_ID=site", "TARV_PLUGIN_TOKEN=t"}, ""},
      {{"TARV_PLUGIN_TOKEN=t"}, ""},
  };
  for (const auto& c : cases) {
    Started s = readyPlugin(c.env);
    // Two calls, so that a warning tied to requests instead of the start would show up in the
    // count.
    for (int i = 0; i < 2; ++i) {
      auto r = s.link->call("tarv.ping", "");
      ASSERT_TRUE(r && !r->error) << c.said;
    }
    s.link->closeConn();
    auto code = s.link->waitExit(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    const std::string log = s.stderrText();
    std::size_t records = 0;
    // Counts the records by a phrase they contain, moving one byte past each hit. Cases with
    // nothing to say thus also fail on a differently worded warning about the channel.
    for (std::size_t at = log.find("root-action 通道"); at != std::string::npos;
         at = log.find("root-action 通道", at + 1))
      ++records;
    EXPECT_EQ(records, c.said.empty() ? 0u : 1u) << log;
    if (!c.said.empty()) {
      EXPECT_NE(log.find("level=WARN msg=\"未使用 root-action 通道：" + c.said + "（TARV_KERNEL_SOCK 已设置）\""),
                std::string::npos)
          << log;
    }
  }
}

TEST(Serve, MethodMatching) {
  struct Case {
    std::string method;
    std::string code;  // empty: a result
    std::string message;
  };
  const Case cases[] = {
      {"site.", "E_NOTFOUND", "未知方法：site."},
      {"tarv.list", "E_NOTFOUND", "未知方法：tarv.list"},
      {"site.nosuch", "E_NOTFOUND", "未知方法：site.nosuch"},
      {"Site.list", "E_NOTFOUND", "未知方法：Site.list"},
      {"web.config.get", "", ""},
      {"config.get", "", ""},
      {"site.config.get", "E_NOTFOUND", "未知方法：site.config.get"},
  };
  // With the id set to web, the prefix "web." is accepted and "site." is not, so "site.config.get"
  // is unknown here although ConfigSetPersistsAndMasksEnvironment uses the "site." prefix under
  // the default id. Bare names work as well.
  Started s = readyPlugin({"TARV_PLUGIN_ID=web"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = s.link->call(c.method, "");
    ASSERT_TRUE(r) << r.error().text;
    if (c.code.empty()) {
      EXPECT_FALSE(r->error);
      EXPECT_FALSE(r->result.empty());
    } else {
      ASSERT_TRUE(r->error);
      EXPECT_EQ(r->error->code, c.code);
      EXPECT_EQ(r->error->message, c.message);
      EXPECT_TRUE(r->error->detail.empty());
      EXPECT_TRUE(r->result.empty());
    }
  }
}

TEST(Serve, NonRequestFramesIgnored) {
  Started s = readyPlugin({"TARV_LOG_LEVEL=debug"});
  // One frame of each kind that is not a request. They are all sent before the ping, and frames
  // are handled in order, so any answer to them would be read first.
  for (std::string f : {R"({"type":"ping","ts":1})", R"({"type":"pong","ts":2})", R"({"type":"event","event":"x"})",
                        R"({"type":"response","id":"zz","result":{}})"}) {
    ASSERT_TRUE(s.link->writePayload(f));
  }
  ASSERT_TRUE(s.link->writePayload(R"({"type":"request","id":"q","method":"tarv.ping"})"));
  auto e = s.link->read(10s);
  ASSERT_TRUE(e);
  const auto* resp = std::get_if<pa::Response>(&*e);
  ASSERT_TRUE(resp) << "the first answer is the ping's, nothing was sent for the other frames";
  EXPECT_EQ(resp->id, "q");
  s.link->closeConn();
  ASSERT_TRUE(s.link->waitExit(10s));
  const std::string log = s.stderrText();
  std::size_t n = 0;
  // Four records for four frames. They are counted at debug level, the level this plugin was
  // started with.
  for (std::size_t pos = 0; (pos = log.find("msg=\"忽略非 request 帧\"", pos)) != std::string::npos; ++pos) ++n;
  EXPECT_EQ(n, 4u) << log;
}

TEST(Serve, TransportFaultsEndThePlugin) {
  struct Case {
    // The strings are built with an explicit length, since a plain literal would end at its first
    // zero byte. In the first case 0x10 announces the 16 bytes of {"type":"hello"}, 20 with the
    // header; in the fourth, 5 bytes are announced and 4 follow.
    std::string bytes;
    std::string err;
  };
  const Case cases[] = {
      {std::string("\x00\x00\x00\x10{\"type\":\"hello\"}", 20),
       "解码帧失败: pluginapi: 未知帧类型: 未知帧类型 \"hello\""},
      {std::string("\x00\x00\x00\x00", 4), "读帧失败: pluginapi: 帧载荷为空"},
      {std::string("\x7f\xff\xff\xff", 4), "读帧失败: pluginapi: 帧载荷超过 8 MiB 上限"},
      {std::string("\x00\x00\x00\x05[1,2", 8), "读帧失败: pluginapi: 帧不完整（连接提前结束）: unexpected EOF"},
      {std::string("\x00\x00\x00\x03[1]", 7), ""},  // the parser's own text follows the prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Started s = readyPlugin();
    ASSERT_TRUE(s.link->writeRaw(c.bytes));
    // The frame cut short needs this: with the connection open the plugin would go on waiting for
    // the fifth byte. The 0x7fffffff case sends no payload at all, so it is the announced length
    // that is refused.
    s.link->closeConn();
    if (!c.err.empty()) {
      expectExitRecord(s, c.err);
    } else {
      auto code = s.link->waitExit(10s);
      ASSERT_TRUE(code);
      EXPECT_EQ(*code, 1);
      EXPECT_NE(s.stderrText().find("err=\"解码帧失败: pluginapi: 帧载荷不是合法 JSON 信封: "), std::string::npos);
    }
  }
}

TEST(Serve, ConfigSetPersistsAndMasksEnvironment) {
  Started s = readyPlugin({"TARV_NGINX_MODE=host"});
  auto g = s.link->call("config.get", "");
  ASSERT_TRUE(g);
  auto j = nlohmann::json::parse(g->result);
  EXPECT_EQ(j["source"], "env");
  EXPECT_EQ(j["values"]["nginx_mode"], "host");
  // Names a single setting; nginx_mode must survive from the environment into the saved file.
  auto set = s.link->call("site.config.set", R"({"values":{"docker_container":"web"}})");
  ASSERT_TRUE(set);
  ASSERT_FALSE(set->error) << set->error->message;
  EXPECT_EQ(set->result, R"({"saved":true,"applied":true,"restart_required":false,"warnings":[]})");
  const fs::path file = s.link->dir() + "/state/config.json";
  ASSERT_TRUE(fs::exists(file));
  // Owner read and write, 0600. The mask drops the special bits, which are not under test.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  g = s.link->call("config.get", "");
  j = nlohmann::json::parse(g->result);
  EXPECT_EQ(j["source"], "file");
  EXPECT_EQ(j["values"]["nginx_mode"], "host") << "config.set starts from the loaded settings";
  EXPECT_EQ(j["values"]["docker_container"], "web");

  // Once the file exists, the environment no longer counts.
  s.link->closeConn();
  ASSERT_TRUE(s.link->waitExit(10s));
}

TEST(Serve, HostileBytesAnswerOrOneRecord) {
  // Mutations of valid frames: the plugin either answers every request it
  // could decode or exits with exactly one error record; it never hangs or
  // crashes and never writes a partial answer.
  std::mt19937 rng(20261230);
  const std::string base = R"({"type":"request","id":"abc","method":"tarv.ping","params":{"a":[1,2,{"b":null}]}})";
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::string payload = base;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % payload.size();
      switch (rng() % 3) {
        case 0:
          payload[at] = static_cast<char>(rng() & 0xFF);
          break;
        case 1:
          // Removes one to four bytes; erase stops at the end of the string when fewer are left.
          payload.erase(at, 1 + rng() % 4);
          break;
        default:
          payload.insert(at, 1, static_cast<char>(rng() & 0xFF));
          break;
      }
      // Keeps the payload from becoming empty, which would make the remainder in the next edit a
      // division by zero.
      if (payload.size() < 2) payload = "{}";
    }
    Started s = readyPlugin();
    std::string frame;
    // The length is taken after the edits, so the header is right and the damage is confined to
    // the payload. Wrong lengths are the subject of TransportFaultsEndThePlugin.
    const uint32_t n = static_cast<uint32_t>(payload.size());
    frame += static_cast<char>(n >> 24);
    frame += static_cast<char>(n >> 16);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n);
    frame += payload;
    ASSERT_TRUE(s.link->writeRaw(frame));
    auto answer = s.link->read(5s);
    s.link->closeConn();
    auto code = s.link->waitExit(10s);
    ASSERT_TRUE(code) << "the plugin must end when the host closes the link";
    const std::string log = s.stderrText();
    // Three outcomes are allowed: an answer and a quiet end, no answer and a quiet end for a frame
    // that is not a request, or status 1 with one record. The log is read after the exit, so a
    // late record is not missed.
    if (answer) {
      EXPECT_TRUE(std::holds_alternative<pa::Response>(*answer));
      EXPECT_EQ(*code, 0);
      EXPECT_EQ(log, "");
    } else if (*code == 0) {
      EXPECT_EQ(log, "") << "a frame of another kind is ignored quietly";
    } else {
      EXPECT_EQ(*code, 1) << payload;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_NE(log.find("level=ERROR msg=插件退出 err="), std::string::npos) << log;
    }
  }
}

// Answers that would not fit in a frame: an E_INTERNAL answer that fits takes
// their place; when not even that fits (an id too long to echo), one error
// record and no answer. The loop goes on either way.
TEST(Serve, AnswersTooLargeForAFrame) {
  auto request = [](const std::string& id, const std::string& method) {
    return R"({"type":"request","id":")" + id + R"(","req_id":"r-)" + id + R"(","method":")" + method + R"("})";
  };
  Started s = readyPlugin();
  // A request near the frame limit whose answer echoes its method.
  const std::string nearLimit(pa::kMaxFrame - 80, 'x');
  // The envelope around the method takes 60 bytes, so this request is 20 bytes under the limit.
  // The answer's envelope is 107 bytes with the 15 bytes of Chinese text and the three closing
  // characters, which puts it 27 bytes over.
  ASSERT_LE(request("near", nearLimit).size(), pa::kMaxFrame);
  const std::size_t nearAnswer =
      std::string(
          R"({"type":"response","id":"near","req_id":"r-near","error":{"code":"E_NOTFOUND","message":"未知方法：)")
          .size() +
      nearLimit.size() + 3;
  // 3 MiB of invalid UTF-8: every byte is answered as three.
  const std::string invalid(3u << 20, '\xff');
  // An id that fills nearly the whole frame: not even an error answer fits.
  const std::string longID(pa::kMaxFrame - 60, 'i');

  ASSERT_TRUE(s.link->writeRaw(frameOf(request("near", nearLimit))));
  ASSERT_TRUE(s.link->writeRaw(frameOf(request("bad", invalid))));
  // No req_id here, as it would repeat the id and the request itself would not fit. As it is, 47
  // bytes surround the id and the frame stays 13 bytes below the limit.
  ASSERT_TRUE(s.link->writeRaw(frameOf(R"({"type":"request","id":")" + longID + R"(","method":"tarv.ping"})")));
  ASSERT_TRUE(s.link->writeRaw(frameOf(request("after", "tarv.reload"))));

  // Returns an empty Response on failure, so the id check that follows in the test fails too
  // instead of reading a missing value.
  auto next = [&]() -> pa::Response {
    auto e = s.link->read(60s);
    EXPECT_TRUE(e) << e.error().text;
    if (!e || !std::holds_alternative<pa::Response>(*e)) return {};
    return std::get<pa::Response>(*e);
  };
  pa::Response near = next();
  EXPECT_EQ(near.id, "near");
  EXPECT_EQ(near.reqId, "r-near");
  EXPECT_TRUE(near.result.empty());
  ASSERT_TRUE(near.error);
  EXPECT_EQ(near.error->code, "E_INTERNAL");
  // The number is the size of the answer that was replaced, not of the one received.
  EXPECT_EQ(near.error->message, "应答过大：" + std::to_string(nearAnswer) + " 字节超过 8 MiB 帧上限，无法发送");
  EXPECT_TRUE(near.error->detail.empty());

  pa::Response bad = next();
  EXPECT_EQ(bad.id, "bad");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->code, "E_INTERNAL");
  // The size is left open, as it depends on how the invalid bytes are written out: 3 MiB at three
  // bytes each is already 9 MiB.
  EXPECT_TRUE(RE2::FullMatch(bad.error->message, R"(应答过大：(\d+) 字节超过 8 MiB 帧上限，无法发送)"))
      << bad.error->message.substr(0, 200);

  pa::Response after = next();  // the long id got no answer
  EXPECT_EQ(after.id, "after");
  EXPECT_EQ(after.result, R"({"ok":true,"config_digest":""})");

  s.link->closeConn();
  auto code = s.link->waitExit(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  const std::string log = s.stderrText();
  // One line for four requests: the two answers that were replaced by an error leave no record,
  // just the one that could not be given at all.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log.substr(0, 500);
  const std::string record =
      "level=ERROR msg=" + tarv::base::logValue("应答超过 8 MiB 帧上限且请求 id 过长，无法回复该请求") + " bytes=";
  EXPECT_NE(log.find(record), std::string::npos) << log.substr(0, 500);
}
