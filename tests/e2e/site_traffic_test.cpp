// site.traffic end to end: a real nginx logging a known set of requests,
// counted by the plugin and independently by the test; and the candidates,
// permissions and hostile files with the machine's /var/log/nginx replaced,
// inside a private mount namespace, by a sandbox directory.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "base/process.h"
#include "support/harness.h"

namespace tarv::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Only a blocked read exceeds this, even on a loaded machine.
constexpr auto kNoHang = std::chrono::seconds(10);

constexpr std::string_view kNoLogHint =
    "没有读到站点访问日志：优先在 vhost 里加 access_log /var/log/nginx/<domain>.access.log; "
    "若日志已存在但插件读不到（日志常为 root:adm 0640），请给插件用户读权限或把日志放到插件数据目录，再用 log_path "
    "指定。";

// One HTTP/1.0 GET to 127.0.0.1:port from the given loopback source address;
// the status, or 0 when the source cannot be bound or nothing answers.
int getFrom(const std::string& source, int port, const std::string& host, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    const std::string req = "GET " + target + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  int status = 0;
  if (reply.starts_with("HTTP/1.")) std::sscanf(reply.c_str() + 9, "%3d", &status);
  return status;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The test's own count of combined-format lines, field by field with plain
// string searches (no regular expression, nothing of the plugin's code).
struct IndependentCount {
  int requests = 0;
  std::int64_t bytes = 0;
  std::set<std::string> ips;
  std::map<std::string, int> byIp, byPath, byClass;
  std::string first, last;

  void add(const std::string& line) {
    const auto q1 = line.find('"'), q2 = line.find('"', q1 + 1);
    const auto b1 = line.find('['), b2 = line.find(']');
    ASSERT_TRUE(q1 != std::string::npos && q2 != std::string::npos && b1 < b2) << line;
    std::istringstream request(line.substr(q1 + 1, q2 - q1 - 1)), after(line.substr(q2 + 1));
    std::string method, target, status, size;
    request >> method >> target;
    after >> status >> size;
    const std::string ip = line.substr(0, line.find(' '));
    ++requests;
    if (size != "-") bytes += std::stoll(size);
    ips.insert(ip);
    ++byIp[ip];
    ++byPath[target.substr(0, target.find('?'))];
    ++byClass[status.substr(0, 1) + "xx"];
    if (first.empty()) first = line.substr(b1 + 1, b2 - b1 - 1);
    last = line.substr(b1 + 1, b2 - b1 - 1);
  }
  // The lists as the report orders them: by count, then by key.
  static Json ranked(const std::map<std::string, int>& m, const char* key) {
    std::vector<std::pair<std::string, int>> v(m.begin(), m.end());
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Json arr = Json::array();
    for (std::size_t i = 0; i < v.size() && i < 10; ++i) arr.push_back({{key, v[i].first}, {"count", v[i].second}});
    return arr;
  }
};

TEST(SiteTraffic, RealNginxLogCountedExactly) {
  PluginSandbox sb("traffic");
  const std::string log = sb.stateDir() + "/access.log";
  PrivateNginx ngx(sb.path("nginx"), sb.confDir(), log);
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  sb.setEnv(ngx.pluginEnv());
  const std::string d = "t.test";
  const std::string root =
      sb.makeSiteRoot(d, {{"index.html", "home\n"}, {"a.html", std::string(1000, 'a')}, {"sub/index.html", "sub\n"}});
  const int port = freePort();
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  Answer c = p.call("site.create", {{"domain", d}, {"root", root}, {"port", port}});
  ASSERT_TRUE(c.ok) << c.str();
  ASSERT_TRUE(waitServed(port, d, "/", 200, "home\n")) << ngx.errorLog();
  // nginx logs a request after answering it: wait until the probes are all in.
  std::size_t before = 0;
  for (std::size_t seen = SIZE_MAX; seen != before;) {
    seen = before;
    ::usleep(200000);
    before = linesOf(readText(log)).size();
  }

  // The known set: two clients where the machine lets a socket bind 127.0.0.2.
  const bool second = getFrom("127.0.0.2", port, d, "/") == 200;
  if (!second) std::printf("note: 127.0.0.2 cannot be bound here; one client address only\n");
  struct Req {
    std::string from, target;
    int status;
  };
  std::vector<Req> reqs = {
      {"127.0.0.1", "/", 200},           {"127.0.0.1", "/a.html", 200},
      {"127.0.0.1", "/a.html?x=1", 200}, {"127.0.0.1", "/a.html?y=2&z", 200},
      {"127.0.0.1", "/missing", 404},    {"127.0.0.1", "/sub", 301},
      {"127.0.0.1", "/sub/", 200},       {"127.0.0.1", "/sub/?q=1", 200},
  };
  if (second) {
    reqs.push_back({"127.0.0.2", "/a.html", 200});
    reqs.push_back({"127.0.0.2", "/missing?why=1", 404});
    reqs.push_back({"127.0.0.2", "/", 200});
  }
  for (const auto& r : reqs) ASSERT_EQ(getFrom(r.from, port, d, r.target), r.status) << r.target;
  const std::size_t made = reqs.size() + (second ? 1 : 0);  // with the probe from 127.0.0.2
  ASSERT_TRUE(waitFor([&] { return linesOf(readText(log)).size() >= before + made; }, Millis(10000)));

  const auto all = linesOf(readText(log));
  ASSERT_EQ(all.size(), before + made);
  IndependentCount want;
  for (std::size_t i = before; i < all.size(); ++i) want.add(all[i]);

  Answer t = p.call("site.traffic", {{"domain", d}, {"log_path", log}, {"lines", made}});
  ASSERT_TRUE(t.ok) << t.str();
  const Json& r = t.result;
  EXPECT_EQ(t.keys(), (std::vector<std::string>{"nginx_mode", "domain", "available", "log_path", "tried", "lines",
                                                "parsed", "skipped", "total_requests", "bytes_sent", "unique_ips",
                                                "window_start", "window_end", "status", "top_paths", "top_ips"}))
      << t.raw;
  EXPECT_EQ(r["available"], true);
  EXPECT_EQ(r["log_path"], log);
  EXPECT_EQ(r["parsed"], want.requests);
  EXPECT_EQ(r["skipped"], 0);
  EXPECT_EQ(r["total_requests"], want.requests);
  EXPECT_EQ(r["bytes_sent"], want.bytes);
  EXPECT_EQ(r["unique_ips"], want.ips.size());
  EXPECT_EQ(r["window_start"], want.first);
  EXPECT_EQ(r["window_end"], want.last);
  Json status = Json::array();
  for (const auto& [cls, n] : want.byClass) status.push_back({{"class", cls}, {"count", n}});
  EXPECT_EQ(r["status"], status);
  EXPECT_EQ(r["top_paths"], IndependentCount::ranked(want.byPath, "path"));
  EXPECT_EQ(r["top_ips"], IndependentCount::ranked(want.byIp, "ip"));

  // And the counts are those of the requests made.
  EXPECT_EQ(want.requests, static_cast<int>(made));
  EXPECT_EQ(want.byPath, (std::map<std::string, int>{{"/", second ? 3 : 1},
                                                     {"/a.html", second ? 4 : 3},
                                                     {"/missing", second ? 2 : 1},
                                                     {"/sub", 1},
                                                     {"/sub/", 2}}));
  EXPECT_EQ(want.byClass, (std::map<std::string, int>{{"2xx", second ? 9 : 6}, {"3xx", 1}, {"4xx", second ? 2 : 1}}));
  EXPECT_EQ(want.ips.size(), second ? 2u : 1u);
  EXPECT_GE(want.bytes, 3000);  // three 1000-byte bodies at least

  // The default limit covers the whole log: the readiness probes too.
  Answer whole = p.call("site.traffic", {{"domain", d}, {"log_path", log}});
  ASSERT_TRUE(whole.ok) << whole.str();
  EXPECT_EQ(whole.result["lines"], 500);
  EXPECT_EQ(whole.result["parsed"], all.size());
}

// ---------------------------------------------------------------------------
// With a private /var/log/nginx

class TrafficLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = channelUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (!fs::is_directory("/var/log/nginx")) GTEST_SKIP() << "/var/log/nginx does not exist (install nginx-light)";
    makeDirs(logs_, 0755);
    Answer made = callOnce(sb_, "site.create", {{"domain", "t.test"}, {"root", sb_.makeSiteRoot("t.test", {})}});
    ASSERT_TRUE(made.ok) << made.str();
  }
  // The plugin sees logs_ as /var/log/nginx, and nothing of the machine's.
  tarvsite::SpawnOptions options(bool unprivileged = false) const {
    tarvsite::SpawnOptions o = unprivileged ? unprivilegedSpawnOptions(sb_) : sb_.spawnOptions();
    std::vector<std::string> args = {"--mount",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     "mount --bind \"$1\" /var/log/nginx || exit 97; shift; exec \"$@\"",
                                     "tarv-ns",
                                     logs_,
                                     unprivileged ? o.pluginPath : std::string(TARV_PLUGIN_BIN)};
    if (unprivileged) args.insert(args.end(), o.args.begin(), o.args.end());
    auto unshare = base::lookPath("unshare");
    o.pluginPath = unshare ? *unshare : "/usr/bin/unshare";
    o.args = args;
    return o;
  }
  Answer traffic(const Json& params, bool unprivileged = false) {
    auto p = Plugin::start(options(unprivileged));
    if (!p) return Answer{};
    const auto t0 = Clock::now();
    Answer a = (*p)->call("site.traffic", params);
    EXPECT_LT(Clock::now() - t0, kNoHang) << params.dump();
    return a;
  }
  static std::string line(std::string_view ip, std::string_view target) {
    return fmt::format(R"l({} - - [30/Dec/2026:10:00:00 +0000] "GET {} HTTP/1.1" 200 5 "-" "curl/7.88")l", ip, target) +
           "\n";
  }

  PluginSandbox sb_{"traffic-ns"};
  std::string logs_ = sb_.path("varlognginx");
  std::string domainLog_ = "/var/log/nginx/t.test.access.log";
  std::string sharedLog_ = "/var/log/nginx/access.log";
};

