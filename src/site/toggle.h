// site.enable and site.disable: a managed site leaves nginx without being
// forgotten (its vhost moves to a disabled copy in the state directory) and
// comes back from that copy. Both keep the manifest entry, test and reload
// nginx, and undo the move when nginx refuses it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pluginapi/error.h"
#include "site/service.h"

namespace tarv::site {

// Moves the site to the wanted state (true = enabled): the answer of
// site.enable and site.disable.
std::expected<ordered_json, Error> toggle(SiteService& svc, std::string_view domain, bool enable);

std::expected<std::string, Error> enableHandler(SiteService& svc, std::string_view params);
std::expected<std::string, Error> disableHandler(SiteService& svc, std::string_view params);

}  // namespace tarv::site
