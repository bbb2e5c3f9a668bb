// The read-only verbs: site.list (every managed site with one shared test
// and one shared dump, and whether nginx really loads each enabled site),
// site.get (one site's model for display) and site.status (one site's files,
// document root, PHP hookup, test and load state). None of them writes or
// takes the edit lock.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pluginapi/error.h"
#include "site/service.h"

namespace tarv::site {

// site.list: the answer's JSON text, sites sorted by domain.
std::expected<std::string, Error> list(SiteService& svc);
// site.get of a validated domain: the site's model for display.
std::expected<ordered_json, Error> get(SiteService& svc, std::string_view domain);
// site.status of a validated domain: its files, root, PHP, test and load.
std::expected<ordered_json, Error> status(SiteService& svc, std::string_view domain);

// The verb handlers: raw params in, the result's JSON text or the Error out.
std::expected<std::string, Error> listHandler(SiteService& svc, std::string_view params);
std::expected<std::string, Error> getHandler(SiteService& svc, std::string_view params);
std::expected<std::string, Error> statusHandler(SiteService& svc, std::string_view params);

}  // namespace tarv::site
