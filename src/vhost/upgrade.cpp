#include "vhost/upgrade.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "nginx/apply.h"
#include "pluginapi/frame.h"
#include "vhost/parse.h"
#include "vhost/render.h"
#include "vhost/store.h"

namespace tarv::vhost {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kFailClosedHint = "无法确认全部已管理 vhost；为避免半升级，已拒绝重渲染（未写盘）";
constexpr std::string_view kRevertedHint =
    "升级到 nginx.vhost.v2 失败，已回退到 v1 类目与旧内容；P1 暂不生效，P0 CC 与既有站点行为不变";
constexpr std::string_view kIncompleteHint =
    "回退不完整，插件已 fail-closed；请检查内核受控写通道（vhost-write-v1）后重试";

base::Logger& loggerSlot() {
  static base::Logger logger(base::Level::kInfo, 2);
  return logger;
}

// Calls fn with each line of text (without its line feed).
template <typename F>
void eachLine(std::string_view text, F&& fn) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) fn(text.substr(start));
      return;
    }
    fn(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Reads a whole file into buf, reusing its capacity: open, read until a short
// read (the end of a regular file), close. A missing file is a Fault with
// notExist().
// With dirFd the file is opened by its name relative to that directory (one
// path walk for all files of the directory); path names it in errors.
// The stamp is the opened file's own (fstat), so that what is remembered
// with it is what was read, even when the path is replaced meanwhile; it is
// reset when fstat fails.
Status readInto(int dirFd, const char* name, const std::string& path, std::string& buf,
                std::optional<FileStamp>& stamp) {
  buf.clear();
  stamp.reset();
  const base::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return pluginapi::fail(Fault::os(errno, "open " + path));
  if (struct stat st{}; ::fstat(fd.get(), &st) == 0) stamp = stampOf(st);
  for (;;) {
    if (buf.capacity() - buf.size() < 4096) buf.reserve(std::max<std::size_t>(buf.capacity() * 2, 16384));
    const std::size_t have = buf.size();
    const std::size_t room = buf.capacity() - have;
    ssize_t n = 0;
    int err = 0;
    buf.resize_and_overwrite(buf.capacity(), [&](char* p, std::size_t) {
      n = ::read(fd.get(), p + have, room);
      if (n < 0) {
        err = errno;
        return have;
      }
      return have + static_cast<std::size_t>(n);
    });
    if (n < 0) {
      if (err == EINTR) continue;
      return pluginapi::fail(Fault::os(err, "read " + path));
    }
    if (static_cast<std::size_t>(n) < room) break;
  }
  return {};
}

std::string detailOf(const V2UpgradeResult& r, std::string_view hint) {
  ordered_json d = ordered_json::object();
  d["migration"] = r.toJSON();
  d["hint"] = std::string(hint);
  return pluginapi::dumpJSON(d);
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

nlohmann::ordered_json V2UpgradeResult::toJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["total"] = total;
  j["rewritten"] = rewritten;
  j["already_current"] = alreadyCurrent;
  j["disabled"] = disabled;
  j["server_blocks"] = serverBlocks;
  j["test_passed"] = testPassed;
  j["reloaded"] = reloaded;
  j["reverted"] = reverted;
  j["config_valid"] = configValid;
  j["verified"] = verified;
  if (!note.empty()) j["note"] = note;
  return j;
}

const base::Logger& upgradeLogger() { return loggerSlot(); }

void setUpgradeLogFd(int fd) { loggerSlot() = base::Logger(base::Level::kInfo, fd < 0 ? 2 : fd); }

// ---------------------------------------------------------------------------
// Content checks

int countDirectiveLines(std::string_view text, std::string_view directive) {
  int n = 0;
  if (base::trimSpace(directive) != directive || directive.empty()) {
    // A line can only equal such a directive line in full; take every line.
    eachLine(text, [&](std::string_view line) {
      if (base::trimSpace(line) == directive) ++n;
    });
    return n;
  }
  // A line that trims to the directive contains it: look only at the lines
  // that hold an occurrence.
  std::size_t at = 0;
  while ((at = text.find(directive, at)) != std::string_view::npos) {
    const std::size_t nl = text.rfind('\n', at);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (base::trimSpace(text.substr(begin, end - begin)) == directive) ++n;
    at = end;
  }
  return n;
}

int countServerBlocks(std::string_view content) { return countDirectiveLines(content, "server {"); }

namespace {
// The first line, trimmed, is the header for exactly this domain.
bool hasManagedHeader(std::string_view domain, std::string_view content) {
  const std::string_view first = base::trimSpace(content.substr(0, content.find('\n')));
  return first.size() == kManagedHeader.size() + domain.size() && first.starts_with(kManagedHeader) &&
         first.substr(kManagedHeader.size()) == domain;
}
}  // namespace

bool isManagedVHostContent(std::string_view domain, std::string_view content) {
  return hasManagedHeader(domain, content) && countServerBlocks(content) >= 1;
}

// ---------------------------------------------------------------------------
// Refusal and rollback

V2UpgradeOutcome upgradeFailClosed(std::string message, V2UpgradeResult result) {
  result.reverted = true;
  Error e{"E_CONFLICT", std::move(message), detailOf(result, kFailClosedHint)};
  return {std::move(result), std::move(e)};
}

namespace {

// What putting the written items back did.
struct Restored {
  std::vector<std::string> failures;
  int live = 0;  // live vhosts restored
};

// Writes the old contents back, in reverse order.
Restored restoreWritten(const VHostStore& store, const std::vector<const V2UpgradeItem*>& written) {
  Restored out;
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    const V2UpgradeItem& item = **it;
    if (item.disabled) {
      if (auto r = atomicWrite(store.disabledPath(item.domain), item.old); !r)
        out.failures.push_back(item.path + ": " + r.error().text);
    } else if (auto r = store.restoreVHost(item.domain, item.old); !r) {
      out.failures.push_back(item.path + ": " + r.error().text);
    } else {
      ++out.live;
    }
  }
  return out;
}

// After the restore: re-tests (and reloads when live files came back) and
// gives the Error with the code and message plus the restore's own remarks.
V2UpgradeOutcome finishRollback(V2UpgradeResult result, const Restored& restored, std::size_t written,
                                const nginx::NginxRunner& runner, std::string code, std::string message) {
  const auto& failures = restored.failures;
  result.reverted = failures.empty();
  result.rewritten = static_cast<int>(written);
  if (!runner.test.disabled) {
    const auto t = runner.runTest();
    result.configValid = t.passed();
    if (t.passed() && restored.live > 0 && !runner.reload.disabled) result.reloaded = runner.runReload().passed();
  }
  result.verified = false;
  std::string_view hint;
  if (failures.empty()) {
    if (!result.configValid) message += "；回退后 nginx -t 未通过，已保持旧配置且不 reload";
    hint = kRevertedHint;
  } else {
    message += "；回退未完成：";
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (i > 0) message += "; ";
      message += failures[i];
    }
    hint = kIncompleteHint;
  }
  Error e{std::move(code), std::move(message), detailOf(result, hint)};
  return {std::move(result), std::move(e)};
}

}  // namespace

