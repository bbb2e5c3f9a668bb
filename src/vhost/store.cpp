#include "vhost/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/fd.h"
#include "base/files.h"
#include "base/filestep.h"
#include "base/strings.h"
#include "base/tempfiles.h"
#include "nginx/command.h"
#include "nginx/rootaction.h"
#include "pluginapi/frame.h"
#include "vhost/backups.h"
#include "vhost/intent.h"
#include "vhost/upgrade.h"

namespace tarv::vhost {

namespace {

// The settings' host_conf_dir, or the fallbacks when they could not be loaded.
std::string_view vhostDirOf(const std::optional<settings::PluginSettings>& s, const settings::Environment& env) {
  if (s) return s->hostConfDir;
  if (!env.siteConfDir.empty()) return env.siteConfDir;
  return kDefaultConfDir;
}

std::string absolutePath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return base::cleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::cleanPath(p);
  return base::cleanPath(base::joinPath(buf, p));
}

}  // namespace

// ---------------------------------------------------------------------------
// Names and places

std::string vhostFileName(std::string_view domain) {
  std::string n(kVHostPrefix);
  n.append(domain);
  n.append(".conf");
  return n;
}

std::string backupName(std::string_view domain, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{}.bak.{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}Z", vhostFileName(domain), tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string VHostStore::vhostDir() const { return std::string(vhostDirOf(loadedSettings, env)); }
std::string VHostStore::vhostPath(std::string_view domain) const {
  return base::joinPath(vhostDirOf(loadedSettings, env), vhostFileName(domain));
}
std::string VHostStore::stateDir() const { return stateDirEnv.empty() ? dir : stateDirEnv; }
std::string VHostStore::manifestPath() const { return base::joinPath(stateDir(), kManifestName); }
std::string VHostStore::manifestLockPath() const { return manifestPath() + ".lock"; }
std::string VHostStore::disabledPath(std::string_view domain) const {
  return base::joinPath(stateDir(), vhostFileName(domain) + ".disabled");
}
std::string VHostStore::disabledVHostPath(std::string_view domain) const {
  const std::string base = stateDirEnv.empty() ? vhostDir() : stateDirEnv;
  return base::joinPath(base, vhostFileName(domain) + ".disabled");
}
std::string VHostStore::backupDir() const {
  if (stateDirEnv.empty()) return base::joinPath(dir, kHiddenBackupDirName);
  return base::joinPath(stateDirEnv, kBackupDirName);
}
std::string VHostStore::backupPath(std::string_view domain) const {
  return base::joinPath(backupDir(), backupName(domain, std::chrono::system_clock::now()));
}

Result<std::string> VHostStore::writeBackupFile(std::string_view domain, std::string_view content) const {
  if (auto r = makeBackupDir(*this); !r) return std::unexpected(r.error());
  std::string path = backupPath(domain);
  // A backup is kept whatever becomes of the change: it is no part of it.
  if (auto r = base::atomicWrite(path, content); !r) return std::unexpected(r.error());
  return path;
}

// ---------------------------------------------------------------------------
// Construction

VHostStore openVHostStore(const settings::Environment& env, const std::optional<settings::PluginSettings>& loaded,
                          const nginx::NginxRunner* runner) {
  VHostStore s;
  s.loadedSettings = loaded;
  s.env = env;
  s.stateDirEnv = std::string(base::trimSpace(env.stateDir));
  // Each function is bound to its own client; all three exist together.
  if (auto c = nginx::openRootActionClient(env)) {
    s.writer = [c](std::string_view d, std::string_view content) { return c->writeVHost(d, content); };
  }
  if (auto c = nginx::openRootActionClient(env)) {
    s.legacyWriter = [c](std::string_view d, std::string_view content) { return c->writeVHostLegacy(d, content); };
  }
  if (auto c = nginx::openRootActionClient(env)) {
    s.deleter = [c](std::string_view d) { return c->deleteVHost(d); };
  }
  s.dir = (s.writer || s.deleter) ? std::string(kDefaultConfDir) : s.vhostDir();
  // A change interrupted earlier is undone (or finished) before anything
  // reads the files; the lock does it (withManifestLock). Whatever it
  // cannot put back closes the store.
  if (intentPending(s)) {
    if (auto e = s.withManifestLock([] { return std::optional<Error>(); })) {
      s.upgrade.err = *e;
      return s;
    }
  }
  s.upgrade = runStoreUpgrade(s, runner);
  return s;
}

// ---------------------------------------------------------------------------
// Writes and deletes

Status VHostStore::writeVHost(std::string_view domain, std::string_view content) const {
  if (upgrade.err) return pluginapi::fail(upgrade.err->message);
  return writeVHostRaw(domain, content);
}

Status VHostStore::writeVHostRaw(std::string_view domain, std::string_view content) const {
  forgetSeen();
  if (auto r = noteVHostChange(*this, domain); !r) return r;
  if (writer) {
    forgetFilesNamed(vhostFileName(domain));
    base::fileStep();
    return writer(domain, content);
  }
  return atomicWriteAndForget(vhostPath(domain), content);
}

Status VHostStore::restoreVHost(std::string_view domain, std::string_view content) const {
  forgetSeen();
  if (auto r = noteVHostChange(*this, domain); !r) return r;
  if (legacyWriter) {
    forgetFilesNamed(vhostFileName(domain));
    base::fileStep();
    return legacyWriter(domain, content);
  }
  return atomicWriteAndForget(vhostPath(domain), content);
}

Status VHostStore::deleteVHost(std::string_view domain) const {
  forgetSeen();
  if (auto r = noteVHostChange(*this, domain); !r) return r;
  if (deleter) {
    forgetFilesNamed(vhostFileName(domain));
    base::fileStep();
    return deleter(domain);
  }
  return removeFileAndForget(vhostPath(domain));
}

void VHostStore::forgetSeen() const {
  upgrade.manifest.reset();
  upgrade.seen.clear();
}

Status atomicWriteAndForget(const std::string& path, std::string_view content) {
  forgetFile(path);
  if (auto r = noteFileChange(path); !r) return r;
  return base::atomicWrite(path, content);
}

Status removeFileAndForget(const std::string& path) {
  forgetFile(path);
  if (auto r = noteFileChange(path); !r) return r;
  return base::removeFile(path);
}

std::optional<struct timespec> modTimeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

void keepModTime(const std::string& path, const std::optional<struct timespec>& modified) {
  if (!modified) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, *modified};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

Status restoreBackup(const std::string& backup, const std::string& target,
                     const std::optional<struct timespec>& modified) {
  forgetFile(target);
  forgetFile(backup);
  if (auto r = noteFileChange(target); !r) return r;
  base::fileStep();
  if (::rename(backup.c_str(), target.c_str()) == 0) {
    // Flushed like every rename the store makes.
    (void)base::syncDir(base::dirName(target));
    if (base::dirName(backup) != base::dirName(target)) (void)base::syncDir(base::dirName(backup));
    keepModTime(target, modified);
    return {};
  }
  if (errno != EXDEV) return pluginapi::fail(Fault::os(errno, "rename " + backup + " " + target));
  auto data = base::readFile(backup);
  if (!data) return std::unexpected(data.error());
  if (auto r = atomicWriteAndForget(target, *data); !r) return r;
  (void)base::removeFile(backup);
  keepModTime(target, modified);
  return {};
}

bool outcomeUnknown(const Fault& f) { return f.timeout; }

VHostStore::UnknownOutcomeUndo VHostStore::undoUnknownOutcome(std::string_view domain,
                                                              const std::optional<std::string>& previous) const {
  // An undo that times out as well leaves the outcome of both unknown.
  if (previous) {
    if (auto r = writeVHostRaw(domain, *previous); !r) {
      if (outcomeUnknown(r.error()))
        return {false,
                "；通道超时，结果未知：经通道写回原内容也超时，vhost 现为原内容还是新内容未知: " + r.error().text};
      return {false, "；通道超时，结果未知：经通道写回原内容失败: " + r.error().text};
    }
    return {true, "；通道超时，结果未知：已经通道写回原内容"};
  }
  if (auto r = deleteVHost(domain); !r) {
    if (outcomeUnknown(r.error()))
      return {false,
              "；通道超时，结果未知：经通道删除可能写入的 vhost 也超时，该 vhost 是否存在未知: " + r.error().text};
    return {false, "；通道超时，结果未知：经通道删除可能写入的 vhost 失败: " + r.error().text};
  }
  return {true, "；通道超时，结果未知：已经通道删除可能写入的 vhost"};
}

// ---------------------------------------------------------------------------
// Lock

namespace {

// Removes the temporary files that killed writes left in the store's
// directories (conf.d, the vhost directory, the state directory), once they
// are old enough that no write in flight owns them. Runs at most once per
// kStaleTempAge in a process, and only inside a change under the manifest
// lock: requests that only read never sweep.
void sweepStrayTempFiles(const VHostStore& store) {
  static std::mutex mu;
  static std::optional<std::chrono::steady_clock::time_point> last;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    if (last && now - *last < base::kStaleTempAge) return;
    last = now;
  }
  const std::string dirs[] = {store.dir, store.vhostDir(), store.stateDir()};
  for (auto it = std::begin(dirs); it != std::end(dirs); ++it)
    if (std::find(std::begin(dirs), it, *it) == it) (void)base::sweepStaleTempFiles(*it);
}

}  // namespace

