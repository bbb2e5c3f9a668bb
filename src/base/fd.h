// Owning descriptors: a UniqueFd closes its descriptor when it goes out of
// scope, and a FileLock releases its advisory lock the same way.
#pragma once

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pluginapi/error.h"

namespace tarv::base {

// An open file descriptor (or -1), closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (errors ignored) and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the close's failure ("close <what>").
  pluginapi::Status close(const std::string& what) {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0) return pluginapi::fail(pluginapi::Fault::os(errno, "close " + what));
    return {};
  }

 private:
  int fd_ = -1;
};

// The exclusive, blocking advisory whole-file lock (interrupted waits
// retried) and its release.
inline pluginapi::Status lockExclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return {};
    if (errno != EINTR) return pluginapi::fail(pluginapi::Fault::os(errno, "flock"));
  }
}
// The shared one: waits while another holds the exclusive lock.
inline pluginapi::Status lockShared(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_SH) == 0) return {};
    if (errno != EINTR) return pluginapi::fail(pluginapi::Fault::os(errno, "flock"));
  }
}
inline pluginapi::Status unlockFile(int fd) {
  if (::flock(fd, LOCK_UN) != 0) return pluginapi::fail(pluginapi::Fault::os(errno, "flock"));
  return {};
}

// An advisory whole-file lock held on a descriptor, released when it goes
// out of scope (the descriptor stays open).
class FileLock {
 public:
  // Takes the lock, waiting for it (interrupted waits retried).
  static pluginapi::Result<FileLock> lockExclusive(int fd) {
    if (auto r = base::lockExclusive(fd); !r) return std::unexpected(r.error());
    return FileLock(fd);
  }
  static pluginapi::Result<FileLock> lockShared(int fd) {
    if (auto r = base::lockShared(fd); !r) return std::unexpected(r.error());
    return FileLock(fd);
  }
  ~FileLock() {
    if (fd_ >= 0) (void)unlockFile(fd_);
  }
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarv::base
