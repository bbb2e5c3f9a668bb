// Private mounts of a test process: tmpfs over sandbox directories, full or
// read-only, seen by the plugins the test starts and by nobody else.
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "harness.h"

namespace tarv::e2e {

using pluginapi::fail;

// The checks run once and their outcome is kept for the process; an empty string means mounting
// works. unshare acts on the calling thread, and children started from it inherit the new
// namespace.
std::string privateMountsUnavailableReason() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      reason = "needs root to mount file systems in a private mount namespace";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      reason = std::string("cannot make a private mount namespace here: ") + std::strerror(errno);
      return;
    }
    // Nothing mounted here reaches the namespace the test was started in.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      reason = std::string("cannot make the mounts private: ") + std::strerror(errno);
  });
  return reason;
}

namespace {

// The mode is padded to four octal digits: sizeKB 64 and mode 0700 give "size=64k,mode=0700".
std::string tmpfsOptions(int sizeKB, mode_t mode) { return fmt::format("size={}k,mode={:04o}", sizeKB, mode); }

}  // namespace

Result<std::unique_ptr<TmpfsMount>> TmpfsMount::mount(const std::string& dir, int sizeKB, mode_t mode) {
  if (auto why = privateMountsUnavailableReason(); !why.empty()) return fail(why);
  std::unique_ptr<TmpfsMount> m(new TmpfsMount());
  m->dir_ = dir;
  m->sizeKB_ = sizeKB;
  m->mode_ = mode;
  const std::string opts = tmpfsOptions(sizeKB, mode);
  if (::mount("tarv-e2e", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0)
    return fail(Fault::os(errno, "mount tmpfs on " + dir));
  return m;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH takes the mount out of the tree at once even if a process still has files open on
  // it, where a plain unmount would fail as busy.
  if (!dir_.empty() && ::umount2(dir_.c_str(), MNT_DETACH) != 0)
    std::fprintf(stderr, "umount %s: %s\n", dir_.c_str(), std::strerror(errno));
}

Status TmpfsMount::setReadOnly(bool readOnly) {
  // The remount repeats the size and mode of the first mount, so only the read-only flag changes
  // and the files stay in place.
  const std::string opts = tmpfsOptions(sizeKB_, mode_);
  unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
  if (::mount("tarv-e2e", dir_.c_str(), "tmpfs", flags, opts.c_str()) != 0)
    return fail(Fault::os(errno, "remount " + dir_));
  return {};
}

bool TmpfsMount::fill() { return fillUp(::getpid(), dir_); }

// Deletes the file that fillUp leaves, so the two names must stay equal. A filler that is already
// gone is ignored.
void TmpfsMount::unfill() { ::unlink((dir_ + "/filler").c_str()); }

}  // namespace tarv::e2e