V2UpgradeOutcome rollbackV2Upgrade(const VHostStore& store, V2UpgradeResult result,
                                   const std::vector<const V2UpgradeItem*>& written, const nginx::NginxRunner& runner,
                                   std::string code, std::string message) {
  return finishRollback(std::move(result), restoreWritten(store, written), written.size(), runner, std::move(code),
                        std::move(message));
}

// ---------------------------------------------------------------------------
// The run: plan (read and compare every site), then, when anything differs,
// back up, write and prove.

namespace {

// What planning gathers, site by site, in manifest order.
struct Planning {
  Planning(const VHostStore& s, V2UpgradeResult r, std::size_t sites)
      : store(s),
        result(std::move(r)),
        recordedAt(memoClockNow()),
        dir(openVHostDir(s)),
        cleanDir(base::cleanPath(s.vhostDir())) {
    seen.reserve(sites);
    reserveRememberedVHosts(sites);
  }

  const VHostStore& store;
  V2UpgradeResult result;
  std::vector<V2UpgradeItem> plan;  // only the items to rewrite
  std::vector<SeenVHost> seen;
  std::string buf;                // the read buffer, reused until an item takes it
  const std::int64_t recordedAt;  // taken before any stat: the racy rule compares with it
  const base::UniqueFd dir;       // the vhost directory (or -1)
  const std::string cleanDir;     // its path, cleaned
  std::string path, name;         // the site's vhost path and file name, reused from site to site
  std::size_t memoCursor = 0;     // where the walk is in the memo

