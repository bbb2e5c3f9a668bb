// A site's password file: where it lies, its format (htpasswd-style
// "user:hash" lines, the hash the APR1 variant of MD5-crypt) and how it is
// written. The password verbs and the clone both write it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pluginapi/error.h"
#include "vhost/store.h"

namespace tarv::site {

struct SiteService;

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
// The first entry of a password file's content: lines trimmed, empty and "#"
// lines skipped, the first line with a ":" after at least one character.
std::optional<AuthEntry> readAuthEntry(std::string_view content);
// Whether the entry holds this user and, hashed with its own salt, this
// password (only an APR1 hash can).
bool authEntryHolds(const std::optional<AuthEntry>& e, std::string_view user, std::string_view password);

// The password file of a domain: "tarv-site-<domain>.htpasswd" beside its vhost.
std::string authFilePath(const vhost::VHostStore& store, std::string_view domain);
// Replaces the file atomically through ".tarv-auth-<random>.tmp" in its
// directory, flushed before and its directory after the rename; the
// temporary file is removed on every failure.
pluginapi::Status writeAuthFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// A password file's path as nginx opens it. In docker mode nginx reads the
// host's conf.d directory (the store's) as docker_conf_dir inside the
// container, so a file in it is named by that path; otherwise, and for a
// file elsewhere, the path stays as it is.
std::string authPathForNginx(const SiteService& svc, const std::string& hostPath);
// The reverse: where on the host the file lies that a vhost names.
std::string authPathOnHost(const SiteService& svc, const std::string& named);

// A password file removed with its site, and what puts it back.
struct RemovedAuthFile {
  std::string path;
  std::optional<std::string> previous;  // its bytes, when there was a file
  mode_t mode = 0644;
  std::string backupPath;  // empty when there was no file

  // Writes the bytes back with their mode (nothing when there was no file).
  pluginapi::Status restore() const;
};
// Removes the domain's password file after writing a backup of it into the
// store's backup directory (named like the vhost's, after the password
// file). A file that cannot be read or backed up is left in place:
// "E_INTERNAL" naming why.
std::expected<RemovedAuthFile, pluginapi::Error> removeAuthFileWithBackup(const vhost::VHostStore& store,
                                                                          std::string_view domain);

}  // namespace tarv::site