std::optional<Error> VHostStore::withManifestLock(const std::function<std::optional<Error>()>& action) const {
  if (upgrade.err) return *upgrade.err;
  if (auto r = base::mkdirAll(dir, 0755); !r) {
    if (auto e = nginx::needRootForConfDir(dir, r.error())) return e;
    return Error::make("E_INTERNAL", "创建 conf.d 目录失败: " + r.error().text);
  }
  if (auto r = base::mkdirAll(stateDir(), 0700); !r) {
    return Error::make("E_INTERNAL", "创建插件状态目录失败: " + r.error().text);
  }
  const std::string lockPath = manifestLockPath();
  // Held already by this thread (a create or delete runs its whole
  // transaction under the lock, and its undo takes it again): run at once.
  thread_local std::string heldPath;
  if (heldPath == lockPath) return action();
  // The lock is never reached through a link (which could make the plugin
  // create a file wherever it points) and is a regular file.
  base::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    Fault f = Fault::os(errno, "open " + lockPath);
    if (auto e = nginx::needRootForConfDir(dir, f)) return e;
    return Error::make("E_INTERNAL", "打开站点清单锁失败: " + f.text);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error::make("E_INTERNAL", "打开站点清单锁失败: " + lockPath + " 不是普通文件");
  auto lock = base::FileLock::lockExclusive(fd.get());
  if (!lock) return Error::make("E_INTERNAL", "获取站点清单锁失败: " + lock.error().text);
  heldPath = lockPath;
  sweepStrayTempFiles(*this);
  // The section is one change: a change another process left interrupted
  // is dealt with first (intent.h), then this one is recorded as it goes.
  if (intentPending(*this)) {
    if (auto e = recoverInterruptedChange(*this)) {
      heldPath.clear();
      return e;
    }
  }
  beginChange(*this);
  std::optional<Error> result = action();
  if (auto ended = endChange(); !ended && !result)
    result = Error::make("E_INTERNAL", "改动已完成，但删除改动记录失败: " + ended.error().text);
  heldPath.clear();
  return result;
}