  // Sets path and name to the store's vhostPath and vhostFileName of the
  // domain, without allocating when the directory is an absolute clean path
  // and the name holds no slash (then the two agree by construction).
  void nameSite(const std::string& domain) {
    name.assign(kVHostPrefix).append(domain).append(".conf");
    if (cleanDir.size() > 1 && cleanDir[0] == '/' && domain.find('/') == std::string::npos) {
      path.assign(cleanDir).push_back('/');
      path.append(name);
    } else {
      path = store.vhostPath(domain);
    }
  }

 private:
  // Every live vhost lies in the vhost directory: its path is walked once.
  static base::UniqueFd openVHostDir(const VHostStore& s) {
    return base::UniqueFd(::open(s.vhostDir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
};

// Where one site's file was found.
struct SiteFile {
  bool known = false;     // the memo knew it with its present stat: counted as current, not read
  bool disabled = false;  // the live file is missing; the disabled copy was read
  std::string copy;       // the disabled copy's path, once looked at
  std::optional<FileStamp> stamp;
};

// Whether the memo knows the file at (at, rel) as current with its present
// stat: then the site is counted from the memo's facts and not read. Costs
// one lookup, and one fstatat when the memo has the path.
bool knownCurrent(Planning& p, const std::string& path, int at, const char* rel, bool disabled) {
  auto known = findRememberedVHost(path, p.memoCursor);
  if (!known) return false;
  struct stat st {};
  if (::fstatat(at, rel, &st, 0) != 0 || !(stampOf(st) == known->stamp)) return false;
  countMemoHit();
  if (disabled)
    ++p.result.disabled;
  else
    p.result.serverBlocks += known->facts->serverBlocks;
  ++p.result.alreadyCurrent;
  p.seen.push_back(SeenVHost{disabled, std::move(known->facts)});
  return true;
}

// Finds a site's file: the live vhost, else its disabled copy. A file the
// memo knows with its present stat is counted from the memo (one fstatat);
// any other is opened, fstat'ed and read into p.buf, so that a request after
// a change walks each path once. A site with neither file is refused
// (siteWithoutFiles); another read failure is "E_INTERNAL". What it finds
// goes into f (the caller's, so that nothing is moved per site).
std::optional<V2UpgradeOutcome> findSiteFile(Planning& p, const std::string& domain, const std::string& path,
                                             const std::string& name, SiteFile& f) {
  // (A domain of a hand-edited manifest holding "/" takes the full path.)
  const bool inDir = p.dir.get() >= 0 && name.find('/') == std::string::npos;
  const int at = inDir ? p.dir.get() : AT_FDCWD;
  const char* rel = inDir ? name.c_str() : path.c_str();
  if (knownCurrent(p, path, at, rel, false)) {
    f.known = true;
    return std::nullopt;
  }
  auto r = readInto(at, rel, path, p.buf, f.stamp);
  if (r) return std::nullopt;
  if (!r.error().notExist())
    return V2UpgradeOutcome{p.result,
                            Error::make("E_INTERNAL", "读取 vhost 失败（" + domain + "）: " + r.error().text)};
  f.copy = p.store.disabledPath(domain);
  if (knownCurrent(p, f.copy, AT_FDCWD, f.copy.c_str(), true)) {
    f.known = true;
    return std::nullopt;
  }
  if (auto d = readInto(AT_FDCWD, f.copy.c_str(), f.copy, p.buf, f.stamp); !d) {
    if (d.error().notExist()) {
      auto out = upgradeFailClosed("清单登记的站点既没有启用中的 vhost、也没有停用备份：" + domain, p.result);
      out.siteWithoutFiles = true;
      return out;
    }
    return V2UpgradeOutcome{p.result,
                            Error::make("E_INTERNAL", "读取停用备份失败（" + domain + "）: " + d.error().text)};
  }
  f.disabled = true;
  return std::nullopt;
}

// Judges the content read into p.buf: refused unless it is a managed vhost
// of the domain; otherwise parsed and rendered again. A current file is
// counted and remembered with its stat; one that renders differently becomes
// an item of the plan, which takes the buffer.
std::optional<V2UpgradeOutcome> judgeSiteContent(Planning& p, const std::string& domain, const std::string& path,
                                                 const SiteFile& f) {
  const std::string& buf = p.buf;
  // isManagedVHostContent, keeping the block count for a current file.
  const int blocks = hasManagedHeader(domain, buf) ? countServerBlocks(buf) : 0;
  if (blocks < 1) return upgradeFailClosed("无法确认 vhost 由本插件生成，拒绝自动重渲染：" + path, p.result);
  SiteState model = parseSiteState(domain, buf);
  // Most files are current: the rendering is compared with them as it goes,
  // and built only for a file that must be rewritten.
  const bool current = rendersTo(model, buf);
  std::string next = current ? std::string() : renderVHost(model);
  auto facts = std::make_shared<VHostFacts>();
  facts->serverBlocks = current ? blocks : countServerBlocks(next);
  // A current file's root line is the one the renderer wrote from the model
  // (it writes one always, and a file without one, or with an empty one,
  // renders differently), so its value is the model's root.
  facts->rootDirective = current ? model.root : parseRootDirective(next);
  facts->php = current ? std::move(model.php) : parsePHPState(scanBlocks(next));
  if (!f.disabled) p.result.serverBlocks += facts->serverBlocks;
  if (f.disabled) ++p.result.disabled;
  if (current) {
    ++p.result.alreadyCurrent;
    if (f.stamp) rememberCurrentVHost(f.disabled ? f.copy : path, *f.stamp, p.recordedAt, facts);
    p.seen.push_back(SeenVHost{f.disabled, std::move(facts)});
    return std::nullopt;
  }
  ++p.result.rewritten;
  p.seen.push_back(SeenVHost{f.disabled, std::move(facts)});
  p.plan.push_back(V2UpgradeItem{domain, path, f.disabled, std::move(p.buf), std::move(next)});
  p.buf = std::string();
  return std::nullopt;
}

// One manifest entry: its recorded path must be the present layout's; then
// its file is found and, unless the memo knew it, judged. Gives the refusal
// that ends the run, if any.
std::optional<V2UpgradeOutcome> planSite(Planning& p, const std::string& domain, const std::string& recorded) {
  p.nameSite(domain);
  const std::string& path = p.path;
  if (recorded != path)
    return upgradeFailClosed("站点清单路径与当前布局不一致：" + recorded + "（当前 " + path + "），无法确认全部 vhost",
                             p.result);
  SiteFile file;
  if (auto refused = findSiteFile(p, domain, path, p.name, file)) return refused;
  if (file.known) return std::nullopt;
  return judgeSiteContent(p, domain, path, file);
}

// The writing half of a run, over the plan.
struct Rewrite {
  const VHostStore& store;
  const std::vector<V2UpgradeItem>& plan;
  const nginx::NginxRunner& runner;
  V2UpgradeResult& result;
  std::vector<std::string> backups;           // one per item, in planning order
  std::vector<const V2UpgradeItem*> written;  // in writing order
};

// A run that is rolled back has put the old bytes back in place: its backups
// go again, so that a run retried by every request does not pile them up.
V2UpgradeOutcome dropBackupsIfReverted(const Rewrite& w, V2UpgradeOutcome out) {
  if (out.result.reverted)
    for (const auto& b : w.backups) (void)base::removeFile(b);
  return out;
}

// Restores what was written so far and answers with code and message.
V2UpgradeOutcome rollBack(const Rewrite& w, std::string code, std::string message) {
  return dropBackupsIfReverted(
      w, rollbackV2Upgrade(w.store, w.result, w.written, w.runner, std::move(code), std::move(message)));
}

// The files are rendered whole, so whatever was edited by hand in them is
// lost by the rewrite: the old bytes of every file to rewrite are kept
// first, as an edit keeps them, and the operator is told where. Without a
// backup nothing is written.
std::optional<V2UpgradeOutcome> backUpPlanned(Rewrite& w) {
  w.backups.reserve(w.plan.size());
  for (const V2UpgradeItem& item : w.plan) {
    auto backup = w.store.writeBackupFile(item.domain, item.old);
    if (!backup)
      return rollBack(w, "E_INTERNAL",
                      "备份 vhost 失败（" + (item.disabled ? w.store.disabledPath(item.domain) : item.path) +
                          "）: " + backup.error().text);
    w.backups.push_back(std::move(*backup));
  }
  return std::nullopt;
}

// Writes every item, in planning order; the first failure rolls back what
// was written.
std::optional<V2UpgradeOutcome> writePlanned(Rewrite& w) {
  w.written.reserve(w.plan.size());
  for (const V2UpgradeItem& item : w.plan) {
    Status s = item.disabled ? atomicWrite(w.store.disabledPath(item.domain), item.next)
                             : w.store.writeVHostRaw(item.domain, item.next);
    if (!s) {
      // A channel write that timed out may have been carried out: it is put
      // back with the others.
      std::string message = "写入 vhost 失败（" + item.path + "）: " + s.error().text;
      if (!item.disabled && w.store.usesChannel() && outcomeUnknown(s.error())) {
        w.written.push_back(&item);
        message += "；通道超时，结果未知：已一并写回原内容";
      }
      return rollBack(w, "E_INTERNAL", std::move(message));
    }
    w.written.push_back(&item);
  }
  return std::nullopt;
}

// Proves the written files: test, check that the fixed include line covers
// every managed server block of the dump, reload; and reload only after a
// test that ran. A failure restores the written items (the restore's
// remarks go into the answer). Sets testPassed.
std::expected<nginx::Applied, V2UpgradeOutcome> provePlanned(Rewrite& w) {
  Restored restored;
  nginx::ApplyPlan prove;
  prove.texts = {"升级后 nginx 配置校验失败：", {}, {}, "升级后 nginx 重载失败：", {}};
  // The restore's remarks go into the answer (finishRollback), so it never fails here.
  prove.undo = [&]() -> Status {
    restored = restoreWritten(w.store, w.written);
    return {};
  };
  prove.check = [&](const nginx::CommandOutcome& test) -> std::optional<Error> {
    w.result.testPassed = test.passed();
    if (!test.ran) return std::nullopt;
    const auto dump = w.runner.runDump();
    if (!dump.passed() || base::trimSpace(dump.output).empty()) return std::nullopt;
    const int covered = countDirectiveLines(dump.output, kCoverageLine);
    if (covered >= w.result.serverBlocks) return std::nullopt;
    return Error::make("E_CONFLICT",
                       fmt::format("升级后 nginx -T 覆盖度不足：固定 include 出现 {} 次，已管理 server 块 {} 个",
                                   covered, w.result.serverBlocks));
  };
  prove.reloadOnlyAfterTest = true;
  auto applied = nginx::testAndReload(w.runner, prove);
  if (!applied)
    return std::unexpected(dropBackupsIfReverted(w, finishRollback(w.result, restored, w.written.size(), w.runner,
                                                                   applied.error().code, applied.error().message)));
  return std::move(*applied);
}

// The rewrite stays: tells the operator where each file's old bytes are.
void logBackups(const Rewrite& w) {
  for (std::size_t i = 0; i < w.plan.size(); ++i) {
    const V2UpgradeItem& item = w.plan[i];
    upgradeLogger().warn(
        "site vhost 已整体重渲染，原内容（可能含手工改动）已备份",
        {{"path", item.disabled ? w.store.disabledPath(item.domain) : item.path}, {"backup", w.backups[i]}});
  }
}

// Back up, write, prove and log the planned items.
V2UpgradeOutcome rewritePlanned(Planning& p, const nginx::NginxRunner& runner) {
  Rewrite w{p.store, p.plan, runner, p.result, {}, {}};
  if (auto failed = backUpPlanned(w)) return std::move(*failed);
  if (auto failed = writePlanned(w)) return std::move(*failed);
  auto applied = provePlanned(w);
  if (!applied) return std::move(applied.error());
  p.result.reloaded = applied->reload.passed();
  logBackups(w);
  p.result.configValid = p.result.verified = p.result.testPassed;
  if (!applied->test.ran) p.result.note = "nginx 校验/重载被显式跳过（mode=off 或无可用 nginx）：配置已重渲染但未验证";
  V2UpgradeOutcome out{p.result, std::nullopt};
  out.seen = std::move(p.seen);
  return out;
}

}  // namespace

V2UpgradeOutcome runV2UpgradeFromManifest(const VHostStore& store, const SiteManifest& manifest,
                                          const nginx::NginxRunner* runner, bool mayWrite) {
  V2UpgradeResult result;
  result.total = static_cast<int>(manifest.sites.size());
  if (manifest.sites.empty()) return {result, std::nullopt};

  // Plan. A file the memo knows with its present stat costs one fstatat; any
  // other costs one open, fstat, read and close, one parse and one render,
  // with the read buffer reused.
  Planning p(store, std::move(result), manifest.sites.size());
  for (const auto& [domain, recorded] : manifest.sites)  // ascending byte order
    if (auto refused = planSite(p, domain, recorded)) return std::move(*refused);

  if (p.plan.empty()) {
    p.result.verified = true;
    p.result.note = "全部 vhost 已是 nginx.vhost.v2 形态，无需重渲染";
    V2UpgradeOutcome out{p.result, std::nullopt};
    out.seen = std::move(p.seen);
    return out;
  }
  if (!mayWrite) {
    V2UpgradeOutcome out{p.result, std::nullopt};
    out.needsWrite = true;
    return out;
  }
  if (runner == nullptr) {
    p.result.reverted = true;
    p.result.note = "命令层构造失败，未写盘，旧配置保持不变";
    return {p.result, Error::make("E_INTERNAL", "没有可用的 nginx 命令层，无法验证重渲染")};
  }
  return rewritePlanned(p, *runner);
}

// ---------------------------------------------------------------------------
// The step every store construction runs

namespace {

// What the decision gives: the run's outcome and the manifest it went by.
struct Decision {
  V2UpgradeOutcome out;
  std::shared_ptr<const SiteManifest> manifest;
};

// Runs the migration on the manifest read without the lock. The common case
// (every file current) ends there. Anything else is decided again under the
// manifest lock, where no other process's create or delete is half done: a
// site without files may be a delete in flight, and a rewrite must not bring
// back a file that a delete in another process removes meanwhile.
Decision decideUpgrade(const VHostStore& store, std::shared_ptr<const SiteManifest> manifest,
                       const nginx::NginxRunner* runner) {
  Decision d{runV2UpgradeFromManifest(store, *manifest, runner, false), std::move(manifest)};
  if (!d.out.siteWithoutFiles && !d.out.needsWrite) return d;
  bool locked = false;
  (void)store.withManifestLock([&]() -> std::optional<Error> {
    locked = true;
    auto again = store.loadManifestUnlocked();
    // An unreadable manifest is left to the operations, as when the first read fails.
    d.out = again ? runV2UpgradeFromManifest(store, *again, runner) : V2UpgradeOutcome{};
    d.manifest = again ? std::make_shared<const SiteManifest>(std::move(*again)) : nullptr;
    return std::nullopt;
  });
  // No lock to be had (say a conf.d the plugin may not create): decide
  // without it rather than leave the files unconverted.
  if (!locked) d.out = runV2UpgradeFromManifest(store, *d.manifest, runner);
  return d;
}

// Keeps the outcome in the store: the result and the error that closes the
// gated operations, and, after a run without error, what it saw (so the
// request's later steps need not read the files again).
void recordOutcome(VHostStore& store, Decision& d) {
  if (!d.out.err) {
    store.manifestAtStart = std::move(d.manifest);
    store.seenAtStart = std::move(d.out.seen);
    store.seenGeneration = memoGeneration();
  }
  store.upgradeResult = d.out.result;
  store.upgradeErr = d.out.err;
}

// One record of what a run did: an error, a rewrite, or (at debug level)
// that everything was current; nothing for an empty manifest.
void logOutcome(const base::Logger& log, const V2UpgradeOutcome& out) {
  const V2UpgradeResult& r = out.result;
  const std::string total = std::to_string(r.total);
  if (out.err) {
    const std::string err = out.err->code + ": " + out.err->message;
    const std::string rewritten = std::to_string(r.rewritten);
    log.error("site vhost 升级到 nginx.vhost.v2 失败，业务入口已 fail-closed",
              {{"total", total},
               {"rewritten", rewritten},
               {"reverted", boolText(r.reverted)},
               {"config_valid", boolText(r.configValid)},
               {"verified", boolText(r.verified)},
               {"err", err}});
    return;
  }
  if (r.total == 0) return;
  if (r.rewritten == 0) {
    if (log.enabled(base::Level::kDebug)) {
      log.debug("site vhost 已是 nginx.vhost.v2 形态，跳过重渲染",
                {{"total", total},
                 {"already_current", std::to_string(r.alreadyCurrent)},
                 {"disabled", std::to_string(r.disabled)}});
    }
    return;
  }
  log.info("site vhost 已按 nginx.vhost.v2 重渲染", {{"total", total},
                                                     {"rewritten", std::to_string(r.rewritten)},
                                                     {"already_current", std::to_string(r.alreadyCurrent)},
                                                     {"disabled", std::to_string(r.disabled)},
                                                     {"server_blocks", std::to_string(r.serverBlocks)},
                                                     {"test_passed", boolText(r.testPassed)},
                                                     {"reloaded", boolText(r.reloaded)},
                                                     {"verified", boolText(r.verified)}});
}

}  // namespace

void ensureV2Upgrade(VHostStore& store, const nginx::NginxRunner* runner) {
  static std::mutex mu;  // one run at a time in the process
  std::lock_guard lock(mu);
  const base::Logger& log = upgradeLogger();

  auto manifest = store.loadManifestRemembered();
  if (!manifest) {
    const std::string err = manifest.error().code + ": " + manifest.error().message;
    log.warn("site vhost v2 升级因清单不可读而跳过；由具体业务方法报错", {{"err", err}});
    return;
  }
  Decision d = decideUpgrade(store, std::move(*manifest), runner);
  recordOutcome(store, d);
  logOutcome(log, d.out);
}

void runStoreUpgrade(VHostStore& store, const nginx::NginxRunner* runner) {
  store.upgradeResult = V2UpgradeResult{};
  store.upgradeErr.reset();
  ensureV2Upgrade(store, runner);
}

}  // namespace tarv::vhost
