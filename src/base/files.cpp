/*
 * Reads, replaces, lists and removes files and directories with POSIX calls, turning errno into a
 * Fault that names the call and the path. atomicWrite() fills a temporary file beside the target
 * through writeFully(), renames it over the target, and has syncDir() flush the directory that
 * holds the new name. fileStep() stands right before each call that changes a file, so a new call
 * of that kind needs its own.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "base/filestep.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/tempfiles.h"

namespace tarv::base {

using pluginapi::Fault;

bool FileInfo::isDir() const { return S_ISDIR(mode); }
bool FileInfo::isRegular() const { return S_ISREG(mode); }

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Fault::os(errno, "open " + path));
  std::string out;
  struct stat st {};
  // The size is only a hint for the allocation: the loop reads to end of file, so a file that
  // grows or reports size 0 still comes out whole.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Fault::os(errno, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {
Result<FileInfo> statWith(int (*fn)(const char*, struct stat*), const char* verb, const std::string& path) {
  struct stat st {};
  if (fn(path.c_str(), &st) != 0) return std::unexpected(Fault::os(errno, std::string(verb) + " " + path));
  return FileInfo{st.st_mode, st.st_uid, st.st_size};
}
}  // namespace

Result<FileInfo> statPath(const std::string& path) { return statWith(::stat, "stat", path); }
Result<FileInfo> lstatPath(const std::string& path) { return statWith(::lstat, "lstat", path); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status writeFully(int fd, std::string_view text, const std::string& path) {
  std::size_t off = 0;
  while (off < text.size()) {
    // Inside the loop, so a retry after EINTR or a short write is a step of its own: of 10 bytes,
    // a write that takes 4 leaves off at 4 and the next asks for 6.
    fileStep();
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pluginapi::fail(Fault::os(errno, "write " + path));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Status atomicWrite(const std::string& path, std::string_view content) {
  const std::string dir = dirName(path);
  auto rnd = tempRandomPart();
  if (!rnd) return pluginapi::fail(rnd.error().wrap("创建临时文件: "));
  // Same directory as the target, because rename cannot cross file systems.
  const std::string tmp = joinPath(dir, tempFileName(kSiteTempPrefix, *rnd));
  fileStep();
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return pluginapi::fail(Fault::os(errno, "open " + tmp).wrap("创建临时文件: "));
  auto abandon = [&](int e, const char* what, std::string_view ctx) {
    // e was copied from errno at the call, before closing and unlinking can change it.
    fd.reset();
    fileStep();
    ::unlink(tmp.c_str());
    return pluginapi::fail(Fault::os(e, std::string(ctx) + " " + tmp).wrap(what));
  };
  fileStep();
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return abandon(errno, "设置临时文件权限: ", "chmod");
  if (auto w = writeFully(fd.get(), content, tmp); !w) {
    fd.reset();
    fileStep();
    ::unlink(tmp.c_str());
    return pluginapi::fail(w.error().wrap("写临时文件: "));
  }
  fileStep();
  // Flushed before the rename, or a crash could leave the path naming a file whose data never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return abandon(errno, "同步临时文件: ", "sync");
  if (auto closed = fd.close(tmp); !closed) {
    fileStep();
    ::unlink(tmp.c_str());
    return pluginapi::fail(closed.error().wrap("关闭临时文件: "));
  }
  fileStep();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    fileStep();
    ::unlink(tmp.c_str());
    return pluginapi::fail(Fault::os(e, "rename " + tmp + " " + path).wrap("原子替换 " + path + ": "));
  }
  // The new name lasts only once the directory is on stable storage too.
  (void)syncDir(dir);
  return {};
}

Status syncDir(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return pluginapi::fail(Fault::os(errno, "open " + dir));
  fileStep();
  if (::fsync(fd.get()) != 0) return pluginapi::fail(Fault::os(errno, "sync " + dir));
  return {};
}

Status mkdirAll(const std::string& dir, mode_t mode) {
  const std::string clean = cleanPath(dir);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pluginapi::fail(Fault::os(ENOTDIR, "mkdir " + clean));
  }
  // For /a/b/c with only /a present, the recursion goes down to /a, which returns at once, then
  // creates /a/b and /a/b/c on the way back.
  const std::string parent = dirName(clean);
  if (parent != clean && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  fileStep();
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) {
    return pluginapi::fail(Fault::os(errno, "mkdir " + clean));
  }
  return {};
}

Status removeFile(const std::string& path) {
  fileStep();
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return pluginapi::fail(Fault::os(errno, "remove " + path));
  }
  (void)syncDir(dirName(path));
  return {};
}

Result<std::vector<std::string>> dirNames(int dirFd, const std::string& path) {
  // closedir() closes the descriptor it was given, so it gets a copy and dirFd stays open; the
  // offset they share still moves.
  const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return pluginapi::fail(Fault::os(errno, "open " + path));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int e = errno;
    ::close(dup);
    return pluginapi::fail(Fault::os(e, "open " + path));
  }
  ::rewinddir(d);  // the copy shares the descriptor's offset: read from the start
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; only an errno cleared beforehand tells them
  // apart.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    const std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return pluginapi::fail(Fault::os(e, "readdir " + path));
  std::sort(names.begin(), names.end());
  return names;
}

std::string resolvedPath(const std::string& p) {
  std::string head = cleanPath(p);
  std::string tail;
  for (;;) {
    // With /srv/l linking to /data and no /data/new, /srv/l/new/x fails twice while tail grows
    // from x to new/x; then /srv/l resolves and the result is /data/new/x.
    if (char* r = ::realpath(head.c_str(), nullptr)) {
      std::string out(r);
      std::free(r);
      return tail.empty() ? out : joinPath(out, tail);
    }
    if (head == "/" || head == ".") return cleanPath(p);
    const std::string last(baseName(head));
    tail = tail.empty() ? last : last + "/" + tail;
    head = dirName(head);
  }
}

}  // namespace tarv::base
