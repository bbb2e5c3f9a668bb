#include "site/toggle.h"

#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/params.h"
#include "nginx/apply.h"
#include "pluginapi/frame.h"
#include "vhost/parse.h"
#include "vhost/store.h"
#include "vhost/upgrade.h"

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
  auto r = toggle(svc, *domain, enable);
  if (!r) return std::unexpected(r.error());
  return pluginapi::dumpJSON(*r);
}

}  // namespace

std::string disabledVHostPath(const SiteService& svc, std::string_view domain) {
  return svc.store.disabledVHostPath(domain);
}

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

std::expected<ordered_json, Error> toggleManaged(SiteService& svc, std::string_view domain, bool enable) {
  const vhost::VHostStore& store = svc.store;
  const std::string vp = store.vhostPath(domain);
  const std::string dp = store.disabledPath(domain);

  auto manifest = store.loadManifestUnlocked();
  if (!manifest) return std::unexpected(manifest.error());
  const auto entry = manifest->sites.find(std::string(domain));
  if (entry == manifest->sites.end() || entry->second != vp)
    return std::unexpected(Error::make("E_NOTFOUND", "站点不在本插件清单中，拒绝启停：" + std::string(domain)));

  ordered_json j = ordered_json::object();
  svc.runner.status().appendTo(j);
  j["domain"] = std::string(domain);
  j["vhost_path"] = vp;
  j["disabled_path"] = dp;
  j["enabled"] = enable;

  auto live = readOptional(vp);
  if (!live) return std::unexpected(Error::make("E_INTERNAL", "读取 vhost 失败: " + live.error().text));
  auto copy = readOptional(dp);
  if (!copy) return std::unexpected(Error::make("E_INTERNAL", "读取停用备份失败: " + copy.error().text));

  if (!*live && !*copy) return std::unexpected(Error::make("E_NOTFOUND", "站点配置不存在：" + std::string(domain)));
  // The wanted state already holds: nothing moves and nginx is not run.
  if ((enable && !*copy) || (!enable && !*live)) {
    j["changed"] = false;
    j["applied"] = true;
    j["test_passed"] = false;
    j["reloaded"] = false;
    j["test_skipped"] = true;
    j["reload_skipped"] = true;
    return j;
  }
  const std::string& content = enable ? **copy : **live;
  // The copy goes live as it is: it meets what every other write is held to,
  // the managed header and no default_server outside comments.
  if (enable) {
    if (!vhost::isManagedVHostContent(domain, content))
      return std::unexpected(Error::make("E_CONFLICT", "无法确认停用备份由本插件生成，拒绝启用：" + dp));
    if (vhost::stripComments(content).find("default_server") != std::string::npos)
      return std::unexpected(Error::make("E_CONFLICT", "停用备份含 default_server，拒绝启用：" + dp));
  }

  if (auto e = svc.preflightWrite()) return std::unexpected(*e);

  // Move. A file that the move replaces (left by an interrupted move) is
  // remembered so that an undo puts it back as it was.
  if (enable) {
    if (auto w = store.writeVHost(domain, content); !w) {
      Error e = nginx::vhostWriteErr(store.dir, w.error());
      if (store.usesChannel() && vhost::outcomeUnknown(w.error()))
        e.message += store.undoUnknownOutcome(domain, *live).note;
      return std::unexpected(e);
    }
  } else {
    if (auto w = vhost::atomicWrite(dp, content); !w)
      return std::unexpected(Error::make("E_INTERNAL", "备份停用站点配置失败: " + w.error().text));
    if (auto del = store.deleteVHost(domain); !del) {
      Error e = nginx::vhostDeleteErr(store.dir, del.error());
      // A delete that timed out may have happened: the vhost is written back.
      if (store.usesDeleteChannel() && vhost::outcomeUnknown(del.error()))
        e.message += store.undoUnknownOutcome(domain, content).note;
      if (*copy)
        (void)vhost::atomicWrite(dp, **copy);
      else
        (void)vhost::removeFile(dp);
      return std::unexpected(e);
    }
  }

  nginx::ApplyPlan plan;
  plan.texts = {"nginx 配置校验失败，已恢复原状态: ", nginx::kTestUndoFailed, nginx::kCheckUndoFailed,
                "nginx 重载失败，已恢复原状态: ", nginx::kReloadUndoFailed};
  plan.undo = [&]() -> Status {
    if (enable) {
      // The vhost goes again (or gets its older content back); the copy is still there.
      if (*live) return store.writeVHost(domain, **live);
      return store.deleteVHost(domain);
    }
    if (auto w = store.writeVHost(domain, content); !w) return w;
    if (*copy) return vhost::atomicWrite(dp, **copy);
    return vhost::removeFile(dp);
  };

  auto applied = nginx::testAndReload(svc.runner, plan);
  if (!applied) return std::unexpected(applied.error());
  const auto& [test, reload] = *applied;

  if (enable) {
    if (auto r = vhost::removeFile(dp); !r)
      return std::unexpected(Error::make("E_INTERNAL", "启用成功但清理停用备份失败: " + r.error().text));
  }

  j["changed"] = true;
  j["applied"] = applied->ok();
  j["test_passed"] = test.passed();
  j["reloaded"] = reload.passed();
  if (test.skipped()) j["test_skipped"] = true;
  if (reload.skipped()) j["reload_skipped"] = true;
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
