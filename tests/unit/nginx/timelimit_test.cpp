#include "nginx/timelimit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "nginx/runner.h"
#include "support/fake_command.h"
#include "support/temp_dir.h"

namespace {

using namespace tarv::nginx;
using std::chrono::milliseconds;
using tarv::testsupport::TempDir;
using tarv::testsupport::writeScript;

milliseconds learntOk(const std::string& file) {
  auto text = tarv::base::readFile(file);
  EXPECT_TRUE(text.has_value()) << file;
  return milliseconds(nlohmann::json::parse(text.value_or("{}")).value("last_ok_ms", -1));
}

// One host growing past the floor: a fake nginx that sleeps as long as its
// file says, a floor of 300 ms, what is learnt in a state directory.
TEST(TimeLimit, FollowsWhatNginxTookAndStillStopsAHang) {
  TempDir bin, state, conf;
  const std::string nap = bin / "nap";
  std::ofstream(nap) << "0.5";
  writeScript(bin / "nginx", "sleep \"$(cat '" + nap + "')\"");
  NginxRunner r;
  r.mode = NginxMode::kHost;
  r.test = r.reload = r.dump = CommandSpec{{bin / "nginx"}, false};
  r.timeout = milliseconds(300);
  r.stateDir = state.path();
  r.confDir = conf.path();
  const std::string cmd = (bin / "nginx") + " -t";

  // Slower than the floor: stopped there, and the retry is told it waits longer.
  auto o = r.runTest();
  ASSERT_TRUE(o.err && o.err->timeout);
  EXPECT_EQ(o.err->text,
            "命令超时（300ms）：" + cmd + "；conf.d 目录 " + conf.path() +
                " 中有 0 个 vhost（每个 server 块的 include /etc/nginx/conf.d/tarv-waf-*.inc; 都要列出一次 "
                "/etc/nginx/conf.d 整个目录，vhost 越多 nginx -t 越慢）；时限为默认的 300ms（尚无成功记录）"
                "；重试时将等待 900ms");

  // The retry gets three times the limit that was hit, and succeeds.
  o = r.runTest();
  ASSERT_FALSE(o.err) << o.err->text;
  const milliseconds took = learntOk(state / "nginx-test-time.json");
  EXPECT_GE(took, milliseconds(500));
  EXPECT_LT(took, milliseconds(900));
  // The other operations learnt nothing from it.
  EXPECT_FALSE(tarv::base::exists(state / "nginx-reload-time.json"));

  // Now nginx hangs: the limit is three times the last success, and it holds.
  std::ofstream(nap, std::ios::trunc) << "30";
  const auto t0 = std::chrono::steady_clock::now();
  o = r.runTest();
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(o.err && o.err->timeout);
  const milliseconds limit = 3 * took;
  EXPECT_GE(waited, limit);
  EXPECT_LT(waited, limit + std::chrono::seconds(5));
  const std::string d = tarv::base::formatDuration(limit);
  EXPECT_TRUE(o.err->text.starts_with("命令超时（" + d + "）：" + cmd)) << o.err->text;
  EXPECT_TRUE(o.err->text.ends_with("；时限 " + d + " 取默认 300ms 与上次成功用时 " + tarv::base::formatDuration(took) +
                                    " 的 3 倍中的较大者；重试时将等待 " + tarv::base::formatDuration(3 * limit)))
      << o.err->text;
  EXPECT_EQ(commandTimes(state.path(), kActionTest, cmd, conf.path()).limit(r.timeout).limit, 3 * limit);
}

// What the record says, and the limit the next run gets with the usual 20 s floor.
TEST(TimeLimit, ChosenFromTheRecord) {
  struct Case {
    const char* name;
    std::string record;  // "" = no file; "<dir>" = a directory in its place
    milliseconds limit;
    std::string basis;
  };
  const std::string cmd = "nginx -t", dir = "/etc/nginx/conf.d";
  auto rec = [&](const char* key, nlohmann::json v, std::string c = "nginx -t", std::string d = "/etc/nginx/conf.d") {
    return nlohmann::json{{"command", c}, {"conf_dir", d}, {key, v}}.dump();
  };
  const milliseconds floor = kCommandTimeout;
  const Case cases[] = {
      {"quick success", rec("last_ok_ms", 1500), floor, "时限 20s 取默认 20s 与上次成功用时 1.5s 的 3 倍中的较大者"},
      {"slow success", rec("last_ok_ms", 25000), milliseconds(75000),
       "时限 75s 取默认 20s 与上次成功用时 25s 的 3 倍中的较大者"},
      {"time-out", rec("timed_out_ms", 20000), milliseconds(60000), "时限 60s 为上次超时所用时限 20s 的 3 倍"},
      {"up to the ceiling", rec("timed_out_ms", 300000), kLimitCeiling,
       "时限 600s：上次超时所用时限 300s 的 3 倍超过上限 600s"},
      {"success near the ceiling", rec("last_ok_ms", 250000), kLimitCeiling,
       "时限 600s：上次成功用时 250s 的 3 倍超过上限 600s"},
      {"missing", "", floor, "时限为默认的 20s（尚无成功记录）"},
      {"another command", rec("last_ok_ms", 25000, "nginx -T"), floor, "时限为默认的 20s（尚无成功记录）"},
      {"another directory", rec("last_ok_ms", 25000, cmd, "/srv/conf.d"), floor, "时限为默认的 20s（尚无成功记录）"},
      {"unreadable", "<dir>", floor, ""},
      {"not JSON", "{\"command\"", floor, "时限为默认的 20s（<file> 不是 JSON 对象）"},
      {"negative", rec("last_ok_ms", -5), floor, "时限为默认的 20s（<file> 中的用时不可信）"},
      {"longer than any run", rec("last_ok_ms", 3600000), floor, "时限为默认的 20s（<file> 中的用时不可信）"},
      {"zero limit", rec("timed_out_ms", 0), floor, "时限为默认的 20s（<file> 中的用时不可信）"},
      {"text", rec("last_ok_ms", "25000"), floor, "时限为默认的 20s（<file> 中的用时不可信）"},
      {"fraction", rec("last_ok_ms", 2.5e4), floor, "时限为默认的 20s（<file> 中的用时不可信）"},
      {"command not text", nlohmann::json{{"command", 1}, {"conf_dir", dir}, {"last_ok_ms", 25000}}.dump(), floor,
       "时限为默认的 20s（尚无成功记录）"},
  };
  for (const Case& c : cases) {
    TempDir state;
    const CommandTimes t = commandTimes(state.path(), kActionTest, cmd, dir);
    ASSERT_EQ(t.file, state / "nginx-test-time.json");
    if (c.record == "<dir>") {
      std::filesystem::create_directory(t.file);
    } else if (!c.record.empty()) {
      std::ofstream(t.file) << c.record;
    }
    const TimeLimit l = t.limit(floor);
    EXPECT_EQ(l.limit, c.limit) << c.name;
    std::string basis = c.basis;
    if (auto at = basis.find("<file>"); at != std::string::npos) basis.replace(at, 6, t.file);
    if (c.record == "<dir>") {
      EXPECT_TRUE(l.basis.starts_with("时限为默认的 20s（")) << l.basis;
    } else {
      EXPECT_EQ(l.basis, basis) << c.name;
    }
    EXPECT_EQ(l.next, std::min(3 * l.limit, kLimitCeiling)) << c.name;
  }

  // The test, the reload and the dump parse the same configuration: the
  // reload's limit follows a slow test until it has a longer record of its own.
  {
    TempDir state;
    const CommandTimes test = commandTimes(state.path(), kActionTest, "nginx -t", dir);
    const CommandTimes reload = commandTimes(state.path(), kActionReload, "nginx -s reload", dir);
    test.succeeded(milliseconds(25000));
    const TimeLimit l = limitAmong({reload, test}, 0, floor);
    EXPECT_EQ(l.limit, milliseconds(75000));
    EXPECT_EQ(l.basis,
              "时限 75s 取默认 20s 与上次成功用时 25s 的 3 倍中的较大者（nginx -t 的记录：它与本命令解析同一份配置）");
    reload.succeeded(milliseconds(30000));
    EXPECT_EQ(limitAmong({reload, test}, 0, floor).basis, "时限 90s 取默认 20s 与上次成功用时 30s 的 3 倍中的较大者");
    EXPECT_EQ(limitAmong({test, reload}, 0, floor).limit, milliseconds(90000));
  }

  // Without a state directory nothing is learnt: the floor, and a retry waits no longer.
  const TimeLimit fixed = commandTimes("", kActionTest, cmd, dir).limit(floor);
  EXPECT_EQ(fixed.limit, floor);
  EXPECT_EQ(fixed.next, floor);
  EXPECT_EQ(fixed.basis, "时限固定为 20s（未设置 TARV_STATE_DIR，记不住 nginx 的用时）");
}

}  // namespace
