#include "vhost/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/tempfiles.h"
#include "nginx/command.h"
#include "nginx/rootaction.h"
#include "pluginapi/frame.h"
#include "settings/siteroot.h"
#include "vhost/parse.h"

namespace tarv::vhost {

using nlohmann::json;
using nlohmann::ordered_json;

const std::string_view kOutsideInstallHint =
    "站点根在安装目录之外：未注入 TARV_INSTALL_DIR 时 /var/www/<domain> 是合法回退默认（ADR-0069）；注入后新站默认 "
    "<install>/sites/<domain>（ADR-0079 R3，受控目录预置），既有站点不自动搬迁。";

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

std::string VHostStore::vhostDir() const { return std::string(vhostDirOf(settings, env)); }
std::string VHostStore::vhostPath(std::string_view domain) const {
  return base::joinPath(vhostDirOf(settings, env), vhostFileName(domain));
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
std::string VHostStore::backupDir() const { return base::joinPath(stateDir(), "backups"); }
std::string VHostStore::backupPath(std::string_view domain) const {
  return base::joinPath(backupDir(), backupName(domain, std::chrono::system_clock::now()));
}

Result<std::string> VHostStore::writeBackupFile(std::string_view domain, std::string_view content) const {
  if (auto r = base::mkdirAll(backupDir(), 0700); !r) return std::unexpected(r.error());
  std::string path = backupPath(domain);
  if (auto r = atomicWrite(path, content); !r) return std::unexpected(r.error());
  return path;
}

// ---------------------------------------------------------------------------
// Construction

VHostStore openVHostStore(const settings::Environment& env, const std::optional<settings::PluginSettings>& loaded,
                          const nginx::NginxRunner* runner) {
  VHostStore s;
  s.settings = loaded;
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
  runStoreUpgrade(s, runner);
  return s;
}

// ---------------------------------------------------------------------------
// Writes and deletes

Status VHostStore::writeVHost(std::string_view domain, std::string_view content) const {
  if (upgradeErr) return pluginapi::fail(upgradeErr->message);
  return writeVHostRaw(domain, content);
}

Status VHostStore::writeVHostRaw(std::string_view domain, std::string_view content) const {
  forgetSeen();
  if (writer) return writer(domain, content);
  return atomicWrite(vhostPath(domain), content);
}

Status VHostStore::restoreVHost(std::string_view domain, std::string_view content) const {
  forgetSeen();
  if (legacyWriter) return legacyWriter(domain, content);
  return atomicWrite(vhostPath(domain), content);
}

Status VHostStore::deleteVHost(std::string_view domain) const {
  forgetSeen();
  if (deleter) return deleter(domain);
  return removeFile(vhostPath(domain));
}

void VHostStore::forgetSeen() const {
  manifestAtStart.reset();
  seenAtStart.clear();
  forgetCurrentVHosts();
}

Status atomicWrite(const std::string& path, std::string_view content) {
  forgetCurrentVHosts();
  return base::atomicWrite(path, content);
}

Status removeFile(const std::string& path) {
  forgetCurrentVHosts();
  return base::removeFile(path);
}

Status restoreBackup(const std::string& backup, const std::string& target) {
  forgetCurrentVHosts();
  if (::rename(backup.c_str(), target.c_str()) == 0) {
    // Flushed like every rename the store makes.
    (void)base::syncDir(base::dirName(target));
    if (base::dirName(backup) != base::dirName(target)) (void)base::syncDir(base::dirName(backup));
    return {};
  }
  if (errno != EXDEV) return pluginapi::fail(Fault::os(errno, "rename " + backup + " " + target));
  auto data = base::readFile(backup);
  if (!data) return std::unexpected(data.error());
  if (auto r = atomicWrite(target, *data); !r) return r;
  (void)base::removeFile(backup);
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
  if (upgradeErr) return *upgradeErr;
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
  std::optional<Error> result = action();
  heldPath.clear();
  return result;
}

// ---------------------------------------------------------------------------
// Manifest

std::string SiteManifest::encode() const {
  ordered_json j = ordered_json::object();
  j["version"] = version;
  ordered_json s = ordered_json::object();
  for (const auto& [d, p] : sites) s[d] = p;  // std::map: ascending byte order
  j["sites"] = std::move(s);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The manifest read event by event, without building a document: what the
// text says of "version" and "sites", where a later member of the same name
// replaces an earlier one as it would in a parsed document. The verdict is
// given once the whole text has parsed (decodeManifest), so that a syntax
// error anywhere comes before any other complaint.
class ManifestReader final : public nlohmann::json_sax<json> {
 public:
  enum class Version { kAbsent, kInteger, kNotInteger };
  enum class Sites { kAbsent, kObject, kNotObject };

  std::optional<std::string> syntaxError;  // the parser's own text
  bool topIsObject = false;
  Version version = Version::kAbsent;
  bool versionUnsigned = false;
  std::uint64_t versionU = 0;
  std::int64_t versionS = 0;
  Sites sites = Sites::kAbsent;
  std::map<std::string, std::string> entries;  // of the last "sites" object
  std::set<std::string> notStrings;            // its members whose last value is not a string

  bool null() override { return scalar(Kind::kNull); }
  bool boolean(bool) override { return scalar(Kind::kOther); }
  bool number_integer(number_integer_t v) override {
    if (atVersion()) versionS = v, versionUnsigned = false;
    return scalar(Kind::kInteger);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (atVersion()) versionU = v, versionUnsigned = true;
    return scalar(Kind::kInteger);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::kOther); }
  bool string(string_t& v) override {
    if (atSite()) {
      notStrings.erase(site_);
      entries.insert_or_assign(entries.end(), std::move(site_), std::move(v));
      site_.clear();
      return true;
    }
    return scalar(Kind::kOther);
  }
  bool binary(binary_t&) override { return scalar(Kind::kOther); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1 && topIsObject)
      member_ = k == "version" ? Member::kVersion : k == "sites" ? Member::kSites : Member::kOther;
    else if (atSite())
      site_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntaxError = e.what();
    return false;
  }

 private:
  enum class Member { kOther, kVersion, kSites };
  enum class Kind { kNull, kInteger, kOther };

  bool atVersion() const { return depth_ == 1 && topIsObject && member_ == Member::kVersion; }
  // Directly inside the "sites" object: where its members' keys and values stand.
  bool atSite() const { return depth_ == 2 && sitesOpen_; }

  // A value that is no container, at the depth it stands.
  bool scalar(Kind kind) {
    if (depth_ == 1 && topIsObject) {
      if (member_ == Member::kVersion)
        version = kind == Kind::kNull      ? Version::kAbsent
                  : kind == Kind::kInteger ? Version::kInteger
                                           : Version::kNotInteger;
      if (member_ == Member::kSites) setSites(kind == Kind::kNull ? Sites::kAbsent : Sites::kNotObject);
    } else if (atSite()) {
      badSite();
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) {
      topIsObject = object;
    } else if (depth_ == 1 && topIsObject) {
      if (member_ == Member::kVersion) version = Version::kNotInteger;
      if (member_ == Member::kSites) {
        setSites(object ? Sites::kObject : Sites::kNotObject);
        sitesOpen_ = object;
      }
    } else if (atSite()) {
      badSite();
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) sitesOpen_ = false;
    return true;
  }
  void setSites(Sites s) {
    sites = s;
    entries.clear();
    notStrings.clear();
  }
  void badSite() {
    entries.erase(site_);
    notStrings.insert(std::move(site_));
    site_.clear();
  }

  int depth_ = 0;
  Member member_ = Member::kOther;
  bool sitesOpen_ = false;
  std::string site_;  // the member of "sites" whose value comes next
};

}  // namespace

