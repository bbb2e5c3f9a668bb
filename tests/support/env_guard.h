// Changes to this process's environment that are undone when a test ends.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarv::testsupport {

// Sets and unsets variables; the old values come back when it goes.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // Every variable that steers runner selection and the channel, cleared.
  void clearNginxEnv() {
    for (const char* v :
         {"TARV_NGINX_TEST_CMD", "TARV_NGINX_RELOAD_CMD", "TARV_NGINX_DUMP_CMD", "TARV_KERNEL_SOCK", "TARV_PLUGIN_ID",
          "TARV_PLUGIN_TOKEN", "TARV_STATE_DIR", "TARV_NGINX_MODE", "TARV_DOCKER_CONTAINER", "TARV_DOCKER_CONF_DIR",
          "TARV_HOST_CONF_DIR", "TARV_SITE_CONF_DIR", "TARV_SITE_PHP_FPM_SOCKET"})
      unset(v);
  }
  // PATH = the given directory, then the system's basic tools (no nginx, no docker).
  void pathOnly(const std::string& dir) { set("PATH", dir + ":/usr/bin:/bin"); }

 private:
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarv::testsupport
