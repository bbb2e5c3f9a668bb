// The edit transaction: read, parse, change, render, and when the bytes
// differ back up, write, test, reload, and put the old file back when a step
// after the write fails.
#include "site/edit.h"

#include "base/files.h"
#include "base/strings.h"
#include "nginx/apply.h"
#include "site/service.h"
#include "vhost/backups.h"
#include "vhost/conftokens.h"
#include "vhost/intent.h"
#include "vhost/parse.h"
#include "vhost/render.h"

namespace tarv::site {

std::mutex& editLock() {
  static std::mutex mu;
  return mu;
}

nginx::ApplyTexts editApplyTexts() {
  return {"nginx 配置校验失败，已回滚: ", nginx::kTestUndoFailed, nginx::kCheckUndoFailed,
          "nginx 重载失败，已回滚到改动前配置: ", nginx::kReloadUndoFailed};
}

ordered_json ApplyResult::toJSON() const {
  ordered_json j = ordered_json::object();
  nginx.appendTo(j);
  j["domain"] = domain;
  j["vhost_path"] = vhostPath;
  j["changed"] = changed;
  j["applied"] = applied;
  j["test_passed"] = testPassed;
  j["reloaded"] = reloaded;
  if (!backupPath.empty()) j["backup_path"] = backupPath;
  if (testSkipped) j["test_skipped"] = true;
  if (reloadSkipped) j["reload_skipped"] = true;
  if (!reloadHint.empty()) j["reload_hint"] = reloadHint;
  return j;
}

std::optional<Error> firstFailureHint(const std::vector<FailureHint>& hints, const nginx::CommandOutcome& outcome,
                                      const vhost::SiteState& state) {
  for (const auto& h : hints) {
    if (!h) continue;
    const vhost::SiteState copy = state;
    if (auto e = h(outcome, copy)) return e;
  }
  return std::nullopt;
}

Error SiteService::siteNotFound(std::string_view domain) const {
  if (base::exists(store.disabledVHostPath(domain)))
    return Error::make("E_CONFLICT", "站点已禁用，请先 site.enable（domain: " + std::string(domain) + "）");
  return Error::make("E_NOTFOUND", "站点不存在：" + std::string(domain));
}

std::expected<SiteStateRead, Error> SiteService::readSiteState(std::string_view domain) const {
  auto data = base::readFile(store.vhostPath(domain));
  bool enabled = true;
  if (!data && data.error().notExist()) {
    enabled = false;
    data = base::readFile(store.disabledVHostPath(domain));
    if (!data && data.error().notExist()) return std::unexpected(siteNotFound(domain));
  }
  if (!data) return std::unexpected(Error::make("E_INTERNAL", "读取 vhost 失败: " + data.error().text));
  vhost::SiteState state = vhost::parseSiteState(domain, *data, env);
  return SiteStateRead{std::move(state), enabled, std::move(*data)};
}

std::expected<std::string, Error> SiteService::writeBackup(std::string_view domain, std::string_view old) const {
  if (store.usesChannel()) return std::string();
  auto path = store.writeBackupFile(domain, old);
  if (!path) return std::unexpected(Error::make("E_INTERNAL", "备份 vhost 失败: " + path.error().text));
  return *path;
}

std::expected<EditOutcome, Error> SiteService::applyEditWith(std::string_view domain, const EditFunc& edit,
                                                             const PostTestCheck& check,
                                                             const std::vector<FailureHint>& hints) {
  std::lock_guard lock(editLock());
  if (store.upgrade.err) return std::unexpected(*store.upgrade.err);

  // The whole transaction holds the manifest lock, and the site must still be
  // managed under it: a delete in another process then runs before or after
  // the edit, never between its read and its write (which would bring the
  // deleted vhost back without its entry).
  std::expected<EditOutcome, Error> answer = std::unexpected(Error{});
  auto lockErr = store.withManifestLock([&]() -> std::optional<Error> {
    answer = editManaged(domain, edit, check, hints);
    return std::nullopt;
  });
  if (lockErr) return std::unexpected(*lockErr);
  return answer;
}

namespace {

// Read: the vhost of a site the manifest manages, as it is now.
std::expected<vhost::FileSnapshot, Error> readManaged(const SiteService& svc, std::string_view domain,
                                                      const std::string& vp) {
  auto manifest = svc.store.loadManifestRemembered();
  if (!manifest) return std::unexpected(manifest.error());
  if (auto e = (*manifest)->sites.find(std::string(domain)); e == (*manifest)->sites.end() || e->second != vp)
    return std::unexpected(svc.siteNotFound(domain));

  auto snap = vhost::snapshotFile(vp);
  if (!snap) return std::unexpected(Error::make("E_INTERNAL", "读取 vhost 失败: " + snap.error().text));
  if (!snap->existed) return std::unexpected(svc.siteNotFound(domain));
  return std::move(*snap);
}

// Change: the model of the vhost, after the edit.
std::expected<vhost::SiteState, Error> changeModel(std::string_view domain, const std::string& data,
                                                   const settings::Environment& env, const EditFunc& edit) {
  vhost::SiteState model = vhost::parseSiteState(domain, data, env);
  if (edit) {
    if (auto e = edit(model)) return std::unexpected(*e);
  }
  return model;
}

// Render: the text of the model, never a default server.
std::expected<std::string, Error> renderModel(const vhost::SiteState& model) {
  std::string next = vhost::renderVHost(model);
  if (vhost::namesDefaultServer(next))
    return std::unexpected(Error::make("E_INTERNAL", "生成的 vhost 含 default_server，拒绝落盘"));
  return next;
}

// Write and apply: back up, write, test and reload; the old file comes back
// when a step after the write fails. The outcomes, with the backup's path.
struct Written {
  nginx::Applied applied;
  std::string backupPath;
};

std::expected<Written, Error> writeAndApply(SiteService& svc, std::string_view domain, const vhost::FileSnapshot& snap,
                                            const std::string& next, const vhost::SiteState& model,
                                            const PostTestCheck& check, const std::vector<FailureHint>& hints) {
  const vhost::VHostStore& store = svc.store;
  if (auto e = svc.preflightWrite()) return std::unexpected(*e);
  // Noted before the backup is written, so that the temporary file of a
  // backup cut short is the change's too.
  if (auto n = vhost::noteVHostChange(store, domain); !n)
    return std::unexpected(Error::make("E_INTERNAL", n.error().text));
  auto backup = svc.writeBackup(domain, snap.data);
  if (!backup) return std::unexpected(backup.error());
  if (auto w = store.writeVHost(domain, next); !w) {
    Error e = nginx::vhostWriteErr(store.dir, w.error());
    if (store.usesChannel() && vhost::outcomeUnknown(w.error()))
      e.message += store.undoUnknownOutcome(domain, snap.data).note;
    return std::unexpected(e);
  }

  nginx::ApplyPlan plan;
  plan.texts = editApplyTexts();
  // Puts the old file back the way the new one was written: through the
  // channel when the store writes through it, else locally with its
  // permission bits.
  plan.undo = [&]() -> pluginapi::Status {
    if (store.usesChannel()) return store.writeVHostRaw(domain, snap.data);
    return snap.restore();
  };
  plan.serverName = std::string(domain);
  plan.ownFileName = std::string(base::baseName(store.vhostPath(domain)));
  plan.failureHint = [&](nginx::ApplyStage, const nginx::CommandOutcome& o) {
    return firstFailureHint(hints, o, model);
  };
  if (check) plan.check = [&](const nginx::CommandOutcome&) { return check(); };
  auto applied = nginx::testAndReload(svc.runner, plan);
  if (!applied) return std::unexpected(applied.error());
  return Written{std::move(*applied), std::move(*backup)};
}

}  // namespace

std::expected<EditOutcome, Error> SiteService::editManaged(std::string_view domain, const EditFunc& edit,
                                                           const PostTestCheck& check,
                                                           const std::vector<FailureHint>& hints) {
  const std::string vp = store.vhostPath(domain);
  auto snap = readManaged(*this, domain, vp);
  if (!snap) return std::unexpected(snap.error());
  auto model = changeModel(domain, snap->data, env, edit);
  if (!model) return std::unexpected(model.error());
  auto next = renderModel(*model);
  if (!next) return std::unexpected(next.error());

  EditOutcome out;
  ApplyResult& r = out.result;
  r.nginx = runner.status();
  r.domain = std::string(domain);
  r.vhostPath = vp;
  if (*next == snap->data) {
    r.changed = false;
    r.applied = true;
    r.testSkipped = true;
    r.reloadSkipped = true;
    out.state = std::move(*model);
    return out;
  }

  auto written = writeAndApply(*this, domain, *snap, *next, *model, check, hints);
  if (!written) return std::unexpected(written.error());
  vhost::pruneBackups(store, domain, written->backupPath);
  const auto& test = written->applied.test;
  const auto& reload = written->applied.reload;
  r.reloadHint = written->applied.reloadHint;
  r.changed = true;
  r.backupPath = written->backupPath;
  r.testPassed = test.passed();
  r.testSkipped = test.skipped();
  r.reloaded = reload.passed();
  r.reloadSkipped = reload.skipped();
  r.applied = written->applied.ok();
  out.state = std::move(*model);
  return out;
}

}  // namespace tarv::site