std::expected<SiteManifest, Error> decodeManifest(std::string_view text) {
  auto corrupt = [](std::string why) { return std::unexpected(Error::make("E_INTERNAL", "站点清单损坏: " + why)); };
  ManifestReader r;
  try {
    json::sax_parse(text.begin(), text.end(), &r);
  } catch (const json::exception& e) {
    return corrupt(e.what());
  }
  if (r.syntaxError) return corrupt(*r.syntaxError);
  if (!r.topIsObject) return corrupt("manifest is not a JSON object");
  SiteManifest m;
  m.version = 0;
  if (r.version == ManifestReader::Version::kNotInteger) return corrupt("version is not an integer");
  if (r.version == ManifestReader::Version::kInteger) {
    if (r.versionUnsigned ? r.versionU > INT_MAX : (r.versionS < INT_MIN || r.versionS > INT_MAX))
      return corrupt("version out of range");
    m.version = static_cast<int>(r.versionUnsigned ? static_cast<std::int64_t>(r.versionU) : r.versionS);
  }
  if (r.sites == ManifestReader::Sites::kNotObject) return corrupt("sites is not an object");
  if (!r.notStrings.empty()) return corrupt("sites." + *r.notStrings.begin() + " is not a string");
  m.sites = std::move(r.entries);
  if (m.version != 1) return std::unexpected(Error::make("E_INTERNAL", "不支持的站点清单版本"));
  return m;
}

