#include "site/clone.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/params.h"
#include "base/random.h"
#include "base/strings.h"
#include "nginx/apply.h"
#include "nginx/command.h"
#include "pluginapi/frame.h"
#include "site/authfile.h"
#include "vhost/transactions.h"

namespace tarv::site {

namespace {

using pluginapi::Fault;
using pluginapi::Result;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error invalid(std::string message) { return Error::make("E_INVALID", std::move(message)); }

Error withDetail(std::string code, std::string message, const ordered_json& detail) {
  Error e = Error::make(std::move(code), std::move(message));
  e.detail = pluginapi::dumpJSON(detail);
  return e;
}

// The real path of p: its longest existing leading part with every link
// resolved, the rest appended as written.
std::string resolvedPath(const std::string& p) {
  std::string head = base::cleanPath(p);
  std::string tail;
  for (;;) {
    if (char* r = ::realpath(head.c_str(), nullptr)) {
      std::string out(r);
      std::free(r);
      return tail.empty() ? out : base::joinPath(out, tail);
    }
    if (head == "/" || head == ".") return base::cleanPath(p);
    const std::string last(base::baseName(head));
    tail = tail.empty() ? last : last + "/" + tail;
    head = base::dirName(head);
  }
}

bool overlaps(std::string_view a, std::string_view b) { return withinDir(a, b) || withinDir(b, a); }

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
  base::UniqueFd fd(::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return pluginapi::fail(Fault::os(errno, "open " + stateDir));
  std::string path = stateDir;
  const std::size_t skip = stateDir == "/" ? 1 : stateDir.size() + 1;
  const std::string rel = target.size() > stateDir.size() ? target.substr(skip) : std::string();
  for (auto part : base::split(rel, '/')) {
    if (part.empty()) continue;
    const std::string name(part);
    path = base::joinPath(path, name);
    if (::mkdirat(fd.get(), name.c_str(), mode) != 0 && errno != EEXIST)
      return pluginapi::fail(Fault::os(errno, "mkdir " + path));
    base::UniqueFd next(::openat(fd.get(), name.c_str(), kDirFlags));
    if (next.get() < 0) {
      const int e = errno;
      if (e == ELOOP || e == ENOTDIR)
        return pluginapi::fail(Fault::os(e, "目标路径 " + path + " 是符号链接或不是目录，拒绝写入"));
      return pluginapi::fail(Fault::os(e, "open " + path));
    }
    fd = std::move(next);
  }
  return fd;
}

// The names in a directory (without . and ..), in byte order.
Result<std::vector<std::string>> listNames(int dirFd, const std::string& path) {
  const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return pluginapi::fail(Fault::os(errno, "open " + path));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int e = errno;
    ::close(dup);
    return pluginapi::fail(Fault::os(e, "open " + path));
  }
  std::vector<std::string> names;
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

// The depth-first copy of one source directory into its open target.
class TreeCopier {
 public:
  explicit TreeCopier(const CopyLimits& limits) : limits_(limits) {}

