#include "vhost/upgradeplan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "vhost/parse.h"
#include "vhost/render.h"

namespace tarv::vhost {

namespace {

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
  SiteState model = parseSiteState(domain, buf, p.store.env);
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

}  // namespace

std::expected<V2UpgradePlan, V2UpgradeOutcome> planV2Upgrade(const VHostStore& store, const SiteManifest& manifest) {
  V2UpgradeResult result;
  result.total = static_cast<int>(manifest.sites.size());
  // A file the memo knows with its present stat costs one fstatat; any other
  // costs one open, fstat, read and close, one parse and one render, with
  // the read buffer reused.
  Planning p(store, std::move(result), manifest.sites.size());
  for (const auto& [domain, recorded] : manifest.sites)  // ascending byte order
    if (auto refused = planSite(p, domain, recorded)) return std::unexpected(std::move(*refused));
  return V2UpgradePlan{std::move(p.result), std::move(p.plan), std::move(p.seen)};
}

}  // namespace tarv::vhost
