// The table of site verbs and how a verb's outcome becomes a response.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "pluginapi/error.h"
#include "pluginapi/frame.h"

namespace tarv::site {
struct SiteService;
}  // namespace tarv::site

namespace tarv::host {

// Whether the table holds the verb (matched exactly, case-sensitively).
bool isSiteVerb(std::string_view verb);
// All 26 verbs in table order.
const std::vector<std::string_view>& siteVerbs();

// Runs a site verb; the result's JSON text, or the Error that answers it.
// `method` is the method as received (for the not-found message).
std::expected<std::string, pluginapi::Error> handleSiteVerb(std::string_view verb, std::string_view method,
                                                            std::string_view params);

// Runs a site verb's handler on a service the caller opened (E_NOTFOUND for
// a verb not in the table).
std::expected<std::string, pluginapi::Error> runSiteVerb(site::SiteService& svc, std::string_view verb,
                                                         std::string_view params);

}  // namespace tarv::host