  Status copyDir(int srcFd, const std::string& srcPath, int dstFd, const std::string& dstPath) {
    auto names = listNames(srcFd, srcPath);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      const std::string src = base::joinPath(srcPath, name);
      const std::string dst = base::joinPath(dstPath, name);
      struct stat st {};
      if (::fstatat(srcFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return pluginapi::fail(Fault::os(errno, "lstat " + src));
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (::mkdirat(dstFd, name.c_str(), (st.st_mode & 0777) | 0700) != 0 && errno != EEXIST)
          return pluginapi::fail(Fault::os(errno, "mkdir " + dst));
        base::UniqueFd childDst(::openat(dstFd, name.c_str(), kDirFlags));
        if (childDst.get() < 0) {
          const int e = errno;
          if (e == ELOOP || e == ENOTDIR)
            return pluginapi::fail(Fault::os(e, "目标路径 " + dst + " 是符号链接或不是目录，拒绝写入"));
          return pluginapi::fail(Fault::os(e, "open " + dst));
        }
        base::UniqueFd childSrc(::openat(srcFd, name.c_str(), kDirFlags));
        if (childSrc.get() < 0) return pluginapi::fail(Fault::os(errno, "open " + src));
        if (auto r = copyDir(childSrc.get(), src, childDst.get(), dst); !r) return r;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // devices, FIFOs, sockets
      counts_.files++;
      counts_.bytes += st.st_size;
      if (counts_.files > limits_.files || counts_.bytes > limits_.bytes) {
        return pluginapi::fail("克隆超过上限（" + std::to_string(limits_.files) + " 文件 / " +
                               std::to_string(limits_.bytes) + " 字节），请手工迁移");
      }
      if (auto r = copyFile(srcFd, name, dstFd, name, st.st_mode & 0777); !r)
        return pluginapi::fail(r.error().wrap(src + " → " + dst + ": "));
    }
    return {};
  }

  const CopyCounts& counts() const { return counts_; }

 private:
  CopyLimits limits_;
  CopyCounts counts_;
};

// Small files go through one buffer: cheaper than an in-kernel copy's set-up.
constexpr off_t kSmallFile = 256 * 1024;

Status copyBytes(int in, int out, off_t size) {
  bool inKernel = size > kSmallFile;
  static thread_local std::vector<char> buf;
  for (;;) {
    if (inKernel) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
        inKernel = false;  // this pair of file systems copies through user space
        continue;
      }
      return pluginapi::fail(Fault::os(errno, "copy_file_range"));
    }
    if (buf.empty()) buf.resize(static_cast<std::size_t>(kSmallFile));
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return pluginapi::fail(Fault::os(errno, "read"));
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return pluginapi::fail(Fault::os(errno, "write"));
      }
      off += w;
    }
  }
}

// ---------------------------------------------------------------------------
// The clone's own password file: the source's bytes under the clone's name,
// next to its vhost, written like every password file (temporary file in the
// same directory, mode 0644, renamed over the target).

// A password file written for the clone, and what stood at its path before.
struct ClonedAuthFile {
  std::string path;
  std::optional<std::string> previous;

  // Puts the path back as it was (errors ignored: this runs on a failure path).
  void undo() const {
    if (previous) {
      (void)writeAuthFile(path, *previous);
    } else {
      (void)base::removeFile(path);
    }
  }
};

}  // namespace

