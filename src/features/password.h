// site.setPassword and site.clearPassword: HTTP basic authentication for a
// whole site, with one user in the site's password file next to the vhost
// (its format and write are site/authfile.h).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "pluginapi/error.h"
#include "site/authfile.h"
#include "site/service.h"

namespace tarv::features {

using pluginapi::Error;

inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr std::size_t kMaxPasswordBytes = 128;

// site.setPassword's params, decoded and checked (the domain, the user
// name's form, the password's length and bytes); nothing is read or written.
struct SetPasswordParams {
  std::string domain;
  std::string user;
  std::string password;
};
std::expected<SetPasswordParams, Error> decodeSetPasswordParams(std::string_view params);

// The verbs: the result JSON or the Error that answers the request.
std::expected<std::string, Error> setPasswordHandler(site::SiteService& svc, std::string_view params);
std::expected<std::string, Error> clearPasswordHandler(site::SiteService& svc, std::string_view params);

}  // namespace tarv::features
