// site.setProxy and site.unsetProxy: a site in front of one plain-HTTP
// upstream, optionally with the WebSocket upgrade headers.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pluginapi/error.h"
#include "site/service.h"

namespace tarv::features {

using pluginapi::Error;

// The accepted upstream: the value with blanks around it removed, when it is
// "http://" + host + ":" + port (1..65535) and nothing else.
std::expected<std::string, Error> parseUpstream(std::string_view raw);

// The verbs: decode, check, edit; the result JSON.
std::expected<std::string, Error> setProxyHandler(site::SiteService& svc, std::string_view params);
std::expected<std::string, Error> unsetProxyHandler(site::SiteService& svc, std::string_view params);

}  // namespace tarv::features
