// site.setIndex: the list of index files nginx tries for a directory request.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pluginapi/error.h"
#include "site/service.h"

namespace tarv::features {

using pluginapi::Error;

inline constexpr std::size_t kMaxIndexFiles = 16;

// The list to store: the default list for an empty one; trimmed entries,
// first appearances kept in order.
std::expected<std::vector<std::string>, Error> normalizeIndexFiles(const std::vector<std::string>& files);

// The verb: decode {domain, files}, check, normalise, edit; the result JSON.
std::expected<std::string, Error> setIndexHandler(site::SiteService& svc, std::string_view params);

}  // namespace tarv::features
