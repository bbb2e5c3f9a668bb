// The sandbox of the site and feature unit tests: conf.d, a state dir and
// site roots, with a generated fake nginx whose test and reload behaviours
// each test chooses, and its call log.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "settings/environment.h"
#include "site/service.h"
#include "support/fake_command.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tarv::testsupport {

// Every file under a directory with its content and permission bits; backups
// and the lock file are left out unless asked for, the learnt nginx
// durations always.
inline std::map<std::string, std::string> tree(const std::string& dir, bool all = false) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (!all && (name.find(".bak.") != std::string::npos || name.ends_with(".lock"))) continue;
    // What the runner learns of nginx's durations is not the store's state.
    if (name.starts_with("nginx-") && name.ends_with("-time.json")) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[e.path().string()] = std::to_string(st.st_mode & 0777) + ":" + readText(e.path().string());
  }
  return out;
}

inline std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// Unix sockets bound (not listening) at paths, closed when it goes away.
struct Sockets {
  std::vector<int> fds;
  void listen(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << path;
    fds.push_back(fd);
  }
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

struct SiteSandbox {
  TempDir tmp;
  std::string conf = tmp / "conf";
  std::string state = tmp / "state";
  std::string log = tmp / "nginx.log";
  std::string nginx = tmp / "bin/nginx";
  // What service() builds the service from: conf.d and the state directory
  // of the sandbox, host mode with the fake nginx, nothing else set.
  tarv::settings::Environment env;

  SiteSandbox() {
    env.phpSocketDirs = tmp / "php";
    std::filesystem::create_directories(conf);
    env.hostConfDir = conf;
    env.stateDir = state;
    env.nginxMode = "host";
    env.nginxTestCmd = nginx;
    env.nginxReloadCmd = nginx;
    fakeNginx("exit 0", "exit 0");
  }

  // The fake nginx: logs its arguments, then runs the body for -t or -s reload.
  void fakeNginx(const std::string& testBody, const std::string& reloadBody) {
    writeScript(nginx, "echo \"$*\" >> '" + log + "'\ncase \"$1\" in\n  -t) " + testBody + " ;;\n  -s) " + reloadBody +
                           " ;;\nesac\nexit 0");
  }
  std::string calls() const { return readText(log); }
  void clearCalls() const { std::filesystem::remove(log); }

  tarv::site::SiteService service() const {
    auto s = tarv::site::openSiteService(env);
    if (!s) ADD_FAILURE() << s.error().message;
    return std::move(*s);
  }
  // The vhosts, disabled copies and the manifest (all = with backups and lock).
  std::map<std::string, std::string> files(bool all = false) const {
    auto a = tree(conf, all);
    auto b = tree(state, all);
    a.insert(b.begin(), b.end());
    return a;
  }
  std::string vhost(const std::string& domain) const { return conf + "/tarv-site-" + domain + ".conf"; }
};

}  // namespace tarv::testsupport
