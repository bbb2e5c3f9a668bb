// A site's password file: where it lies and how it is written. The password
// verbs and the clone both write it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pluginapi/error.h"
#include "vhost/store.h"

namespace tarv::site {

// The password file of a domain: "tarv-site-<domain>.htpasswd" beside its vhost.
std::string authFilePath(const vhost::VHostStore& store, std::string_view domain);
// Replaces the file atomically through ".tarv-auth-<random>.tmp" in its
// directory; the temporary file is removed on every failure.
pluginapi::Status writeAuthFile(const std::string& path, std::string_view content, mode_t mode = 0644);

}  // namespace tarv::site
