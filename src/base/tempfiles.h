// The plugin's temporary files: the names its atomic writes give them, and
// the sweep that removes the ones a killed process left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "pluginapi/error.h"

namespace tarv::base {

// A temporary file is named prefix + the hex of kTempRandomBytes random bytes
// (lower case) + ".tmp" and lies beside the file being written: the atomic
// write's prefix, and the password file's.
inline constexpr std::string_view kSiteTempPrefix = ".tarv-site-";
inline constexpr std::string_view kAuthTempPrefix = ".tarv-auth-";
inline constexpr std::size_t kTempRandomBytes = 8;

// The temporary name for a prefix and random bytes.
std::string tempFileName(std::string_view prefix, std::string_view randomBytes);
// Whether a name is exactly one that tempFileName gives with either prefix.
bool isOwnTempName(std::string_view name);

// The random part of a new temporary name: kTempRandomBytes bytes, of which
// the first kTempTagBytes are a tag. A change sets its tag for its whole run
// (its first bit clear), so that the temporary files it leaves when it is
// interrupted are known by it (hasTempTag). Outside a change the tag is the
// writing process's id with the first bit set, so that a sweep knows the
// temporary files of a process that has ended.
inline constexpr std::size_t kTempTagBytes = 4;
pluginapi::Result<std::string> tempRandomPart();
// Sets this thread's tag (kTempTagBytes bytes); "" clears it.
void setTempTag(std::string_view tag);
// Whether a name is an own temporary name whose random part begins with the tag.
bool hasTempTag(std::string_view name, std::string_view tag);

// How old a temporary file must be before a sweep takes it: far longer than
// any write of the plugin lasts, so a write in flight in another process is
// never touched.
inline constexpr std::chrono::seconds kStaleTempAge{600};

// Removes from dir the temporary files that writes killed before their
// rename left: only names for which isOwnTempName holds, only regular files
// (a symbolic link stays, and so does what it names), only those last
// modified more than minAge ago or whose tag names a process that has ended
// (its writer was killed outside a change). The checks are made on the directory's
// descriptor without following links; whatever fails a check, or cannot be
// looked at, stays. After a removal the directory is flushed to stable
// storage. Gives how many files were removed.
int sweepStaleTempFiles(const std::string& dir, std::chrono::seconds minAge = kStaleTempAge);

}  // namespace tarv::base
