// Choosing a PHP-FPM socket for a site: the sockets found on the host, an
// explicit socket, or the configured default, checked against a requested
// PHP version. Used by site.create with a php_version and by the PHP verbs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pluginapi/error.h"
#include "settings/settings.h"

namespace tarv::site {

using pluginapi::Error;

// One detected socket.
struct FpmCandidate {
  std::string version;  // "X.Y", or empty when the name carries none
  std::string socket;
  bool operator==(const FpmCandidate&) const = default;
};

// The outcome of resolvePHPState.
struct PhpChoice {
  std::string version;
  std::string socket;
  bool verified = false;  // the socket is a Unix socket on this host now
  std::string source;     // "param", "config" or "detected"
};

// The directories scanned for sockets (TARV_SITE_PHP_SOCKET_DIRS or the defaults).
std::vector<std::string> phpSocketDirs(const settings::Environment& env);
// The detected sockets, in choice order (the first is what "auto" picks);
// a path the socket path rule refuses (settings.h) is not one.
std::vector<FpmCandidate> detectFPMCandidates(const settings::Environment& env);
std::string describeCandidates(const std::vector<FpmCandidate>& c);
std::string phpNoFPMMessage(const settings::Environment& env);
// The version named by a socket's file name, if any ("" for php-fpm.sock / www.sock).
std::optional<std::string> socketNameVersion(std::string_view name);
// <0, 0, >0 by the version order (comparable versions above the rest).
int comparePHPVersions(std::string_view a, std::string_view b);

std::expected<PhpChoice, Error> resolvePHPState(std::string_view version, std::string_view socket,
                                                const settings::PluginSettings& s, const settings::Environment& env);

}  // namespace tarv::site
