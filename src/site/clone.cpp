#include "site/clone.h"

#include <optional>
#include <vector>

#include "base/files.h"
#include "base/params.h"
#include "base/strings.h"
#include "nginx/apply.h"
#include "nginx/command.h"
#include "site/authfile.h"
#include "site/edit.h"
#include "vhost/intent.h"
#include "vhost/transactions.h"

namespace tarv::site {

namespace {

Error invalid(std::string message) { return Error::make("E_INVALID", std::move(message)); }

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
      (void)vhost::removeFileAndForget(path);
    }
  }
};

// The roots of the managed sites but the source (whose overlap with the
// target the copy refuses in its own words); a site that cannot be read has
// none to protect.
std::vector<SiteRoot> otherSiteRoots(const SiteService& svc, const vhost::SiteManifest& m, const std::string& source) {
  std::vector<SiteRoot> out;
  for (const auto& [domain, path] : m.sites) {
    if (domain == source) continue;
    if (auto read = svc.readSiteState(domain)) out.push_back({domain, read->state.root});
  }
  return out;
}

}  // namespace

std::optional<Error> checkCloneDomains(std::string_view sourceIn, std::string_view newIn) {
  const std::string src(base::trimSpace(sourceIn));
  const std::string dst(base::trimSpace(newIn));
  if (auto e = validateDomain(src)) return invalid("source_domain 非法: " + e->message);
  if (auto e = validateDomain(dst)) return *e;
  if (src == dst) return invalid("source_domain 与 new_domain 不能相同");
  return std::nullopt;
}

std::expected<ordered_json, Error> clone(SiteService& svc, std::string_view sourceIn, std::string_view newIn,
                                         std::string_view rootIn, bool copyRoot) {
  const std::string src(base::trimSpace(sourceIn));
  const std::string dst(base::trimSpace(newIn));
  if (auto e = checkCloneDomains(src, dst)) return std::unexpected(*e);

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
  if (auto r = vhost::validateRootPlace(svc.store, root); !r)
    return std::unexpected(invalid("root 非法: " + r.error().text));

  // A protected source: the clone gets a password file of its own with the
  // same credentials, so clearing one site's password never breaks the other.
  std::optional<std::string> authBytes;
  if (source.auth && !source.auth->hashFile.empty()) {
    auto bytes = base::readFile(authPathOnHost(svc, source.auth->hashFile));
    if (!bytes) return std::unexpected(Error::make("E_INTERNAL", "读取源站点密码文件失败: " + bytes.error().text));
    authBytes = std::move(*bytes);
  }

  CopyCounts counts;
  if (copyRoot) {
    const std::vector<SiteRoot> others = otherSiteRoots(svc, *manifest, src);
    // A root the copy makes goes again with an undo of the clone.
    if (auto n = vhost::noteNewTree(root); !n) return std::unexpected(Error::make("E_INTERNAL", n.error().text));
    auto copied = copySiteTree(svc.store.stateDirEnv, source.root, root, {}, &others);
    if (!copied) return std::unexpected(copied.error());
    counts = *copied;
  }

  // The cloned model: the source's under the new domain and root. A
  // protected source gives the clone a password file of its own, written
  // first (the vhost names it).
  vhost::SiteState cloned = source;
  cloned.domain = dst;
  cloned.root = root;
  std::optional<ClonedAuthFile> authFile;
  if (authBytes) {
    ClonedAuthFile f{authFilePath(svc.store, dst), std::nullopt};
    if (auto old = base::readFile(f.path)) f.previous = std::move(*old);
    if (auto w = writeAuthFile(f.path, *authBytes); !w) {
      if (auto e = nginx::needRootForConfDir(svc.store.dir, w.error())) return std::unexpected(*e);
      return std::unexpected(Error::make("E_INTERNAL", "写入密码文件失败: " + w.error().text));
    }
    authFile = std::move(f);
    cloned.auth = vhost::AuthState{authPathForNginx(svc, authFile->path)};
  }

  // One create with the cloned model, then one test and reload; the undo
  // takes the new site away again, and its password file.
  auto made = vhost::createSite(svc.store, cloned);
  if (!made) {
    if (authFile) authFile->undo();
    return std::unexpected(made.error());
  }
  nginx::ApplyPlan plan;
  plan.texts = editApplyTexts();
  plan.undo = [&]() -> Status {
    auto gone = vhost::rollbackCreate(svc.store, dst, *made);
    if (authFile) authFile->undo();
    return gone;
  };
  plan.serverName = dst;
  plan.ownFileName = std::string(base::baseName(made->vhostPath));
  auto ran = nginx::testAndReload(svc.runner, plan);
  if (!ran) return std::unexpected(ran.error());
  const auto& test = ran->test;
  const auto& reload = ran->reload;

  const vhost::SiteState& m = cloned;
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
  j["test_passed"] = test.passed();
  j["reloaded"] = reload.passed();
  j["applied"] = ran->ok();
  if (test.skipped()) j["test_skipped"] = true;
  if (reload.skipped()) j["reload_skipped"] = true;
  if (!ran->reloadHint.empty()) j["reload_hint"] = ran->reloadHint;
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
  // Refused before anything is read or locked.
  if (auto e = checkCloneDomains(source, target)) return std::unexpected(*e);
  // The whole clone holds the manifest lock (taken again by the create and
  // its undo inside it): another process cannot disable, delete or clear
  // the password of the source between its read and the copy, nor change a
  // file while the clone's test and reload run.
  return answerText(svc.store.underManifestLock<ordered_json>(
      [&]() -> std::expected<ordered_json, Error> { return clone(svc, source, target, root, copyRoot); }));
}

}  // namespace tarv::site
