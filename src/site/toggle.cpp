#include "site/toggle.h"

#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/params.h"
#include "base/strings.h"
#include "nginx/apply.h"
#include "vhost/conftokens.h"
#include "vhost/parse.h"
#include "vhost/store.h"

namespace tarv::site {

namespace {

using pluginapi::Status;

// The content of a file, none when it does not exist, or the read error.
std::expected<std::optional<std::string>, pluginapi::Fault> readOptional(const std::string& path) {
  auto data = base::readFile(path);
  if (data) return std::optional<std::string>(std::move(*data));
  if (data.error().notExist()) return std::optional<std::string>();
  return std::unexpected(data.error());
}

// toggle's work once the manifest lock is held.
std::expected<ordered_json, Error> toggleManaged(SiteService& svc, std::string_view domain, bool enable);

std::expected<std::string, Error> toggleHandler(SiteService& svc, std::string_view params, bool enable) {
  auto domain = decodeDomainParams(params);
  if (!domain) return std::unexpected(domain.error());
  return answerText(toggle(svc, *domain, enable));
}

}  // namespace

std::expected<ordered_json, Error> toggle(SiteService& svc, std::string_view domain, bool enable) {
  std::lock_guard lock(editLock());
  // Under the manifest lock, as an edit: a delete in another process never
  // falls between the manifest read and the move.
  std::expected<ordered_json, Error> answer = std::unexpected(Error{});
  auto lockErr = svc.store.withManifestLock([&]() -> std::optional<Error> {
    answer = toggleManaged(svc, domain, enable);
    return std::nullopt;
  });
  if (lockErr) return std::unexpected(*lockErr);
  return answer;
}

namespace {

// The two files of a site: its live vhost and its disabled copy, each none
// when it does not exist.
struct SiteFiles {
  std::optional<std::string> live;
  std::optional<std::string> copy;
  std::optional<struct timespec> liveModified;  // what an undo gives the vhost back
};

// The site is in the manifest under its vhost path; otherwise "E_NOTFOUND".
std::optional<Error> checkInManifest(const vhost::VHostStore& store, std::string_view domain, const std::string& vp) {
  auto manifest = store.loadManifestUnlocked();
  if (!manifest) return manifest.error();
  const auto entry = manifest->sites.find(std::string(domain));
  if (entry == manifest->sites.end() || entry->second != vp)
    return Error::make("E_NOTFOUND", "站点不在本插件清单中，拒绝启停：" + std::string(domain));
  return std::nullopt;
}

// The keys every answer starts with: the runner's status, the site's paths
// and the wanted state.
ordered_json answerHead(const SiteService& svc, std::string_view domain, const std::string& vp, const std::string& dp,
                        bool enable) {
  ordered_json j = ordered_json::object();
  svc.runner.status().appendTo(j);
  j["domain"] = std::string(domain);
  j["vhost_path"] = vp;
  j["disabled_path"] = dp;
  j["enabled"] = enable;
  return j;
}

// Reads the live vhost, then the disabled copy; at least one exists.
std::expected<SiteFiles, Error> readSiteFiles(std::string_view domain, const std::string& vp, const std::string& dp) {
  auto live = readOptional(vp);
  if (!live) return std::unexpected(Error::make("E_INTERNAL", "读取 vhost 失败: " + live.error().text));
  auto copy = readOptional(dp);
  if (!copy) return std::unexpected(Error::make("E_INTERNAL", "读取停用备份失败: " + copy.error().text));
  if (!*live && !*copy) return std::unexpected(Error::make("E_NOTFOUND", "站点配置不存在：" + std::string(domain)));
  std::optional<struct timespec> modified = *live ? vhost::modTimeOf(vp) : std::nullopt;
  return SiteFiles{std::move(*live), std::move(*copy), modified};
}

// The answer when the wanted state already holds: nothing moved, nginx not run.
ordered_json unchangedAnswer(ordered_json j) {
  j["changed"] = false;
  j["applied"] = true;
  j["test_passed"] = false;
  j["reloaded"] = false;
  j["test_skipped"] = true;
  j["reload_skipped"] = true;
  return j;
}

// The copy goes live as it is: it meets what every other write is held to,
// the managed header and no word naming default_server.
std::optional<Error> checkCopyMayGoLive(std::string_view domain, const std::string& content, const std::string& dp) {
  if (!vhost::isManagedVHostContent(domain, content))
    return Error::make("E_CONFLICT", "无法确认停用备份由本插件生成，拒绝启用：" + dp);
  if (vhost::namesDefaultServer(content))
    return Error::make("E_CONFLICT", "停用备份含 default_server，拒绝启用：" + dp);
  return std::nullopt;
}

// Enable: the copy's content becomes the vhost. A vhost that the move
// replaces (left by an interrupted move) is in files.live, so that an undo
// puts it back as it was. On failure nothing else has changed, except what
// a channel write of unknown outcome did (undone, the message says how).
std::optional<Error> moveLive(const vhost::VHostStore& store, std::string_view domain, const SiteFiles& files,
                              const std::string& content) {
  if (auto w = store.writeVHost(domain, content); !w) {
    Error e = nginx::vhostWriteErr(store.dir, w.error());
    if (store.usesChannel() && vhost::outcomeUnknown(w.error()))
      e.message += store.undoUnknownOutcome(domain, files.live).note;
    return e;
  }
  return std::nullopt;
}

// Disable: the vhost's content becomes the copy, then the vhost goes. On
// failure the copy is put back as it was (or removed), and a delete of
// unknown outcome is undone.
std::optional<Error> moveAside(const vhost::VHostStore& store, std::string_view domain, const SiteFiles& files,
                               const std::string& content, const std::string& dp) {
  if (auto w = vhost::atomicWriteAndForget(dp, content); !w)
    return Error::make("E_INTERNAL", "备份停用站点配置失败: " + w.error().text);
  if (auto del = store.deleteVHost(domain); !del) {
    Error e = nginx::vhostDeleteErr(store.dir, del.error());
    // A delete that timed out may have happened: the vhost is written back.
    if (store.usesDeleteChannel() && vhost::outcomeUnknown(del.error()))
      e.message += store.undoUnknownOutcome(domain, content).note;
    if (files.copy)
      (void)vhost::atomicWriteAndForget(dp, *files.copy);
    else
      (void)vhost::removeFileAndForget(dp);
    return e;
  }
  return std::nullopt;
}

// The apply step of a move: its fixed texts and the undo that puts both
// files back as they were before the move.
nginx::ApplyPlan moveApplyPlan(const vhost::VHostStore& store, std::string_view domain, const SiteFiles& files,
                               const std::string& content, const std::string& dp, bool enable) {
  nginx::ApplyPlan plan;
  plan.texts = {"nginx 配置校验失败，已恢复原状态: ", nginx::kTestUndoFailed, nginx::kCheckUndoFailed,
                "nginx 重载失败，已恢复原状态: ", nginx::kReloadUndoFailed};
  plan.undo = [&store, domain, &files, &content, &dp, enable]() -> Status {
    const std::string vp = store.vhostPath(domain);
    if (enable) {
      // The vhost goes again (or gets its older content back); the copy is still there.
      if (!files.live) return store.deleteVHost(domain);
      if (auto w = store.writeVHost(domain, *files.live); !w) return w;
      vhost::keepModTime(vp, files.liveModified);
      return {};
    }
    if (auto w = store.writeVHost(domain, content); !w) return w;
    vhost::keepModTime(vp, files.liveModified);
    if (files.copy) return vhost::atomicWriteAndForget(dp, *files.copy);
    return vhost::removeFileAndForget(dp);
  };
  if (enable) {
    plan.serverName = std::string(domain);
    plan.ownFileName = std::string(base::baseName(store.vhostPath(domain)));
  }
  return plan;
}

// toggle's work once the manifest lock is held: check, read, move, test and
// reload (undoing the move when nginx refuses it), then drop the copy of an
// enabled site.
std::expected<ordered_json, Error> toggleManaged(SiteService& svc, std::string_view domain, bool enable) {
  const vhost::VHostStore& store = svc.store;
  const std::string vp = store.vhostPath(domain);
  const std::string dp = store.disabledPath(domain);

  if (auto e = checkInManifest(store, domain, vp)) return std::unexpected(*e);
  ordered_json j = answerHead(svc, domain, vp, dp, enable);
  auto files = readSiteFiles(domain, vp, dp);
  if (!files) return std::unexpected(files.error());
  if ((enable && !files->copy) || (!enable && !files->live)) return unchangedAnswer(std::move(j));
  const std::string& content = enable ? *files->copy : *files->live;
  if (enable) {
    if (auto e = checkCopyMayGoLive(domain, content, dp)) return std::unexpected(*e);
  }

  if (auto e = svc.preflightWrite()) return std::unexpected(*e);
  if (auto e = enable ? moveLive(store, domain, *files, content) : moveAside(store, domain, *files, content, dp))
    return std::unexpected(*e);

  auto applied = nginx::testAndReload(svc.runner, moveApplyPlan(store, domain, *files, content, dp, enable));
  if (!applied) return std::unexpected(applied.error());
  const auto& test = applied->test;
  const auto& reload = applied->reload;

  if (enable) {
    if (auto r = vhost::removeFileAndForget(dp); !r)
      return std::unexpected(Error::make("E_INTERNAL", "启用成功但清理停用备份失败: " + r.error().text));
  }

  j["changed"] = true;
  j["applied"] = applied->ok();
  j["test_passed"] = test.passed();
  j["reloaded"] = reload.passed();
  if (test.skipped()) j["test_skipped"] = true;
  if (reload.skipped()) j["reload_skipped"] = true;
  if (!applied->reloadHint.empty()) j["reload_hint"] = applied->reloadHint;
  return j;
}

}  // namespace

std::expected<std::string, Error> enableHandler(SiteService& svc, std::string_view params) {
  return toggleHandler(svc, params, true);
}

std::expected<std::string, Error> disableHandler(SiteService& svc, std::string_view params) {
  return toggleHandler(svc, params, false);
}

}  // namespace tarv::site
