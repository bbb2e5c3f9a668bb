// File helpers: whole-file reads and the atomic replace every write of the
// plugin goes through.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pluginapi/error.h"

namespace tarv::base {

using pluginapi::Result;
using pluginapi::Status;

// Reads a whole file. A missing file is a Fault with notExist().
Result<std::string> readFile(const std::string& path);
// stat(2) following symbolic links; nullopt (and the fault) when it fails.
struct FileInfo {
  mode_t mode = 0;
  uid_t uid = 0;
  off_t size = 0;
  bool isDir() const;
  bool isRegular() const;
};
Result<FileInfo> statPath(const std::string& path);
Result<FileInfo> lstatPath(const std::string& path);
bool exists(const std::string& path);

// Writes content to a temporary ".tarv-site-<random>.tmp" in the path's
// directory with permission 0600, flushes it and renames it over the path.
Status atomicWrite(const std::string& path, std::string_view content);
// Writes all of text to an open descriptor (short writes and EINTR
// retried, each write a file step); a fault names path.
Status writeFully(int fd, std::string_view text, const std::string& path);
// Flushes a directory to stable storage.
Status syncDir(const std::string& dir);
// mkdir -p with the given permission for created directories.
Status mkdirAll(const std::string& dir, mode_t mode);
// Removes a file; a missing file counts as success.
Status removeFile(const std::string& path);
// The names in an open directory (without . and ..), from its start, in
// byte order; path names it in a fault. The descriptor stays open.
Result<std::vector<std::string>> dirNames(int dirFd, const std::string& path);
// The real path of p: its longest existing leading part with every link
// resolved, the rest appended as written (cleaned lexically).
std::string resolvedPath(const std::string& p);

}  // namespace tarv::base
