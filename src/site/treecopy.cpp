/*
 * Copies a directory tree from one place below the state directory to another, once the roots are
 * known to be inside it and apart from each other. copySiteTree makes these checks, opens the
 * source, has openTargetRoot create and open the target, and gives both descriptors to a
 * TreeCopier. The copier walks depth first and adds a regular file to its running counts before
 * copyFile copies it. copyFile leaves the contents to copyData, which finds the stretches of data
 * between holes, and copyRange moves each stretch. The size and modification time seen by the walk
 * go down to copyFile, which compares them with the open source before and after copying.
 */
#include "site/treecopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/filestep.h"
#include "pluginapi/frame.h"
#include "pluginapi/json.h"

namespace tarv::site {

namespace {

using nlohmann::ordered_json;
using pluginapi::Fault;
using pluginapi::Result;

// Opening a symbolic link with O_DIRECTORY and O_NOFOLLOW together fails with ENOTDIR or ELOOP, so
// the opens on the target side check for both codes.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error invalid(std::string message) { return Error::make("E_INVALID", std::move(message)); }

Error withDetail(std::string code, std::string message, const ordered_json& detail) {
  Error e = Error::make(std::move(code), std::move(message));
  e.detail = pluginapi::dumpJSON(detail);
  return e;
}

// Tested in both directions because withinDir has only one: "/s/a" and "/s/a/b" overlap in either
// order, while "/s/a" and "/s/ab" do not.
bool overlaps(std::string_view a, std::string_view b) { return withinDir(a, b) || withinDir(b, a); }

// Names the paths as the caller gave them, even when only their resolved forms overlap.
Error overlapErr(std::string_view source, std::string_view target) {
  ordered_json d = ordered_json::object();
  d["hint"] = "请为新站点指定一个独立的 root（不能是源站点根目录本身、其子目录或其上级目录）。";
  d["source"] = source;
  d["target"] = target;
  return withDetail(
      "E_INVALID",
      "copy_root 的目标目录与源站点根目录重叠，拒绝复制：源 " + std::string(source) + "，目标 " + std::string(target),
      d);
}

Error outsideStateErr(std::string_view stateDir, std::string_view source, std::string_view target) {
  ordered_json d = ordered_json::object();
  d["hint"] = "source/target 都必须位于 " + std::string(stateDir) +
              " 下；宿主 /var/www 请用 root 参数指向新路径后由运维自行迁移。";
  d["source"] = source;
  d["target"] = target;
  return withDetail("E_INVALID", "copy_root 只允许复制 TARV_STATE_DIR 内的目录（宿主路径写入违反 ADR-0023 / G-31）", d);
}

// Opens (creating what is missing, with mode) every directory from the state
// directory down to target, each from its parent's handle and never through
// a symbolic link.
Result<base::UniqueFd> openTargetRoot(const std::string& stateDir, const std::string& target, mode_t mode) {
  // No O_NOFOLLOW here: the state directory itself may be reached through a link, and only the
  // parts below it are held to kDirFlags.
  base::UniqueFd fd(::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return pluginapi::fail(Fault::os(errno, "open " + stateDir));
  std::string path = stateDir;
  // Both paths must be cleaned and target must lie in stateDir. With "/srv/state" (10 characters)
  // skip is 11, so "/srv/state/sites/b" leaves "sites/b"; for "/" the slash is already the whole
  // prefix, so skip is 1.
  const std::size_t skip = stateDir == "/" ? 1 : stateDir.size() + 1;
  const std::string rel = target.size() > stateDir.size() ? target.substr(skip) : std::string();
  for (auto part : base::split(rel, '/')) {
    if (part.empty()) continue;
    const std::string name(part);
    path = base::joinPath(path, name);
    base::fileStep();
    // An existing entry is accepted and keeps its mode. Whether it is really a directory is
    // settled by the openat that follows, not by mkdirat.
    if (::mkdirat(fd.get(), name.c_str(), mode) != 0 && errno != EEXIST)
      return pluginapi::fail(Fault::os(errno, "mkdir " + path));
    base::UniqueFd next(::openat(fd.get(), name.c_str(), kDirFlags));
    if (next.get() < 0) {
      const int e = errno;
      if (e == ELOOP || e == ENOTDIR)
        return pluginapi::fail(Fault::os(e, "目标路径 " + path + " 是符号链接或不是目录，拒绝写入"));
      return pluginapi::fail(Fault::os(e, "open " + path));
    }
    // The next part is looked up from this handle, so a change to the path above it cannot
    // redirect the walk.
    fd = std::move(next);
  }
  return fd;
}

// The depth-first copy of one source directory into its open target.
class TreeCopier {
 public:
  explicit TreeCopier(const CopyLimits& limits) : limits_(limits) {}

  // Calls itself for subdirectories, keeping two descriptors open per level. The first failure
  // ends the whole walk, and what was already copied remains. All lookups go through the
  // descriptors and a bare name; the joined paths serve the messages and the next level.
  Status copyDir(int srcFd, const std::string& srcPath, int dstFd, const std::string& dstPath) {
    auto names = base::dirNames(srcFd, srcPath);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      const std::string src = base::joinPath(srcPath, name);
      const std::string dst = base::joinPath(dstPath, name);
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW describes the link itself; without it a link would look like its
      // target and escape the skip below.
      if (::fstatat(srcFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return pluginapi::fail(Fault::os(errno, "lstat " + src));
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        base::fileStep();
        // Owner access is added because the copy must still create entries inside: a source
        // directory with 0555 becomes 0755, less the umask.
        if (::mkdirat(dstFd, name.c_str(), (st.st_mode & 0777) | 0700) != 0 && errno != EEXIST)
          return pluginapi::fail(Fault::os(errno, "mkdir " + dst));
        base::UniqueFd childDst(::openat(dstFd, name.c_str(), kDirFlags));
        if (childDst.get() < 0) {
          const int e = errno;
          if (e == ELOOP || e == ENOTDIR)
            return pluginapi::fail(Fault::os(e, "目标路径 " + dst + " 是符号链接或不是目录，拒绝写入"));
          return pluginapi::fail(Fault::os(e, "open " + dst));
        }
        // The entry may have been swapped since fstatat, so the open again refuses a link or
        // anything that is no directory.
        base::UniqueFd childSrc(::openat(srcFd, name.c_str(), kDirFlags));
        if (childSrc.get() < 0) return pluginapi::fail(Fault::os(errno, "open " + src));
        if (auto r = copyDir(childSrc.get(), src, childDst.get(), dst); !r) return r;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // devices, FIFOs, sockets
      // Counted before the copy, so the file that crosses a limit is never written: with a limit
      // of 2 files, the third raises the count to 3 and stops the walk.
      counts_.files++;
      counts_.bytes += st.st_size;
      if (counts_.files > limits_.files || counts_.bytes > limits_.bytes) {
        return pluginapi::fail("克隆超过上限（" + std::to_string(limits_.files) + " 文件 / " +
                               std::to_string(limits_.bytes) + " 字节），请手工迁移");
      }
      // The mask drops set-user-ID, set-group-ID and sticky bits. Size and time come from the same
      // fstatat that fed the counts, which ties the bytes copied to the bytes counted.
      if (auto r = copyFile(srcFd, name, dstFd, name, st.st_mode & 0777, CountedFile{st.st_size, st.st_mtim}); !r)
        return pluginapi::fail(r.error().wrap(src + " → " + dst + ": "));
    }
    return {};
  }

  const CopyCounts& counts() const { return counts_; }

 private:
  CopyLimits limits_;
  // Shared by the whole recursion, so the limits apply to the tree and not to each directory.
  CopyCounts counts_;
};

// Small pieces go through one buffer: cheaper than an in-kernel copy's set-up.
constexpr off_t kSmallPiece = 256 * 1024;

// Copies [from, to) of in to the same place in out; false when the source
// ended first (it shrank).
Result<bool> copyRange(int in, int out, off_t from, off_t to) {
  // Allocated on the first buffered piece and then kept for the thread's later files.
  static thread_local std::vector<char> buf;
  bool inKernel = to - from > kSmallPiece;
  // The next offset to copy, used by both methods, so a switch to the buffer midway resumes where
  // the kernel copy stopped. All reads and writes name their offset, because copyData moves the
  // descriptor's own position with lseek.
  off_t at = from;
  while (at < to) {
    // At most 1 GiB is asked for in one call; a short result just brings another turn of the loop.
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - at, off_t{1} << 30));
    if (inKernel) {
      loff_t inOff = at, outOff = at;
      base::fileStep();
      const ssize_t n = ::copy_file_range(in, &inOff, out, &outOff, want, 0);
      if (n > 0) {
        at += n;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
        inKernel = false;  // this pair of file systems copies through user space
        continue;
      }
      return pluginapi::fail(Fault::os(errno, "copy_file_range"));
    }
    // For a 300 KiB range that fell back from the kernel copy, this reads 256 KiB and then the
    // remaining 44 KiB.
    if (buf.empty()) buf.resize(static_cast<std::size_t>(kSmallPiece));
    const ssize_t n = ::pread(in, buf.data(), std::min(want, buf.size()), at);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return pluginapi::fail(Fault::os(errno, "read"));
    }
    // pwrite may take less than it was given, so the rest is offered again at the matching offset
    // before at moves on.
    for (ssize_t off = 0; off < n;) {
      base::fileStep();
      const ssize_t w = ::pwrite(out, buf.data() + off, static_cast<std::size_t>(n - off), at + off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return pluginapi::fail(Fault::os(errno, "write"));
      }
      off += w;
    }
    at += n;
  }
  return true;
}

// Copies the first size bytes of in: only its data, the holes left as holes
// (the target's size set at the end). False when the source ended first.
Result<bool> copyData(int in, int out, off_t size) {
  off_t at = 0;
  while (at < size) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      if (errno != EINVAL && errno != EOPNOTSUPP) return pluginapi::fail(Fault::os(errno, "lseek"));
      data = at;  // no hole map here: everything is data
    }
    // Data that starts at or beyond size was added after the count and is left out.
    if (data >= size) break;
    // If the end of the data cannot be found, or lies past size, everything up to size is copied
    // as data.
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    auto whole = copyRange(in, out, data, hole);
    if (!whole || !*whole) return whole;
    at = hole;
  }
  // Gives the file its full length when it ends in a hole: with data only in the first 4096 bytes
  // of a 1 MiB file, the rest is created here. A source cut short inside a hole also gets here and
  // returns true, so copyFile must check the size again.
  base::fileStep();
  if (::ftruncate(out, size) != 0) return pluginapi::fail(Fault::os(errno, "truncate"));
  return true;
}

