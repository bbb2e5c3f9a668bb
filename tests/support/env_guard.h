// Changes to this process's environment that are undone when a test ends:
// for the variables the process itself reads (PATH, where programs are looked
// up) and for the test of settings::readEnvironment. Everything else the
// plugin reads from TARV_* a test hands over as a settings::Environment value.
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
