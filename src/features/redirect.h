// site.setRedirect and site.unsetRedirect: an ordered list of exact-path
// redirects (301 or 302) of a site.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "pluginapi/error.h"
#include "site/service.h"

namespace tarv::features {

using pluginapi::Error;

// The most redirects a site is given by site.setRedirect.
inline constexpr std::size_t kMaxRedirects = 32;

// The trimmed path that is redirected, or why it is refused.
std::expected<std::string, Error> validateFromPath(std::string_view raw);
// The trimmed target, or why it is refused.
std::expected<std::string, Error> validateToURL(std::string_view raw);

// The verbs: decode, check, edit; the result JSON.
std::expected<std::string, Error> setRedirectHandler(site::SiteService& svc, std::string_view params);
std::expected<std::string, Error> unsetRedirectHandler(site::SiteService& svc, std::string_view params);

}  // namespace tarv::features
