// Output from outside the plugin that never ends or is far too large: a
// command printing without end is stopped at the output limit, the request
// answers within a fraction of its time limit, and the plugin's memory stays
// bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/harness.h"

using namespace tarv::e2e;
using namespace std::chrono_literals;

namespace {

// The peak resident memory (VmHWM) of a running process, in KiB; -1 when unknown.
long peakResidentKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// What `yes` prints, as a message shows it: its first 4096 characters and the cut mark.
std::string shownYes() {
  std::string s;
  while (s.size() < 4096) s += "y\n";
  return s + "…（输出截断）";
}

// The plugin's peak memory may grow by the captured 4 MiB and the buffers
// around it, nowhere near what an endless printer would take (gigabytes).
constexpr long kPeakBoundKB = 96 * 1024;

class EndlessOutput : public ::testing::Test {
 protected:
  PluginSandbox sb{"endless"};
  FakeCommand docker{sb.binDir() + "/docker"};

  void SetUp() override {
    // No nginx on the path, so that auto mode goes looking for a container.
    sb.setEnv("PATH", sb.binDir() + ":/usr/bin:/bin");
    if (pathExists("/usr/bin/nginx") || pathExists("/bin/nginx")) GTEST_SKIP() << "nginx lies in /usr/bin";
  }

  // Runs one request and checks its time and the plugin's memory.
  Answer timedCall(const std::string& method, const Json& params) {
    auto p = startPlugin(sb);
    EXPECT_TRUE(p) << p.error().text;
    if (!p) return {};
    const long before = peakResidentKB((*p)->pid());
    const auto start = std::chrono::steady_clock::now();
    Answer a = (*p)->call(method, params);
    const auto took = std::chrono::steady_clock::now() - start;
    const long peak = peakResidentKB((*p)->pid());
    EXPECT_LT(took, 5s) << "the command's time limit is 20s";
    EXPECT_GT(peak, 0);
    RecordProperty("peak_growth_kb", std::to_string(peak - before));
    EXPECT_LT(peak - before, kPeakBoundKB) << "peak " << peak << " KiB, " << before << " KiB before the request";
    return a;
  }
};

TEST_F(EndlessOutput, ContainerPreflightStopsAnEndlessDocker) {
  docker.set({FakeRule{.match = "inspect *", .shell = "exec yes"}});
  sb.setEnv("TARV_NGINX_MODE", "docker");
  sb.setEnv("TARV_DOCKER_CONTAINER", "web");
  Answer a = timedCall("site.create", {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}});
  ASSERT_FALSE(a.ok) << a.str();
  EXPECT_EQ(a.code, "E_UPSTREAM");
  EXPECT_EQ(
      a.message,
      "容器 web 不存在或 docker 不可用（docker inspect 失败）：命令输出过大（超过 4 MiB），已终止命令: " + shownYes());
  EXPECT_FALSE(pathExists(sb.vhostPath("a.test")));
}

TEST_F(EndlessOutput, AutoModeListStopsAnEndlessDockerPs) {
  docker.set({FakeRule{.match = "ps *", .shell = "exec yes 'web nginx:latest'"}});
  sb.setEnv("TARV_NGINX_MODE", "auto");
  Answer a = timedCall("site.list", Json::object());
  ASSERT_TRUE(a.ok) << a.str();
  EXPECT_EQ(a.result["nginx_mode"], "off") << "a listing cut short finds no container";
  EXPECT_EQ(a.result["nginx_reason"], "未检测到 nginx（宿主与容器都没有）");
}

}  // namespace
