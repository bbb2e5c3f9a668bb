/*
 * Gives temporary files names that tell who wrote them, and removes leftover ones from a
 * directory. The random part begins with a tag: the one set for the current thread, or else one
 * built from the process id. The sweep decodes that tag to find files whose process is gone, and
 * otherwise goes by age. Decoding relies on the exact shape of a name, so isOwnTempName has to
 * hold first.
 */
#include "base/tempfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>

#include "base/filestep.h"
#include "base/random.h"

namespace tarv::base {

namespace {

constexpr std::string_view kTempSuffix = ".tmp";

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// prefix, then exactly the hex of the random bytes, then the suffix.
bool hasTempShape(std::string_view name, std::string_view prefix) {
  constexpr std::size_t kHexDigits = 2 * kTempRandomBytes;
  // With the exact length settled first, the prefix, digits and suffix cannot overlap: 11 + 16 + 4
  // = 31 characters for ".tarv-site-".
  if (name.size() != prefix.size() + kHexDigits + kTempSuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kTempSuffix)) return false;
  for (char c : name.substr(prefix.size(), kHexDigits))
    if (!isLowerHex(c)) return false;
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::string tempFileName(std::string_view prefix, std::string_view randomBytes) {
  return std::string(prefix) + hexEncode(randomBytes) + std::string(kTempSuffix);
}

bool isOwnTempName(std::string_view name) {
  return hasTempShape(name, kSiteTempPrefix) || hasTempShape(name, kAuthTempPrefix);
}

namespace {

thread_local std::string threadTag;

// The first bit of a process's tag; a change's tag has it clear.
constexpr std::uint32_t kProcessTagBit = 0x80000000U;
// No process id is larger (the kernel's own limit on 64-bit systems).
constexpr std::uint32_t kLargestPid = 4194304;

std::string processTag() {
  // Process 1234 (0x4D2) gives 0x800004D2, most significant byte first, so its names carry
  // "800004d2" after the prefix.
  const auto v = static_cast<std::uint32_t>(::getpid()) | kProcessTagBit;
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Whether an own temporary name carries the tag of a process that has ended.
bool writerEnded(std::string_view name) {
  const std::size_t at = name.starts_with(kSiteTempPrefix) ? kSiteTempPrefix.size() : kAuthTempPrefix.size();
  std::uint32_t v = 0;
  for (char c : name.substr(at, 2 * kTempTagBytes))
    v = v << 4 | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  if ((v & kProcessTagBit) == 0) return false;
  const std::uint32_t pid = v & ~kProcessTagBit;
  // Process id 0 would make kill address the caller's own process group instead of one process.
  if (pid == 0 || pid > kLargestPid) return false;
  // Signal 0 sends nothing and only probes. Just ESRCH proves the process gone; EPERM means that
  // it exists under another user.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

pluginapi::Result<std::string> tempRandomPart() {
  auto r = randomBytes(kTempRandomBytes);
  // The tag overwrites the first 4 of the 8 bytes, so 4 random ones remain to keep one writer's
  // names apart.
  if (r) r->replace(0, kTempTagBytes, threadTag.size() == kTempTagBytes ? threadTag : processTag());
  return r;
}

void setTempTag(std::string_view tag) { threadTag = tag.size() == kTempTagBytes ? std::string(tag) : std::string(); }

bool hasTempTag(std::string_view name, std::string_view tag) {
  if (!isOwnTempName(name) || tag.size() != kTempTagBytes) return false;
  const std::string hex = hexEncode(tag);
  const std::size_t at = name.starts_with(kSiteTempPrefix) ? kSiteTempPrefix.size() : kAuthTempPrefix.size();
  return name.substr(at, hex.size()) == hex;
}

int sweepStaleTempFiles(const std::string& dir, std::chrono::seconds minAge) {
  const std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return 0;
  // The descriptor belongs to the DIR, which closes it.
  const int fd = ::dirfd(d.get());
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (!isOwnTempName(name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file exactly minAge old, or dated in the future, counts as young and goes only if its
    // writer has ended. A tag with its first bit clear names no process, so such a file has to
    // wait out the age.
    if (now.tv_sec - st.st_mtim.tv_sec <= minAge.count() && !writerEnded(name)) continue;
    fileStep();
    if (::unlinkat(fd, e->d_name, 0) == 0) ++removed;
  }
  // As after every removal of the plugin, the directory goes to stable storage.
  if (removed > 0) {
    fileStep();
    (void)::fsync(fd);
  }
  return removed;
}

}  // namespace tarv::base