bool withinDir(std::string_view dir, std::string_view path) {
  const std::string b = base::cleanPath(dir);
  const std::string p = base::cleanPath(path);
  if (p == b) return true;
  if (b == "/") return p.starts_with('/');
  return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

Status copyFile(int sourceDir, const std::string& sourceName, int targetDir, const std::string& targetName,
                mode_t perm) {
  // O_NONBLOCK: a FIFO put in a file's place meanwhile must not hang the copy.
  base::UniqueFd in(::openat(sourceDir, sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return pluginapi::fail(Fault::os(errno, "open " + sourceName));
  struct stat sst {};
  if (::fstat(in.get(), &sst) != 0) return pluginapi::fail(Fault::os(errno, "stat " + sourceName));
  if (!S_ISREG(sst.st_mode)) return pluginapi::fail(sourceName + " 不是普通文件");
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
  if (dst.st_size != 0 && ::ftruncate(out.get(), 0) != 0)
    return pluginapi::fail(Fault::os(errno, "truncate " + targetName));
  if (auto r = copyBytes(in.get(), out.get(), sst.st_size); !r) return r;
  if (auto r = out.close(targetName); !r) return r;
  return {};
}

std::expected<CopyCounts, Error> copySiteTree(std::string_view stateDirIn, std::string_view sourceIn,
                                              std::string_view targetIn, const CopyLimits& limits) {
  const std::string stateDir(base::trimSpace(stateDirIn));
  const std::string source(sourceIn), target(targetIn);
  if (stateDir.empty()) {
    return std::unexpected(Error::withHint(
        "E_UNSUPPORTED", "copy_root 需要 TARV_STATE_DIR：插件只能复制 state 目录内的站点根（ADR-0023 零侵入）",
        "把站点根放到 TARV_STATE_DIR 下，或只克隆配置（copy_root=false）后手工迁移文件。"));
  }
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
  const std::string realState = resolvedPath(base::cleanPath(stateDir));
  const std::string realSource = resolvedPath(source);
  const std::string realTarget = resolvedPath(target);
  if (!withinDir(realState, realSource) || !withinDir(realState, realTarget))
    return std::unexpected(outsideStateErr(stateDir, source, target));
  if (overlaps(realSource, realTarget)) return std::unexpected(overlapErr(source, target));

  auto stopped = [](const Fault& f) {
    return std::unexpected(Error::make("E_INTERNAL", "复制站点根目录失败: " + f.text));
  };
  base::UniqueFd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (src.get() < 0) return stopped(Fault::os(errno, "open " + source));
  auto dst = openTargetRoot(base::cleanPath(stateDir), base::cleanPath(target), (st.st_mode & 0777) | 0700);
  if (!dst) return stopped(dst.error());
  TreeCopier copier(limits);
  if (auto r = copier.copyDir(src.get(), source, dst->get(), target); !r) return stopped(r.error());
  return copier.counts();
}

std::expected<ordered_json, Error> clone(SiteService& svc, std::string_view sourceIn, std::string_view newIn,
                                         std::string_view rootIn, bool copyRoot) {
  const std::string src(base::trimSpace(sourceIn));
  const std::string dst(base::trimSpace(newIn));
  if (auto e = validateDomain(src)) return std::unexpected(invalid("source_domain 非法: " + e->message));
  if (auto e = validateDomain(dst)) return std::unexpected(*e);
  if (src == dst) return std::unexpected(invalid("source_domain 与 new_domain 不能相同"));

  auto manifest = svc.store.loadManifest();
  if (!manifest) return std::unexpected(manifest.error());
  const auto entry = manifest->sites.find(src);
  if (entry == manifest->sites.end() || entry->second != svc.store.vhostPath(src))
    return std::unexpected(Error::make("E_NOTFOUND", "源站点 " + src + " 不在本插件清单中，无法克隆"));
  auto read = svc.readSiteState(src);
  if (!read) return std::unexpected(read.error());
  const vhost::SiteState& source = read->state;
  if (manifest->sites.contains(dst))
    return std::unexpected(Error::make("E_CONFLICT", "目标站点 " + dst + " 已存在（克隆不覆盖已有站点）"));
  if (auto e = svc.preflightWrite()) return std::unexpected(*e);

  std::string root(base::trimSpace(rootIn));
  if (root.empty()) root = source.root;
  if (auto r = vhost::validateRootPath(root); !r) return std::unexpected(invalid("root 非法: " + r.error().text));

  // A protected source: the clone gets a password file of its own with the
  // same credentials, so clearing one site's password never breaks the other.
  std::optional<std::string> authBytes;
  if (source.auth && !source.auth->hashFile.empty()) {
    auto bytes = base::readFile(source.auth->hashFile);
    if (!bytes) return std::unexpected(Error::make("E_INTERNAL", "读取源站点密码文件失败: " + bytes.error().text));
    authBytes = std::move(*bytes);
  }

  CopyCounts counts;
  if (copyRoot) {
    auto copied = copySiteTree(svc.store.stateDirEnv, source.root, root);
    if (!copied) return std::unexpected(copied.error());
    counts = *copied;
  }

  auto made = vhost::createSite(svc.store, dst, root, source.port, std::nullopt);
  if (!made) return std::unexpected(made.error());

  vhost::SiteState cloned = source;
  cloned.domain = dst;
  cloned.root = root;

  std::optional<ClonedAuthFile> authFile;
  auto undo = [&] {
    (void)vhost::deleteSiteWithBackup(svc.store, dst);
    if (authFile) authFile->undo();
  };
  if (authBytes) {
    ClonedAuthFile f{authFilePath(svc.store, dst), std::nullopt};
    if (auto old = base::readFile(f.path)) f.previous = std::move(*old);
    if (auto w = writeAuthFile(f.path, *authBytes); !w) {
      undo();
      if (auto e = nginx::needRootForConfDir(svc.store.dir, w.error())) return std::unexpected(*e);
      return std::unexpected(Error::make("E_INTERNAL", "写入密码文件失败: " + w.error().text));
    }
    authFile = std::move(f);
    cloned.auth = vhost::AuthState{authFile->path};
  }

  auto done = svc.applyEditWith(dst,
                                [&](vhost::SiteState& m) -> std::optional<Error> {
                                  m = cloned;
                                  return std::nullopt;
                                },
                                nullptr, {});
  if (!done) {
    undo();
    return std::unexpected(done.error());
  }
  ApplyResult applied = done->result;
  if (!applied.changed) {
    // The clone rendered to exactly what the create wrote: the edit ran no
    // test or reload, yet the new site must be loaded like any other.
    nginx::ApplyPlan plan;
    plan.texts = {"nginx 配置校验失败，已回滚: ", nginx::kTestUndoFailed, nginx::kCheckUndoFailed,
                  "nginx 重载失败，已回滚到改动前配置: ", nginx::kReloadUndoFailed};
    plan.undo = [&]() -> Status {
      auto gone = vhost::deleteSiteWithBackup(svc.store, dst);
      if (authFile) authFile->undo();
      if (!gone) return pluginapi::fail(gone.error().message);
      return {};
    };
    auto ran = nginx::testAndReload(svc.runner, plan);
    if (!ran) return std::unexpected(ran.error());
    const auto& [test, reload] = *ran;
    applied.testPassed = test.passed();
    applied.testSkipped = test.skipped();
    applied.reloaded = reload.passed();
    applied.reloadSkipped = reload.skipped();
    applied.applied = true;
  }

  const vhost::SiteState& m = done->state;
  std::string hint;
  if (!read->enabled) hint = "源站点当前处于停用状态；克隆出的站点按启用状态创建，配置已完整复制。";
  auto append = [&hint](const std::string& more) {
    const std::string whole = hint + more;
    hint = std::string(base::trimSpace(whole));
  };
  if (copyRoot) {
    append(" 站点根目录已复制到 " + root + "。");
  } else if (root == source.root) {
    append(" 未复制目录：新站点与源站点共用根目录 " + root +
           "（需要独立目录请传 root 且设置 copy_root=true，目录必须在 TARV_STATE_DIR 内）。");
  }

  ordered_json j = ordered_json::object();
  svc.runner.status().appendTo(j);
  j["source_domain"] = src;
  j["domain"] = dst;
  j["vhost_path"] = made->vhostPath;
  j["source_vhost_path"] = svc.store.vhostPath(src);
  j["root"] = root;
  j["root_copied"] = copyRoot;
  j["copied_files"] = counts.files;
  j["copied_bytes"] = counts.bytes;
  j["ssl_copied"] = m.ssl.has_value();
  j["rewrite_copied"] = !m.rewrite.empty() && m.rewrite != "none";
  j["proxy_copied"] = m.proxy.has_value();
  j["redirect_count"] = m.redirects.size();
  j["index_copied"] = !m.index.empty();
  j["test_passed"] = applied.testPassed;
  j["reloaded"] = applied.reloaded;
  j["applied"] = applied.applied;
  if (applied.testSkipped) j["test_skipped"] = true;
  if (applied.reloadSkipped) j["reload_skipped"] = true;
  if (!hint.empty()) j["hint"] = hint;
  return j;
}

std::expected<CloneParams, Error> decodeCloneParams(std::string_view params) {
  auto d = base::ParamsDecoder::open(params);
  if (!d) return std::unexpected(d.error());
  CloneParams p;
  d->str("source_domain", p.source).str("new_domain", p.target).str("root", p.root).boolean("copy_root", p.copyRoot);
  if (auto e = d->error()) return std::unexpected(*e);
  return p;
}

std::expected<std::string, Error> cloneHandler(SiteService& svc, std::string_view params) {
  auto p = decodeCloneParams(params);
  if (!p) return std::unexpected(p.error());
  const auto& [source, target, root, copyRoot] = *p;
  // The whole clone holds the manifest lock (taken again by the create and
  // the edit inside it): another process cannot disable, delete or clear
  // the password of the source between its read and the copy.
  auto r = svc.store.underManifestLock<ordered_json>(
      [&]() -> std::expected<ordered_json, Error> { return clone(svc, source, target, root, copyRoot); });
  if (!r) return std::unexpected(r.error());
  return pluginapi::dumpJSON(*r);
}

}  // namespace tarv::site
