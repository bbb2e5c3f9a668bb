// The manifest: the file in the state directory that names the sites the
// plugin manages (domain -> vhost path), its encoding and its reading back.
// The store (store.h) reads and writes it under its lock.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "pluginapi/error.h"

namespace tarv::vhost {

using pluginapi::Error;

inline constexpr std::string_view kManifestName = "tarv-site-manifest.json";

// Which sites the plugin manages (domain -> vhost path).
struct SiteManifest {
  int version = 1;
  std::map<std::string, std::string> sites;  // ascending byte order

  // Compact JSON, "version" first, then "sites" with sorted keys.
  std::string encode() const;
};
// The manifest file's content read back: "E_INTERNAL" "站点清单损坏: ..." for
// text that is not a manifest, "不支持的站点清单版本" for any version but 1.
std::expected<SiteManifest, Error> decodeManifest(std::string_view text);

}  // namespace tarv::vhost
