// site.rewrite.set, site.rewrite.get and site.rewrite.remove: a site's
// hand-written rewrite rules, validated (vhost/customrules.h), stored in the
// vhost and proven loaded by nginx's configuration dump.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nginx/runner.h"
#include "pluginapi/error.h"
#include "site/service.h"

namespace tarv::features {

using pluginapi::Error;

// The check after a passing configuration test: the dump (nginx -T) must
// show the hand-written block's marker and the site's server name. A dump
// that did not run, failed or printed nothing passes: only an output the
// check got is judged.
std::optional<Error> verifyCustomRewriteLoaded(const nginx::NginxRunner& runner, std::string_view domain);

// The verbs: decode, check, edit or read; the result JSON.
std::expected<std::string, Error> customRewriteSetHandler(site::SiteService& svc, std::string_view params);
std::expected<std::string, Error> customRewriteGetHandler(site::SiteService& svc, std::string_view params);
std::expected<std::string, Error> customRewriteRemoveHandler(site::SiteService& svc, std::string_view params);

}  // namespace tarv::features
