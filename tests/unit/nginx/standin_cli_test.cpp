// The "tarv-site root-action" command as a separate process, the way the
// end-to-end tests and operators run it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "nginx/rootaction.h"
#include "support/env_guard.h"
#include "support/fake_command.h"
#include "support/temp_dir.h"

namespace {

using namespace tarv::nginx;
using namespace std::chrono_literals;
using tarv::testsupport::TempDir;
using tarv::testsupport::writeScript;

const std::string kTarvSite = std::string(TARV_BUILD_DIR) + "/tarv-site";

// A running "tarv-site root-action" with the given extra arguments.
class StandIn {
 public:
  StandIn(const std::string& sock, const std::string& dir, std::vector<std::string> extra) {
    std::vector<std::string> args = {kTarvSite, "root-action", "--socket", sock, "--dir", dir, "--token", "tok"};
    args.insert(args.end(), extra.begin(), extra.end());
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(p[1]);
    // Ready once it says where it listens.
    pollfd pfd{p[0], POLLIN, 0};
    char buf[512];
    while (ready_.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      ready_.append(buf, static_cast<std::size_t>(n));
    }
    close(p[0]);
  }
  ~StandIn() {
    if (pid_ > 0 && !stopped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& readyLine() const { return ready_; }
  pid_t pid() const { return pid_; }
  // SIGTERM; the exit status.
  int terminate() {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    stopped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
  std::string ready_;
};

// Resident memory of a process in KiB (VmRSS), or -1.
long residentKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The token comes from a file (or the environment) rather than the command
// line, the socket is for its owner and group only, nothing of a request is
// kept after its answer, and a file in the socket's place is left alone.
TEST(StandInCommand, TokenSocketModeAndNothingKept) {
  if (access(kTarvSite.c_str(), X_OK) != 0) GTEST_SKIP() << "tarv-site is not built";
  TempDir d;
  const std::string sock = d / "k.sock";
  std::filesystem::create_directories(d / "conf.d");
  std::ofstream(d / "token") << "file-token\n";
  StandIn s(sock, d / "conf.d", {"--token-file", d / "token"});
  ASSERT_EQ(s.readyLine(), "root-action: listening on " + sock + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE(openRootActionClient(RootActionConfig{sock, "site", "file-token", 5s})->writeVHost("a.com", "x"));
  auto wrong = openRootActionClient(RootActionConfig{sock, "site", "tok", 5s});
  auto refused = wrong->writeVHost("a.com", "y");
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().refusal) << refused.error().text;
  EXPECT_EQ(refused.error().refusal->code, "E_UNAUTHORIZED");

  EXPECT_EQ(s.terminate(), 0);

  // 64 wrong-token posts of 4 MiB: the memory of the stand-in stays where it
  // was (with freed memory handed back at once, as it is without ASan).
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string savedAsan = asan ? asan : "";
  ::setenv("ASAN_OPTIONS", (savedAsan + ":quarantine_size_mb=0").c_str(), 1);
  StandIn lean(sock, d / "conf.d", {"--token-file", d / "token"});
  ::setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
  ASSERT_EQ(lean.readyLine(), "root-action: listening on " + sock + "\n");
  auto poster = openRootActionClient(RootActionConfig{sock, "site", "tok", 5s});
  const std::string big(4u << 20, 'b');
  (void)poster->call(big);
  const long before = residentKB(lean.pid());
  for (int i = 0; i < 64; ++i) (void)poster->call(big);
  const long after = residentKB(lean.pid());
  EXPECT_GT(before, 0);
  EXPECT_LT(after - before, 32 * 1024) << before << " KiB before, " << after << " KiB after 64 posts";
  EXPECT_EQ(lean.terminate(), 0);

  StandIn owned(sock, d / "conf.d", {"--token-file", d / "token", "--owner", "nobody"});
  ASSERT_EQ(owned.readyLine(), "root-action: listening on " + sock + "\n");
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(owned.terminate(), 0);

  std::ofstream(d / "plain") << "keep me";
  StandIn onFile(d / "plain", d / "conf.d", {});
  EXPECT_EQ(onFile.readyLine(), "");
  EXPECT_NE(onFile.terminate(), 0);
  std::ifstream in(d / "plain");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST(StandInCommand, ServesRefusesAndStopsCleanly) {
  if (access(kTarvSite.c_str(), X_OK) != 0) GTEST_SKIP() << "tarv-site is not built";
  TempDir d;
  const std::string sock = d / "k.sock";
  std::filesystem::create_directories(d / "conf.d");
  writeScript(d / "nginx", "echo \"ran $*\"; exit 4");
  StandIn s(
      sock, d / "conf.d",
      {"--nginx", d / "nginx" + " -q", "--plugin-id", "site", "--refuse", "vhost-write", "--refuse", "vhost-delete",
       "--refuse-status", "403", "--refuse-code", "E_INVALID", "--refuse-message", "旧内核", "--refuse-hint", "升级"});
  ASSERT_EQ(s.readyLine(), "root-action: listening on " + sock + "\n");

  auto c = openRootActionClient(RootActionConfig{sock, "site", "tok", 5s});
  auto out = c->call("nginx-test");
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(out->stdoutText, "ran -q -t\n");
  EXPECT_EQ(out->exitCode, 4);

  auto w = c->writeVHost("a.com", "x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text, "E_INVALID: 旧内核（升级）");
  EXPECT_FALSE(std::filesystem::exists(d / "conf.d/tarv-site-a.com.conf"));
  ASSERT_TRUE(c->writeVHostLegacy("a.com", "y").has_value());  // not refused
  EXPECT_TRUE(std::filesystem::exists(d / "conf.d/tarv-site-a.com.conf"));

  auto other = openRootActionClient(RootActionConfig{sock, "other", "tok", 5s})->call("nginx-test");
  ASSERT_FALSE(other.has_value());
  ASSERT_TRUE(other.error().refusal);
  EXPECT_EQ(other.error().refusal->code, "E_NOTFOUND");

  // A second instance does not take over a socket that is in use.
  StandIn twin(sock, d / "conf.d", {});
  EXPECT_EQ(twin.readyLine(), "");
  EXPECT_NE(twin.terminate(), 0);
  EXPECT_TRUE(c->call("nginx-dump").has_value());

  EXPECT_EQ(s.terminate(), 0);
  EXPECT_FALSE(std::filesystem::exists(sock));
}

TEST(StandInCommand, RawBodiesAndSlowAnswers) {
  if (access(kTarvSite.c_str(), X_OK) != 0) GTEST_SKIP() << "tarv-site is not built";
  TempDir d;
  const std::string sock = d / "k.sock";
  StandIn s(sock, d.path(),
            {"--refuse", "*", "--refuse-status", "500", "--refuse-body", " oops \n", "--delay-ms", "300"});
  ASSERT_FALSE(s.readyLine().empty());
  auto start = std::chrono::steady_clock::now();
  auto r = openRootActionClient(RootActionConfig{sock, "site", "tok", 5s})->call("nginx-reload");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "内核 root-action 返回 HTTP 500: oops");
  EXPECT_EQ(s.terminate(), 0);
}

}  // namespace