TEST_F(TrafficLogs, CandidatesInOrderWithTried) {
  // A vhost the manifest does not record is read as it is: it may name a log.
  const std::string vhostLog = sb_.path("own/v.log");
  makeDirs(sb_.path("own"), 0755);
  writeText(sb_.vhostPath("v.test"),
            "server {\n    server_name v.test;\n    access_log " + vhostLog + " combined;\n}\n");
  const std::string requested = sb_.stateDir() + "/missing.log";
  const Json params = {{"domain", "v.test"}, {"log_path", " " + requested + " "}};
  const std::string domainLog = "/var/log/nginx/v.test.access.log";
  const Json tried = {requested, vhostLog, domainLog, sharedLog_};

  // None of them: not available, no_log_file, every candidate tried.
  Answer a = traffic(params);
  ASSERT_TRUE(a.ok) << a.str();
  const Json none = {{"nginx_mode", "off"},
                     {"nginx_reason", a.result["nginx_reason"]},
                     {"domain", "v.test"},
                     {"available", false},
                     {"reason", "no_log_file"},
                     {"tried", tried},
                     {"lines", 500},
                     {"parsed", 0},
                     {"skipped", 0},
                     {"total_requests", 0},
                     {"bytes_sent", 0},
                     {"unique_ips", 0},
                     {"status", Json::array()},
                     {"top_paths", Json::array()},
                     {"top_ips", Json::array()},
                     {"hint", kNoLogHint}};
  EXPECT_EQ(a.result.dump(), none.dump());

  // Each file that appears is taken before the ones after it.
  struct Step {
    std::string file, ip;
  };
  const std::vector<Step> steps = {{logs_ + "/access.log", "10.0.0.4"},
                                   {logs_ + "/v.test.access.log", "10.0.0.3"},
                                   {vhostLog, "10.0.0.2"},
                                   {requested, "10.0.0.1"}};
  const std::vector<std::string> used = {sharedLog_, domainLog, vhostLog, requested};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    writeText(steps[i].file, line(steps[i].ip, "/x"));
    a = traffic(params);
    ASSERT_TRUE(a.ok) << a.str();
    EXPECT_EQ(a.result["log_path"], used[i]);
    EXPECT_EQ(a.result["tried"], tried);
    EXPECT_EQ(a.result["top_ips"], Json::array({{{"ip", steps[i].ip}, {"count", 1}}}));
    EXPECT_FALSE(a.result.contains("reason"));
  }
  // Without a requested path, and for a site whose vhost names no log: the fixed paths.
  a = traffic({{"domain", "t.test"}});
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_EQ(a.result["tried"], Json({domainLog_, sharedLog_}));
  EXPECT_EQ(a.result["log_path"], sharedLog_);
  EXPECT_EQ(a.result["top_ips"], Json::array({{{"ip", "10.0.0.4"}, {"count", 1}}}));
}

