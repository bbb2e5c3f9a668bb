// The store fixture of the vhost and site unit tests: conf.d/, state/ and bin/ under a fresh
// temporary directory, with the variables that steer settings, the channel
// and default roots cleared and TARV_STATE_DIR pointing at state/.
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

// The store a request of this process's environment opens with the given
// settings: the runner of those settings (none when it cannot be built) for
// the migration, then the store.
inline tarv::vhost::VHostStore openStore(const std::optional<tarv::settings::PluginSettings>& loaded) {
  const tarv::settings::Environment env = tarv::settings::readEnvironment();
  std::optional<tarv::nginx::NginxRunner> runner;
  if (loaded) {
    if (auto b = tarv::nginx::buildRunner(env, *loaded)) runner = std::move(b->runner);
  }
  return tarv::vhost::openVHostStore(env, loaded, runner ? &*runner : nullptr);
}
// The same with the settings loaded from the environment (none when they cannot be).
inline tarv::vhost::VHostStore openStore() {
  auto loaded = tarv::settings::loadPluginSettings(tarv::settings::readEnvironment());
  return openStore(loaded ? std::optional(loaded->settings) : std::nullopt);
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
    for (const char* v :
         {"TARV_KERNEL_SOCK", "TARV_PLUGIN_ID", "TARV_PLUGIN_TOKEN", "TARV_NGINX_MODE", "TARV_HOST_CONF_DIR",
          "TARV_SITE_CONF_DIR", "TARV_INSTALL_DIR", "TARV_PLUGIN_DATA", "TARV_DOCKER_CONTAINER"})
      env_.unset(v);
    env_.set("TARV_STATE_DIR", state_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  EnvGuard env_;
  std::string dir_, conf_, state_, bin_;

 private:
  std::string prefix_;
};

}  // namespace tarv::testsupport
