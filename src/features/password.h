// site.setPassword and site.clearPassword: HTTP basic authentication for a
// whole site, with one user in an htpasswd-style file next to the vhost,
// hashed with the APR1 variant of MD5-crypt.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pluginapi/error.h"
#include "site/authfile.h"
#include "site/service.h"
#include "vhost/store.h"

namespace tarv::features {

using pluginapi::Error;

inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr std::size_t kMaxPasswordBytes = 128;
// The salt used when the random source fails, and for an empty salt.
inline constexpr std::string_view kFallbackSalt = "jutmipow";

// One line of a password file.
struct AuthEntry {
  std::string user;
  std::string hash;
  bool operator==(const AuthEntry&) const = default;
};

// "$apr1$<salt>$<22 characters>". The salt may also be a stored hash: a
// leading "$apr1$" is removed, the value is cut at its next "$" and only its
// first 8 bytes count; an empty salt becomes kFallbackSalt. Empty when
// libcrypto cannot be loaded (base/cryptoapi.h; setPassword checks first).
std::string apr1Crypt(std::string_view password, std::string_view salt);
// 8 characters of the crypt alphabet from the kernel's random source
// (kFallbackSalt when that fails).
std::string randomSalt();
// The password file's place and its atomic write (site/authfile.h).
using site::authFilePath;
using site::writeAuthFile;
// The first entry of a password file's content: lines trimmed, empty and "#"
// lines skipped, the first line with a ":" after at least one character.
std::optional<AuthEntry> readAuthEntry(std::string_view content);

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
