// The read-only verbs: site.list (every managed site with one shared test
// and one shared dump, and whether nginx really loads each enabled site),
// site.get (one site's model for display) and site.status (one site's files,
// document root, PHP hookup, test and load state). None of them writes or
// takes the edit lock.
#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "nginx/runner.h"
#include "pluginapi/error.h"
#include "site/service.h"

namespace tarv::site {

// site.list: the siteListResult, sites sorted by domain.
std::expected<ordered_json, Error> list(SiteService& svc);
// site.get of a validated domain: the siteGetResult.
std::expected<ordered_json, Error> get(SiteService& svc, std::string_view domain);
// site.status of a validated domain: the siteStatusResult.
std::expected<ordered_json, Error> status(SiteService& svc, std::string_view domain);

// The verb handlers: raw params in, the result's JSON text or the Error out.
std::expected<std::string, Error> listHandler(SiteService& svc, std::string_view params);
std::expected<std::string, Error> getHandler(SiteService& svc, std::string_view params);
std::expected<std::string, Error> statusHandler(SiteService& svc, std::string_view params);

// Every name the server_name lines of an nginx dump give, by the rule of
// configHasServerName: the whole list is checked in one pass over the dump.
// The views point into the dump.
std::unordered_set<std::string_view> loadedServerNames(std::string_view dump);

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
