// The copy of a site's document root for site.clone's copy_root: a tree
// copied from one directory inside the plugin's state directory into another.
//
// No link is ever followed on the way: every directory below the state
// directory is opened from its parent's handle without following a link,
// and every file is created the same way, so the copy never writes through
// a symbolic link and never creates anything outside the target root.
// Reading skips links below the source root, so nothing outside the source
// tree is read. A target that is the source root, lies inside it or contains
// it is refused before anything is copied.
//
// What is counted is what is copied: a file is copied up to the size the walk
// counted against the limits, and a file that changes while it is copied
// (its size or its modification time) stops the copy. Holes stay holes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "pluginapi/error.h"

namespace tarv::site {

using pluginapi::Error;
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
inline bool withinDir(std::string_view dir, std::string_view path) { return base::pathWithin(path, dir); }

// Another managed site's document root.
struct SiteRoot {
  std::string domain;
  std::string root;
};

// Why the target of a copy must not be written, before anything is: it is,
// contains or lies inside another site's root (as written or with its links
// resolved), or it is a directory that holds anything already. None when it
// may be.
std::optional<Error> copyTargetConflict(std::string_view target, const std::vector<SiteRoot>& others);

// Copies the tree of source into target. stateDir is TARV_STATE_DIR as the
// request read it (trimmed); both roots must lie inside it. With others, the
// target must not conflict with them either (copyTargetConflict), checked
// after the roots' own refusals and before anything is copied. Symbolic
// links, sockets, FIFOs and devices are skipped and not counted. Files copied
// before a failure stay in place.
std::expected<CopyCounts, Error> copySiteTree(std::string_view stateDir, std::string_view source,
                                              std::string_view target, const CopyLimits& limits = {},
                                              const std::vector<SiteRoot>* others = nullptr);

// Copies one regular file, both named relative to open directory handles and
// neither followed when it is a symbolic link: at most size bytes (the size
// the caller counted), refused when the source's size or modification time
// differs from counted, before or after the copy. A new target gets perm plus
// owner read and write; an existing one is truncated and keeps its mode.
struct CountedFile {
  off_t size = 0;
  struct timespec mtime {};
};
Status copyFile(int sourceDir, const std::string& sourceName, int targetDir, const std::string& targetName, mode_t perm,
                const CountedFile& counted);

}  // namespace tarv::site
