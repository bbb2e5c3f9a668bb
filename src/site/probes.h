// What the read-only verbs find out about the machine beyond the vhosts:
// whether a site's document root exists (on the host, or inside the runner's
// container) and which package-manager command installs nginx here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/runner.h"

namespace tarv::site {

// The reason given when a vhost names no root.
inline constexpr std::string_view kNoRootReason = "vhost 中未解析到 root 指令，无法判断站点目录";

// Whether a site's document root exists: "present", "absent" or "unknown"
// (with the reason).
struct SiteDirState {
  std::string state;
  std::string reason;
  bool operator==(const SiteDirState&) const = default;
};
inline constexpr std::chrono::milliseconds kDockerProbeTimeout{20000};

// On the host, or inside the runner's container in docker mode.
SiteDirState probeSiteDir(const nginx::NginxRunner& runner, std::string_view root);
SiteDirState hostSiteDirState(const std::string& path);
// "docker exec <container> test -d <path>", bounded by the time limit.
SiteDirState dockerSiteDirState(const std::string& container, const std::string& path,
                                std::chrono::milliseconds timeout = kDockerProbeTimeout);

// A package-manager command that installs nginx on this machine, or "".
std::string nginxInstallCommand();
// The same from another os-release file (tests).
std::string nginxInstallCommand(const std::string& osReleasePath);
std::string installCommandForOSRelease(std::string_view text);
// ID, then the words of ID_LIKE, each once, in file order.
std::vector<std::string> osReleaseIDs(std::string_view text);
std::string unquoteOSReleaseValue(std::string_view value);

}  // namespace tarv::site