TEST_F(TrafficLogs, PermissionDeniedNamesTheLastRefusedFile) {
  if (auto why = unprivilegedUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  ::chmod(sb_.vhostPath("t.test").c_str(), 0644);
  ::chmod(sb_.manifestPath().c_str(), 0644);
  writeText(logs_ + "/t.test.access.log", line("10.0.0.1", "/"), 0640);  // root:root, as nginx leaves it
  const Json params = {{"domain", "t.test"}, {"log_path", sb_.stateDir() + "/none.log"}};

  Answer a = traffic(params, true);
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_EQ(a.result["available"], false);
  EXPECT_EQ(a.result["reason"], "permission_denied");  // not undone by the missing access.log after it
  EXPECT_EQ(a.result["log_path"], domainLog_);
  EXPECT_EQ(a.result["hint"], kNoLogHint);

  writeText(logs_ + "/access.log", line("10.0.0.2", "/"), 0600);
  a = traffic(params, true);
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_EQ(a.result["reason"], "permission_denied");
  EXPECT_EQ(a.result["log_path"], sharedLog_);

  // A readable file after a refused one is used, and no reason is left.
  ::chmod((logs_ + "/access.log").c_str(), 0644);
  a = traffic(params, true);
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_EQ(a.result["available"], true);
  EXPECT_FALSE(a.result.contains("reason"));
  EXPECT_EQ(a.result["log_path"], sharedLog_);
}

TEST_F(TrafficLogs, FifosDevicesAndLinksOutAreNotRead) {
  const std::string state = sb_.stateDir();
  ASSERT_EQ(::mkfifo(sb_.path("fifo").c_str(), 0644), 0);
  // A log beside the link's target, which "<state>/out/../x.log" would name if opened as sent.
  makeDirs(sb_.path("outside/deeper"), 0755);
  writeText(sb_.path("outside/x.log"), line("6.6.6.6", "/escaped"));
  fs::create_symlink(sb_.path("outside/deeper"), state + "/out");
  fs::create_symlink(sb_.path("fifo"), state + "/fifo.log");
  fs::create_symlink("/dev/zero", state + "/zero.log");
  fs::create_symlink("/dev/urandom", state + "/random.log");
  makeDirs(state + "/adir", 0755);
  fs::create_symlink("/dev/zero", logs_ + "/access.log");  // container images link it to a device
  struct Case {
    std::string sent, opened;
  };
  const std::vector<Case> cases = {
      {state + "/fifo.log", state + "/fifo.log"},
      {state + "/zero.log", state + "/zero.log"},
      {state + "/random.log", state + "/random.log"},
      {state + "/out/../x.log", state + "/x.log"},
      {state + "/adir/", state + "/adir"},
  };
  for (const auto& c : cases) {
    Answer a = traffic({{"domain", "t.test"}, {"log_path", c.sent}});
    ASSERT_TRUE(a.ok) << a.str();
    EXPECT_EQ(a.result["available"], false) << c.sent;
    EXPECT_EQ(a.result["reason"], "no_log_file") << c.sent;
    EXPECT_FALSE(a.result.contains("log_path")) << c.sent;
    EXPECT_EQ(a.result["tried"], Json({c.opened, domainLog_, sharedLog_})) << c.sent;
  }
  // The cleaned path is the one read.
  writeText(state + "/x.log", line("10.0.0.9", "/inside"));
  Answer a = traffic({{"domain", "t.test"}, {"log_path", state + "/out/../x.log"}});
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_EQ(a.result["log_path"], state + "/x.log");
  EXPECT_EQ(a.result["top_paths"], Json::array({{{"path", "/inside"}, {"count", 1}}}));
}

// A link placed under /var/log or the state directory that leads elsewhere
// (here to a file only root may read) is never opened; a link that stays
// inside them is followed.
TEST_F(TrafficLogs, LinksLeadingOutAreNotOpened) {
  const std::string state = sb_.stateDir();
  makeDirs(sb_.path("secret"), 0700);
  writeText(sb_.path("secret/shadow"), line("6.6.6.6", "/secret"), 0600);
  fs::create_symlink(sb_.path("secret/shadow"), state + "/leak.log");
  fs::create_symlink(sb_.path("secret/shadow"), logs_ + "/t.test.access.log");
  fs::create_symlink(sb_.path("secret"), state + "/leakdir");
  for (const std::string& sent : {state + "/leak.log", state + "/leakdir/shadow"}) {
    Answer a = traffic({{"domain", "t.test"}, {"log_path", sent}});
    ASSERT_TRUE(a.ok) << a.str();
    EXPECT_EQ(a.result["available"], false) << sent << ": " << a.str();
    EXPECT_EQ(a.result["reason"], "no_log_file") << sent;
    EXPECT_EQ(a.result["tried"], Json({sent, domainLog_, sharedLog_})) << sent;
  }
  // Inside the state directory, through a link: read.
  makeDirs(state + "/real", 0755);
  writeText(state + "/real/in.log", line("10.0.0.7", "/inside"));
  fs::create_symlink(state + "/real", state + "/logs");
  Answer a = traffic({{"domain", "t.test"}, {"log_path", state + "/logs/in.log"}});
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_EQ(a.result["log_path"], state + "/logs/in.log");
  EXPECT_EQ(a.result["top_ips"], Json::array({{{"ip", "10.0.0.7"}, {"count", 1}}}));
}

}  // namespace
}  // namespace tarv::e2e
