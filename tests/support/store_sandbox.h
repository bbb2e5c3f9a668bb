// The store fixture of the vhost and site unit tests: conf.d/, state/ and
// bin/ under a fresh temporary directory, and the environment a request
// would read with TARV_STATE_DIR pointing at state/ and nothing else set.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "nginx/runner.h"
#include "settings/environment.h"
#include "settings/settings.h"
#include "support/env_guard.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "vhost/store.h"

namespace tarv::testsupport {

// The store a request of this environment opens with the given settings:
// the runner of those settings (none when it cannot be built) for the
// migration, then the store.
inline tarv::vhost::VHostStore openStore(const tarv::settings::Environment& env,
                                         const std::optional<tarv::settings::PluginSettings>& loaded) {
  std::optional<tarv::nginx::NginxRunner> runner;
  if (loaded) {
    if (auto b = tarv::nginx::buildRunner(env, *loaded)) runner = std::move(b->runner);
  }
  return tarv::vhost::openVHostStore(env, loaded, runner ? &*runner : nullptr);
}
// The same with the settings loaded from the environment (none when they cannot be).
inline tarv::vhost::VHostStore openStore(const tarv::settings::Environment& env) {
  auto loaded = tarv::settings::loadPluginSettings(env);
  return openStore(env, loaded ? std::optional(loaded->settings) : std::nullopt);
}

class StoreSandbox : public ::testing::Test {
 protected:
  explicit StoreSandbox(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    dir_ = makeTempDir(prefix_);
    ASSERT_FALSE(dir_.empty());
    conf_ = dir_ + "/conf.d";
    state_ = dir_ + "/state";
    bin_ = dir_ + "/bin";
    for (const auto& d : {conf_, state_, bin_}) std::filesystem::create_directories(d);
    env_ = {};
    env_.stateDir = state_;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // What the store and the service are built from.
  tarv::settings::Environment env_;
  // This process's own variables (PATH, where the process runner looks
  // programs up), put back when the test ends.
  EnvGuard processEnv_;
  std::string dir_, conf_, state_, bin_;

 private:
  std::string prefix_;
};

}  // namespace tarv::testsupport