// Compares down to the nanosecond, so two writes within one second can still be told apart.
bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Compares cleaned paths first and resolved ones second, so a link cannot hide an overlap. Entries
// whose root is empty or not absolute are passed over.
std::optional<Error> copyTargetConflict(std::string_view targetIn, const std::vector<SiteRoot>& others) {
  const std::string target = base::cleanPath(targetIn);
  const std::string realTarget = base::resolvedPath(target);
  for (const auto& o : others) {
    if (o.root.empty() || o.root.front() != '/') continue;
    const std::string root = base::cleanPath(o.root);
    if (overlaps(root, target) || overlaps(base::resolvedPath(root), realTarget)) {
      return Error::withHint("E_CONFLICT",
                             "copy_root 的目标目录 " + target + " 与站点 " + o.domain + " 的根目录 " + root +
                                 " 重叠，拒绝复制（克隆不覆盖其他站点的文件）",
                             "请为新站点指定一个不属于任何已管理站点的空目录或新目录作为 root。");
    }
  }
  // Links are followed here, so a target that links to a filled directory is also seen as not
  // empty.
  base::UniqueFd dir(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;  // not there yet (or not a directory: the copy refuses it)
  auto names = base::dirNames(dir.get(), target);
  if (!names) return Error::make("E_INTERNAL", "读取目标目录失败: " + names.error().text);
  if (!names->empty()) {
    return Error::withHint("E_CONFLICT", "copy_root 的目标目录 " + target + " 已存在且不为空，拒绝复制",
                           "请为新站点指定一个不存在或为空的目录作为 root。");
  }
  return std::nullopt;
}

Status copyFile(int sourceDir, const std::string& sourceName, int targetDir, const std::string& targetName, mode_t perm,
                const CountedFile& counted) {
  // O_NONBLOCK: a FIFO put in a file's place meanwhile must not hang the copy.
  base::UniqueFd in(::openat(sourceDir, sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return pluginapi::fail(Fault::os(errno, "open " + sourceName));
  struct stat sst {};
  if (::fstat(in.get(), &sst) != 0) return pluginapi::fail(Fault::os(errno, "stat " + sourceName));
  if (!S_ISREG(sst.st_mode)) return pluginapi::fail(sourceName + " 不是普通文件");
  const auto changed = [&] { return pluginapi::fail(sourceName + " 在复制过程中发生了变化，请在文件不再写入时重试"); };
  // Catches a change between the walk's fstatat and this open, before the target is created or
  // emptied.
  if (sst.st_size != counted.size || !sameTime(sst.st_mtim, counted.mtime)) return changed();
  base::fileStep();
  // O_TRUNC is left out on purpose: if the target were a hard link to the source, it would empty
  // the source before the inode check below could refuse it.
  base::UniqueFd out(::openat(targetDir, targetName.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              (perm & 0777) | 0600));
  if (out.get() < 0) {
    const int e = errno;
    if (e == ELOOP) return pluginapi::fail(Fault::os(e, "目标文件 " + targetName + " 是符号链接，拒绝写入"));
    return pluginapi::fail(Fault::os(e, "open " + targetName));
  }
  struct stat dst {};
  if (::fstat(out.get(), &dst) != 0) return pluginapi::fail(Fault::os(errno, "stat " + targetName));
  if (!S_ISREG(dst.st_mode)) return pluginapi::fail("目标 " + targetName + " 不是普通文件，拒绝写入");
  if (dst.st_dev == sst.st_dev && dst.st_ino == sst.st_ino)
    return pluginapi::fail("目标 " + targetName + " 与源文件是同一个文件，拒绝覆盖");
  if (dst.st_size != 0) base::fileStep();
  if (dst.st_size != 0 && ::ftruncate(out.get(), 0) != 0)
    return pluginapi::fail(Fault::os(errno, "truncate " + targetName));
  auto whole = copyData(in.get(), out.get(), counted.size);
  if (!whole) return std::unexpected(whole.error());
  struct stat after {};
  if (::fstat(in.get(), &after) != 0) return pluginapi::fail(Fault::os(errno, "stat " + sourceName));
  // Covers writes during the copy, growth included, which copyData cannot see because it stops at
  // the counted size.
  if (!*whole || after.st_size != counted.size || !sameTime(after.st_mtim, counted.mtime)) return changed();
  // Closed explicitly because some write errors are reported only by close.
  if (auto r = out.close(targetName); !r) return r;
  return {};
}

std::expected<CopyCounts, Error> copySiteTree(std::string_view stateDirIn, std::string_view sourceIn,
                                              std::string_view targetIn, const CopyLimits& limits,
                                              const std::vector<SiteRoot>* others) {
  const std::string stateDir(base::trimSpace(stateDirIn));
  const std::string source(sourceIn), target(targetIn);
  if (stateDir.empty()) {
    return std::unexpected(Error::withHint(
        "E_UNSUPPORTED", "copy_root 需要 TARV_STATE_DIR：插件只能复制 state 目录内的站点根（ADR-0023 零侵入）",
        "把站点根放到 TARV_STATE_DIR 下，或只克隆配置（copy_root=false）后手工迁移文件。"));
  }
  // These checks on the paths as written come before any access to the file system.
  if (!withinDir(stateDir, source) || !withinDir(stateDir, target))
    return std::unexpected(outsideStateErr(stateDir, source, target));

  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return std::unexpected(invalid("源站点根目录不存在: " + source + "（可传 copy_root=false 只克隆配置）"));
    return std::unexpected(
        Error::make("E_INTERNAL", "读取源站点根目录失败: " + Fault::os(errno, "stat " + source).text));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(invalid("源站点根目录不是目录: " + source));

  // The target may be neither the source, nor inside it, nor around it: as
  // written, and with every link on the way resolved.
  if (overlaps(source, target)) return std::unexpected(overlapErr(source, target));
  // A path can lie inside the state directory as written and still lead out through a link, so
  // containment and overlap are both tested again on the resolved forms.
  const std::string realState = base::resolvedPath(base::cleanPath(stateDir));
  const std::string realSource = base::resolvedPath(source);
  const std::string realTarget = base::resolvedPath(target);
  if (!withinDir(realState, realSource) || !withinDir(realState, realTarget))
    return std::unexpected(outsideStateErr(stateDir, source, target));
  if (overlaps(realSource, realTarget)) return std::unexpected(overlapErr(source, target));
  if (others) {
    if (auto e = copyTargetConflict(target, *others)) return std::unexpected(*e);
  }

  auto stopped = [](const Fault& f) {
    return std::unexpected(Error::make("E_INTERNAL", "复制站点根目录失败: " + f.text));
  };
  base::UniqueFd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (src.get() < 0) return stopped(Fault::os(errno, "open " + source));
  // Missing parents of the target get the source root's mode too, with owner access added.
  auto dst = openTargetRoot(base::cleanPath(stateDir), base::cleanPath(target), (st.st_mode & 0777) | 0700);
  if (!dst) return stopped(dst.error());
  TreeCopier copier(limits);
  if (auto r = copier.copyDir(src.get(), source, dst->get(), target); !r) return stopped(r.error());
  return copier.counts();
}

}  // namespace tarv::site