std::expected<SiteManifest, Error> VHostStore::loadManifest() const {
  if (upgradeErr) return std::unexpected(*upgradeErr);
  return loadManifestUnlocked();
}

std::expected<std::shared_ptr<const SiteManifest>, Error> VHostStore::requestManifest() const {
  if (upgradeErr) return std::unexpected(*upgradeErr);
  if (manifestAtStart) return manifestAtStart;
  auto m = loadManifestUnlocked();
  if (!m) return std::unexpected(m.error());
  return std::make_shared<const SiteManifest>(std::move(*m));
}

const SeenVHost* VHostStore::seenAtStartOf(std::string_view domain) const {
  if (!manifestAtStart || seenAtStart.size() != manifestAtStart->sites.size() || seenGeneration != memoGeneration())
    return nullptr;
  auto it = manifestAtStart->sites.find(std::string(domain));
  if (it == manifestAtStart->sites.end()) return nullptr;
  return &seenAtStart[static_cast<std::size_t>(std::distance(manifestAtStart->sites.begin(), it))];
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
  return atomicWrite(manifestPath(), m.encode());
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
// Listing

namespace {

void appendMember(std::string& out, std::string_view key, bool value) {
  out.append(",\"").append(key).append(value ? "\":true" : "\":false");
}

}  // namespace

void SiteInfo::appendJSON(std::string& out, std::string_view testOutputJSON) const {
  out.append("{\"domain\":");
  pluginapi::appendJSONString(out, domain);
  out.append(",\"vhost_path\":");
  pluginapi::appendJSONString(out, vhostPath);
  appendMember(out, "enabled", enabled);
  appendMember(out, "disabled", disabled);
  appendMember(out, "exists", exists);
  appendMember(out, "test_ok", testOK);
  appendMember(out, "reloaded", reloaded);
  appendMember(out, "test_skipped", testSkipped);
  appendMember(out, "reload_skipped", reloadSkipped);
  if (!testOutputJSON.empty()) out.append(",\"test_output\":").append(testOutputJSON);
  if (outsideInstall) out.append(",\"outside_install\":true");
  if (!outsideInstallHint.empty()) {
    out.append(",\"outside_install_hint\":");
    pluginapi::appendJSONString(out, outsideInstallHint);
  }
  out.push_back('}');
}

std::expected<std::vector<SiteInfo>, Error> VHostStore::list() const {
  auto m = requestManifest();
  if (!m) return std::unexpected(m.error());
  const SiteManifest& manifest = **m;
  // What the check saw when the store was built answers for every site
  // whose disabled copy is the one enable and disable use; the rest are
  // looked at here.
  const bool seenAll =
      manifestAtStart == *m && seenAtStart.size() == manifest.sites.size() && seenGeneration == memoGeneration();
  std::vector<SiteInfo> out;
  out.reserve(manifest.sites.size());
  const std::string install = settings::installRootOf(env);
  std::string read;  // a root read here, when the check did not see the file
  std::size_t i = 0;
  for (const auto& [domain, path] : manifest.sites) {
    const SeenVHost* seen = seenAll ? &seenAtStart[i] : nullptr;
    ++i;
    SiteInfo si;
    si.domain = domain;
    si.vhostPath = path;
    std::string_view root;
    if (seen && (!seen->disabled || disabledPath(domain) == disabledVHostPath(domain))) {
      si.enabled = !seen->disabled;
      si.disabled = seen->disabled;
      if (!seen->disabled) root = seen->facts->rootDirective;
    } else {
      si.enabled = base::exists(path);
      si.disabled = !si.enabled && base::exists(disabledVHostPath(domain));
      read.clear();
      if (auto data = base::readFile(path)) read = parseRootDirective(*data);
      root = read;
    }
    si.exists = si.enabled || si.disabled;
    if (settings::rootOutsideInstall(install, root)) {
      si.outsideInstall = true;
      si.outsideInstallHint = std::string(kOutsideInstallHint);
    }
    out.push_back(std::move(si));
  }
  return out;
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
  s.existed = true;
  return s;
}

Status FileSnapshot::restore() const {
  if (existed) {
    if (auto r = atomicWrite(path, data); !r) return pluginapi::fail(r.error().wrap("恢复 " + path + ": "));
    if (mode != 0 && ::chmod(path.c_str(), mode) != 0)
      return pluginapi::fail(Fault::os(errno, "chmod " + path).wrap("恢复 " + path + " 权限: "));
    return {};
  }
  if (auto r = removeFile(path); !r) return pluginapi::fail(r.error().wrap("删除 " + path + ": "));
  return {};
}

}  // namespace tarv::vhost
