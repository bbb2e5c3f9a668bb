/*
 * Creates and deletes a site's vhost, then has nginx test and reload the result. Both methods run
 * the cheap refusals first, then take the manifest lock and, inside it, change the files, fill an
 * ApplyPlan with an undo step and texts, and pass that plan to testAndReload. Old backups are
 * pruned only after that call succeeds, and the JSON answer is built last, still under the lock.
 * The handlers at the end decode the raw params, call these methods and turn their results into
 * text.
 */
#include "site/lifecycle.h"

#include <functional>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "nginx/apply.h"
#include "nginx/ports.h"
#include "settings/siteroot.h"
#include "site/authfile.h"
#include "site/php.h"
#include "vhost/backups.h"
#include "vhost/parse.h"
#include "vhost/transactions.h"

namespace tarv::site {

// These two get external linkage from the extern declarations in the included header; without that
// include, a const at namespace scope would be private to this file and other users would fail to
// link.
const std::string_view kCreateNotAppliedMessage =
    "配置已保存，但本机没有可用的 nginx，尚未生效：安装并启动 nginx "
    "后重新建站即可生效（也可以在「连接配置」里连接已检测到的 "
    "nginx 容器）。";
const std::string_view kDeleteNotAppliedMessage =
    "配置已删除，但本机没有可用的 nginx，校验与重载未执行：安装并启动 nginx 后再确认一次即可。";

// A create or delete runs whole, its test, reload and undo included, under
// the manifest lock, as an edit does: another process's change never lands
// between its write and its test or reload (nginx would read a conf.d that
// changes under it, and refuse or fail for a change that is not this one).

// ---------------------------------------------------------------------------
// site.create

std::expected<ordered_json, Error> SiteService::create(std::string_view domain, bool /*defaultServer*/,
                                                       std::string_view root, int port, std::string_view phpVersion) {
  // Stays empty when the version is blank or only spaces, which means a site without PHP. A
  // version that cannot be resolved ends the call here, before the lock is taken or a vhost is
  // written.
  std::optional<vhost::PhpState> php;
  if (!base::trimSpace(phpVersion).empty()) {
    auto choice = resolvePHPState(phpVersion, "", effectiveSettings, env);
    if (!choice) return std::unexpected(choice.error());
    php = vhost::PhpState{choice->version, choice->socket};
  }
  if (auto e = preflightWrite()) return std::unexpected(*e);
  // A port of 0 or less is checked as 80, while createSite below still receives the port as it was
  // given.
  if (auto e = nginx::busyPortErr(runner, port > 0 ? port : 80, "port")) return std::unexpected(*e);
  return store.underManifestLock<ordered_json>([&]() -> std::expected<ordered_json, Error> {
    auto made = vhost::createSite(store, domain, root, port, php);
    if (!made) return std::unexpected(made.error());

    // A failed reload keeps the file: the site is saved but not in effect.
    const std::string lead = "站点已写入但 nginx 重载失败，当前未生效（vhost: " + made->vhostPath + "）";
    nginx::ApplyPlan plan;
    plan.texts = {"nginx 配置校验失败，已回滚 vhost: ", nginx::kTestUndoFailed, nginx::kCheckUndoFailed, lead + ": ",
                  nginx::kReloadUndoFailed};
    // The plan's lambdas capture locals of this block by reference, so the plan must not outlive
    // it; testAndReload uses it while they are still alive.
    plan.undo = [&] { return vhost::rollbackCreate(store, domain, *made); };
    plan.undoFailedReload = false;
    plan.serverName = std::string(domain);
    plan.ownFileName = std::string(base::baseName(made->vhostPath));
    // Speaks up only for the reload stage. The lead is put in front of the root-permission error,
    // so the caller still learns that the vhost was written and where it is.
    plan.failureHint = [&](nginx::ApplyStage stage, const nginx::CommandOutcome& o) -> std::optional<Error> {
      if (stage != nginx::ApplyStage::kReload) return std::nullopt;
      auto e = nginx::needRootCommandErr(o, "nginx 重载");
      if (e) e->message = lead + "：" + e->message;
      return e;
    };
    auto done = nginx::testAndReload(runner, plan);
    if (!done) return std::unexpected(done.error());
    const auto& test = done->test;
    const auto& reload = done->reload;
    // Comes after the error return above, because the undo may still need the backup until test
    // and reload are settled.
    vhost::pruneBackups(store, domain, made->backupPath);

    const std::string defaultRoot = settings::defaultSiteRoot(env, domain).first;
    // The root shown is chosen in three steps: the default for a blank argument, else the
    // argument, and then the root directive of the written file if it has one. An argument of "  "
    // thus first gives the default root, which the directive may replace.
    std::string rootShown = base::trimSpace(root).empty() ? defaultRoot : std::string(root);
    std::optional<vhost::PhpState> written;
    // The answer reports what the file on disk says rather than what was asked for. A failed read
    // is no error: the root chosen above stays, and PHP is reported as not enabled.
    if (auto data = base::readFile(made->vhostPath)) {
      if (auto r = vhost::parseRootDirective(*data); !r.empty()) rootShown = r;
      written = vhost::parsePHPState(vhost::scanBlocks(*data));
    }

    // Needs both steps to pass: a passed test with a reload that did not pass gives
    // "saved_not_applied" and the message, though config_saved stays true.
    const bool applied = test.passed() && reload.passed();
    ordered_json j = ordered_json::object();
    runner.status().appendTo(j);
    j["domain"] = domain;
    j["vhost_path"] = made->vhostPath;
    j["root"] = rootShown;
    j["default_root"] = defaultRoot;
    j["default_server"] = false;
    j["test_passed"] = test.passed();
    j["reloaded"] = reload.passed();
    j["applied"] = applied;
    j["config_saved"] = true;
    j["status"] = applied ? "applied" : "saved_not_applied";
    if (!applied) j["message"] = kCreateNotAppliedMessage;
    if (!made->backupPath.empty()) j["backup_path"] = made->backupPath;
    // Taking over an existing vhost counts as created too; the hint is what tells the two cases
    // apart.
    j["created"] = made->created || made->takenOver;
    if (made->takenOver)
      j["hint"] = made->backupPath.empty()
                      ? "conf.d 中已有本插件生成、但不在站点清单中的 vhost（多为中断的建站留下），已接管并改写。"
                      : "conf.d 中已有本插件生成、但不在站点清单中的 "
                        "vhost（多为中断的建站留下），已接管并改写；原内容已备份到 " +
                            made->backupPath + "。";
    if (test.skipped()) j["test_skipped"] = true;
    if (reload.skipped()) j["reload_skipped"] = true;
    j["php_enabled"] = written.has_value();
    if (written && !written->version.empty()) j["php_version"] = written->version;
    if (written && !written->socket.empty()) j["php_socket"] = written->socket;
    if (!done->reloadHint.empty()) j["reload_hint"] = done->reloadHint;
    return j;
  });
}

// ---------------------------------------------------------------------------
// site.delete

std::expected<ordered_json, Error> SiteService::deleteSite(std::string_view domain) {
  if (auto e = preflightWrite()) return std::unexpected(*e);
  return store.underManifestLock<ordered_json>([&]() -> std::expected<ordered_json, Error> {
    // The site's password file goes with its vhost, backed up like it,
    // before the manifest entry and the vhost; an undo writes it back.
    std::optional<RemovedAuthFile> auth;
    // The callback keeps the removed password file in auth, outside the transaction, so that both
    // the failure path below and the plan's undo can restore it.
    auto gone = vhost::deleteSiteWithBackup(store, domain, [&]() -> std::optional<Error> {
      auto removed = removeAuthFileWithBackup(store, domain);
      if (!removed) return removed.error();
      auth = std::move(*removed);
      return std::nullopt;
    });
    if (!gone) {
      // A set auth means the password file was already removed when a later step failed. The
      // caller gets the delete's error, not the outcome of this restore.
      if (auth) (void)auth->restore();
      return std::unexpected(gone.error());
    }

    // A null pointer stands for a step that never ran, and is reported as not passed and skipped.
    // With nothing deleted, both are null, yet applied is true because there is no change left to
    // take effect.
    auto answer = [&](const nginx::CommandOutcome* test, const nginx::CommandOutcome* reload,
                      const std::string& reloadHint) {
      const bool testPassed = test && test->passed();
      const bool reloaded = reload && reload->passed();
      const bool applied = !gone->deleted || (testPassed && reloaded);
      ordered_json j = ordered_json::object();
      runner.status().appendTo(j);
      j["domain"] = domain;
      j["vhost_path"] = gone->vhostPath;
      j["applied"] = applied;
      j["status"] = applied ? "applied" : "saved_not_applied";
      if (!applied) j["message"] = kDeleteNotAppliedMessage;
      j["deleted"] = gone->deleted;
      if (!gone->backupPath.empty()) j["backup_path"] = gone->backupPath;
      j["test_passed"] = testPassed;
      j["reloaded"] = reloaded;
      if (!test || test->skipped()) j["test_skipped"] = true;
      if (!reload || reload->skipped()) j["reload_skipped"] = true;
      if (!reloadHint.empty()) j["reload_hint"] = reloadHint;
      return j;
    };
    if (!gone->deleted) return answer(nullptr, nullptr, "");

    // Unlike create, this plan leaves undoFailedReload at its default, and its reload texts speak
    // of a restored backup.
    nginx::ApplyPlan plan;
    plan.texts = {"删除后 nginx 配置校验失败，已恢复备份: ",
                  "删除后 nginx 配置校验失败且恢复备份失败: {}；校验输出: {}", nginx::kCheckUndoFailed,
                  "删除后 nginx 重载失败，已恢复备份: ", "删除后 nginx 重载失败且恢复备份失败: {}；重载输出: {}"};
    // Both restores are attempted even if the first fails. The vhost's error wins; the password
    // file's error is returned only when the vhost came back, so one failure is never hidden by
    // the other's success.
    plan.undo = [&]() -> pluginapi::Status {
      auto r = vhost::rollbackDelete(store, domain, *gone);
      if (!auth) return r;
      if (auto back = auth->restore(); !back && r) return back;
      return r;
    };
    auto applied = nginx::testAndReload(runner, plan);
    if (!applied) return std::unexpected(applied.error());
    vhost::pruneBackups(store, domain, gone->backupPath);
    return answer(&applied->test, &applied->reload, applied->reloadHint);
  });
}

// ---------------------------------------------------------------------------
// Handlers

std::expected<std::string, Error> createHandler(SiteService& svc, std::string_view params) {
  auto p = parseSiteParams(params);
  if (!p) return std::unexpected(p.error());
  // A missing default-server flag becomes false, but create ignores the argument and always
  // answers default_server as false.
  return answerText(svc.create(p->domain, p->defaultServer.value_or(false), p->root, p->port, p->phpVersion));
}

std::expected<std::string, Error> deleteHandler(SiteService& svc, std::string_view params) {
  auto p = parseSiteParams(params);
  if (!p) return std::unexpected(p.error());
  return answerText(svc.deleteSite(p->domain));
}

}  // namespace tarv::site
