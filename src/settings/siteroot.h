// Where a site's document root goes when the caller names none.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "settings/environment.h"

namespace tarv::settings {

// TARV_INSTALL_DIR when it is a clean absolute path without suspicious parts;
// empty otherwise (warned about once per process).
std::string installRootOf(const Environment& env);
// The default root of a domain and whether it lies under the install directory.
std::pair<std::string, bool> defaultSiteRoot(const Environment& env, std::string_view domain);
// The directory under which default roots are made.
std::string defaultSiteRootBase(const Environment& env);
// True when an install directory is known and the path is neither it nor inside it.
bool siteRootOutsideInstall(const Environment& env, std::string_view path);
// The same against an install root already found (installRootOf), for a
// caller that asks of many roots.
bool rootOutsideInstall(std::string_view install, std::string_view path);

}  // namespace tarv::settings