// ---------------------------------------------------------------------------
// Manifest

std::expected<SiteManifest, Error> VHostStore::loadManifest() const {
  if (upgrade.err) return std::unexpected(*upgrade.err);
  return loadManifestUnlocked();
}

std::expected<std::shared_ptr<const SiteManifest>, Error> VHostStore::requestManifest() const {
  if (upgrade.err) return std::unexpected(*upgrade.err);
  if (upgrade.manifest) return upgrade.manifest;
  auto m = loadManifestUnlocked();
  if (!m) return std::unexpected(m.error());
  return std::make_shared<const SiteManifest>(std::move(*m));
}

const SeenVHost* VHostStore::seenAtStartOf(std::string_view domain) const {
  if (!upgrade.manifest || upgrade.seen.size() != upgrade.manifest->sites.size() ||
      upgrade.seenGeneration != memoGeneration())
    return nullptr;
  auto it = upgrade.manifest->sites.find(std::string(domain));
  if (it == upgrade.manifest->sites.end()) return nullptr;
  return &upgrade.seen[static_cast<std::size_t>(std::distance(upgrade.manifest->sites.begin(), it))];
}

std::expected<SiteManifest, Error> VHostStore::loadManifestUnlocked() const {
  auto data = base::readFile(manifestPath());
  if (!data) {
    if (data.error().notExist()) return SiteManifest{};
    return std::unexpected(Error::make("E_INTERNAL", "读取站点清单失败: " + data.error().text));
  }
  return decodeManifest(*data);
}

