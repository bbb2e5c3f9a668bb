// site.clone: a new managed site whose vhost is a copy of an existing site's
// model under a new domain and, optionally, a new document root; with
// copy_root also a copy of the source root's tree, inside the plugin's state
// directory only.
//
// The copy never writes through a symbolic link and never creates anything
// outside the target root: every directory below the state directory is
// opened from its parent's handle without following links, and every file is
// created the same way. Reading skips links below the source root, so nothing
// outside the source tree is read. A target that is the source root, lies
// inside it or contains it is refused before anything is copied.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pluginapi/error.h"
#include "site/service.h"

namespace tarv::site {

using pluginapi::Status;

// Bounds of one root copy, both inclusive.
inline constexpr std::int64_t kCloneMaxFiles = 100000;
inline constexpr std::int64_t kCloneMaxBytes = 2147483648;  // 2 GiB

struct CopyLimits {
  std::int64_t files = kCloneMaxFiles;
  std::int64_t bytes = kCloneMaxBytes;
};

struct CopyCounts {
  std::int64_t files = 0;  // regular files copied
  std::int64_t bytes = 0;  // their sizes
};

// Both paths cleaned lexically: true when they are equal or path lies below dir.
bool withinDir(std::string_view dir, std::string_view path);

// Copies the tree of source into target. stateDir is TARV_STATE_DIR as the
// request read it (trimmed); both roots must lie inside it. Symbolic links,
// sockets, FIFOs and devices are skipped and not counted. Files copied before
// a failure stay in place.
std::expected<CopyCounts, Error> copySiteTree(std::string_view stateDir, std::string_view source,
                                              std::string_view target, const CopyLimits& limits = {});

// Copies one regular file, both named relative to open directory handles and
// neither followed when it is a symbolic link. A new target gets perm plus
// owner read and write; an existing one is truncated and keeps its mode.
Status copyFile(int sourceDir, const std::string& sourceName, int targetDir, const std::string& targetName,
                mode_t perm);

// The clone itself (the steps in order; the first failure answers).
std::expected<ordered_json, Error> clone(SiteService& svc, std::string_view sourceDomain, std::string_view newDomain,
                                         std::string_view root, bool copyRoot);

// {source_domain, new_domain, root, copy_root} decoded, as given (clone checks them).
struct CloneParams {
  std::string source;
  std::string target;
  std::string root;
  bool copyRoot = false;
};
std::expected<CloneParams, Error> decodeCloneParams(std::string_view params);

// The verb: decodes {source_domain, new_domain, root, copy_root} and clones.
std::expected<std::string, Error> cloneHandler(SiteService& svc, std::string_view params);

}  // namespace tarv::site
