// site.setRewrite and site.getRewrite: the ready-made rewrite template that
// serves a site's root location.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pluginapi/error.h"
#include "site/service.h"

namespace tarv::features {

using pluginapi::Error;

// The template name to store: trimmed and lower-cased, one of the known
// names ("none" included).
std::expected<std::string, Error> normalizeTemplate(std::string_view raw);
// Whether the template's application runs on PHP-FPM.
bool templateNeedsPHP(std::string_view name);

// The verbs: decode, check, edit or read; the result JSON.
std::expected<std::string, Error> setRewriteHandler(site::SiteService& svc, std::string_view params);
std::expected<std::string, Error> getRewriteHandler(site::SiteService& svc, std::string_view params);

}  // namespace tarv::features