std::expected<std::shared_ptr<const SiteManifest>, Error> VHostStore::loadManifestRemembered() const {
  const std::string path = manifestPath();
  const std::int64_t recordedAt = memoClockNow();  // before the stat: the racy rule compares with it
  struct stat st {};
  std::optional<FileStamp> stamp;
  if (::stat(path.c_str(), &st) == 0) {
    stamp = stampOf(st);
    if (auto known = findManifest(path, *stamp)) return known;
  }
  auto m = loadManifestUnlocked();
  if (!m) return std::unexpected(m.error());
  auto read = std::make_shared<const SiteManifest>(std::move(*m));
  if (stamp) rememberManifest(path, *stamp, recordedAt, read);
  return read;
}

Status VHostStore::writeManifest(const SiteManifest& m) const {
  forgetSeen();
  return atomicWriteAndForget(manifestPath(), m.encode());
}

Status VHostStore::validateManagedPath(std::string_view path) const {
  const std::string absDir = absolutePath(dir);
  const std::string absPath = absolutePath(path);
  if (!base::pathWithin(absPath, absDir)) return pluginapi::fail(fmt::format("路径 {} 不在 conf.d 目录内", path));
  if (!base::baseName(absPath).starts_with(kVHostPrefix) || absPath == absDir)
    return pluginapi::fail(fmt::format("路径 {} 不带本插件前缀", path));
  return {};
}

// ---------------------------------------------------------------------------
// Snapshots

Result<FileSnapshot> snapshotFile(const std::string& path) {
  FileSnapshot s;
  s.path = path;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return s;
    return pluginapi::fail(Fault::os(errno, "open " + path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return pluginapi::fail(Fault::os(errno, "stat " + path));
  if (st.st_size > 0) s.data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pluginapi::fail(Fault::os(errno, "read " + path));
    }
    if (n == 0) break;
    s.data.append(buf, static_cast<std::size_t>(n));
  }
  s.mode = st.st_mode & 0777;
  s.modified = st.st_mtim;
  s.existed = true;
  return s;
}

Status FileSnapshot::restore() const {
  if (existed) {
    if (auto r = atomicWriteAndForget(path, data); !r) return pluginapi::fail(r.error().wrap("恢复 " + path + ": "));
    base::fileStep();
    if (mode != 0 && ::chmod(path.c_str(), mode) != 0)
      return pluginapi::fail(Fault::os(errno, "chmod " + path).wrap("恢复 " + path + " 权限: "));
    keepModTime(path, modified);
    return {};
  }
  if (auto r = removeFileAndForget(path); !r) return pluginapi::fail(r.error().wrap("删除 " + path + ": "));
  return {};
}

}  // namespace tarv::vhost
