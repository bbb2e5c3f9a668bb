// site.setPHP, site.unsetPHP, site.getPHP: hooking a site up to a PHP-FPM
// socket, unhooking it, and showing the hookup beside the sockets found on
// this host. The choice of a socket itself lives in site/php.h, shared with
// site.create and the rewrite templates.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pluginapi/error.h"
#include "site/php.h"
#include "site/service.h"

namespace tarv::features {

using pluginapi::Error;

// Candidates as the "available" list: {"version"?, "socket"} each.
nlohmann::ordered_json candidatesJSON(const std::vector<site::FpmCandidate>& c);

std::expected<std::string, Error> setPHPHandler(site::SiteService& svc, std::string_view params);
std::expected<std::string, Error> unsetPHPHandler(site::SiteService& svc, std::string_view params);
std::expected<std::string, Error> getPHPHandler(site::SiteService& svc, std::string_view params);

// The hint of a hookup whose socket this host cannot see.
extern const std::string_view kPHPUnverifiedHint;

}  // namespace tarv::features
