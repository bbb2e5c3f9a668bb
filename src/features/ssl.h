// site.bindSSL and site.unbindSSL: a site's certificate and key, whether plain
// HTTP is redirected to HTTPS, and its TLS listen port.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nginx/command.h"
#include "pluginapi/error.h"
#include "site/service.h"
#include "vhost/model.h"

namespace tarv::features {

using pluginapi::Error;

inline constexpr int kDefaultTlsPort = 443;

// The check of one certificate or key path; `field` names it in the messages.
// Only the path and the file's status are looked at, never its contents.
std::optional<Error> checkCertFile(std::string_view field, std::string_view path);

// The TLS port the binding will have: the current binding's port (443 when
// none, or when it is outside 1..65535), replaced by `requested` when given.
// Refuses a requested port outside 1..65535 and a port equal to httpPort.
std::expected<int, Error> resolveTlsPort(const std::optional<vhost::SslState>& current,
                                         std::optional<std::int64_t> requested, int httpPort);

// The failure hint of site.bindSSL: "E_NEED_ROOT" with the privileged-port
// message when the edited model binds TLS below 1024 and the failure is a
// privilege failure; none otherwise.
std::optional<Error> withTLSPermissionHint(const nginx::CommandOutcome& outcome, const vhost::SiteState& edited);

// The verbs: decode, check, edit; the result JSON.
std::expected<std::string, Error> bindSSLHandler(site::SiteService& svc, std::string_view params);
std::expected<std::string, Error> unbindSSLHandler(site::SiteService& svc, std::string_view params);

}  // namespace tarv::features
