#include "vhost/upgrade.h"

#include <fmt/format.h>

#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "nginx/apply.h"
#include "vhost/intent.h"
#include "vhost/parse.h"
#include "vhost/render.h"

namespace tarv::vhost {

namespace {

constexpr std::string_view kRevertedHint =
    "升级到 nginx.vhost.v2 失败，已回退到 v1 类目与旧内容；P1 暂不生效，P0 CC 与既有站点行为不变";
constexpr std::string_view kIncompleteHint =
    "回退不完整，插件已 fail-closed；请检查内核受控写通道（vhost-write-v1）后重试";

base::Logger& loggerSlot() {
  static base::Logger logger(base::Level::kInfo, 2);
  return logger;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

const base::Logger& upgradeLogger() { return loggerSlot(); }

void setUpgradeLogFd(int fd) { loggerSlot() = base::Logger(base::Level::kInfo, fd < 0 ? 2 : fd); }

// ---------------------------------------------------------------------------
// Rollback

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
      if (auto r = atomicWriteAndForget(store.disabledPath(item.domain), item.old); !r)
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
  Error e{std::move(code), std::move(message), upgradeDetail(result, hint)};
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
// The run: plan (upgradeplan.h), then, when anything differs, back up, write
// and prove.

namespace {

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
    Status s = item.disabled ? atomicWriteAndForget(w.store.disabledPath(item.domain), item.next)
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
V2UpgradeOutcome rewritePlanned(const VHostStore& store, V2UpgradePlan& p, const nginx::NginxRunner& runner) {
  Rewrite w{store, p.items, runner, p.result, {}, {}};
  // Every file to rewrite is noted in the change's record first (intent.h).
  for (const V2UpgradeItem& item : w.plan) {
    auto noted =
        item.disabled ? noteFileChange(w.store.disabledPath(item.domain)) : noteVHostChange(w.store, item.domain);
    if (!noted) return rollBack(w, "E_INTERNAL", noted.error().text);
  }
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
  if (manifest.sites.empty()) return {V2UpgradeResult{}, std::nullopt};
  auto planned = planV2Upgrade(store, manifest);
  if (!planned) return std::move(planned.error());
  V2UpgradePlan& p = *planned;

  if (p.items.empty()) {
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
  return rewritePlanned(store, p, *runner);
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

// What the store keeps: the result and the error that closes the gated
// operations, and, after a run without error, what it saw (so the request's
// later steps need not read the files again).
StoreUpgrade keptOf(Decision& d) {
  StoreUpgrade kept;
  if (!d.out.err) {
    kept.manifest = std::move(d.manifest);
    kept.seen = std::move(d.out.seen);
    kept.seenGeneration = memoGeneration();
  }
  kept.result = d.out.result;
  kept.err = d.out.err;
  return kept;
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

StoreUpgrade runStoreUpgrade(const VHostStore& store, const nginx::NginxRunner* runner) {
  static std::mutex mu;  // one run at a time in the process
  std::lock_guard lock(mu);
  const base::Logger& log = upgradeLogger();

  auto manifest = store.loadManifestRemembered();
  if (!manifest) {
    const std::string err = manifest.error().code + ": " + manifest.error().message;
    log.warn("site vhost v2 升级因清单不可读而跳过；由具体业务方法报错", {{"err", err}});
    return {};
  }
  Decision d = decideUpgrade(store, std::move(*manifest), runner);
  logOutcome(log, d.out);
  return keptOf(d);
}

}  // namespace tarv::vhost
