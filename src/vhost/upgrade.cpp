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
Status readInto(int dirFd, const char* name, const std::string& path, std::string& buf) {
  buf.clear();
  const base::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return pluginapi::fail(Fault::os(errno, "open " + path));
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
// The run

V2UpgradeOutcome runV2UpgradeFromManifest(const VHostStore& store, const SiteManifest& manifest,
                                          const nginx::NginxRunner* runner, bool mayWrite) {
  V2UpgradeResult result;
  result.total = static_cast<int>(manifest.sites.size());
  if (manifest.sites.empty()) return {result, std::nullopt};

  // Plan. Only the items to rewrite are kept. A file the memo knows with
  // its present stat costs one fstatat; any other costs that fstatat, one
  // read, one parse and one render, with the read buffer reused.
  std::vector<V2UpgradeItem> plan;
  std::vector<SeenVHost> seen;
  seen.reserve(manifest.sites.size());
  std::string buf;
  const std::int64_t recordedAt = memoClockNow();  // before any stat: the racy rule compares with it
  // Every live vhost lies in the vhost directory: walk its path once.
  const std::string vdir = store.vhostDir();
  const base::UniqueFd dir(::open(vdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int dirFd = dir.get();
  for (const auto& [domain, recorded] : manifest.sites) {  // ascending byte order
    const std::string path = store.vhostPath(domain);
    if (recorded != path)
      return upgradeFailClosed(
          "站点清单路径与当前布局不一致：" + recorded + "（当前 " + path + "），无法确认全部 vhost", result);
    const std::string name = vhostFileName(domain);
    // (A domain of a hand-edited manifest holding "/" takes the full path.)
    const bool inDir = dirFd >= 0 && name.find('/') == std::string::npos;
    // The live file, else the disabled copy; each stat'ed once, and read
    // unless the memo knows it with that stat.
    bool disabled = false;
    std::string copy;
    std::optional<FileStamp> stamp;
    Status r;
    struct stat st {};
    const int rc = inDir ? ::fstatat(dirFd, name.c_str(), &st, 0) : ::stat(path.c_str(), &st);
    const bool missing = rc != 0 && errno == ENOENT;
    if (rc == 0) {
      stamp = stampOf(st);
      if (auto known = findCurrentVHost(path, *stamp)) {
        result.serverBlocks += known->serverBlocks;
        ++result.alreadyCurrent;
        seen.push_back(SeenVHost{false, std::move(known)});
        continue;
      }
    }
    if (missing)
      r = pluginapi::fail(Fault::os(ENOENT, "open " + path));
    else
      r = inDir ? readInto(dirFd, name.c_str(), path, buf) : readInto(AT_FDCWD, path.c_str(), path, buf);
    if (!r) {
      if (!r.error().notExist())
        return {result, Error::make("E_INTERNAL", "读取 vhost 失败（" + domain + "）: " + r.error().text)};
      copy = store.disabledPath(domain);
      stamp.reset();
      if (::stat(copy.c_str(), &st) == 0) {
        stamp = stampOf(st);
        if (auto known = findCurrentVHost(copy, *stamp)) {
          ++result.disabled;
          ++result.alreadyCurrent;
          seen.push_back(SeenVHost{true, std::move(known)});
          continue;
        }
      }
      if (auto d = readInto(AT_FDCWD, copy.c_str(), copy, buf); !d) {
        if (d.error().notExist()) {
          auto out = upgradeFailClosed("清单登记的站点既没有启用中的 vhost、也没有停用备份：" + domain, result);
          out.siteWithoutFiles = true;
          return out;
        }
        return {result, Error::make("E_INTERNAL", "读取停用备份失败（" + domain + "）: " + d.error().text)};
      }
      disabled = true;
    }
    // isManagedVHostContent, keeping the block count for a current file.
    const int blocks = hasManagedHeader(domain, buf) ? countServerBlocks(buf) : 0;
    if (blocks < 1) return upgradeFailClosed("无法确认 vhost 由本插件生成，拒绝自动重渲染：" + path, result);
    SiteState model = parseSiteState(domain, buf);
    std::string next = renderVHost(model);
    const bool current = next == buf;
    auto facts = std::make_shared<VHostFacts>();
    facts->serverBlocks = current ? blocks : countServerBlocks(next);
    facts->rootDirective = parseRootDirective(current ? buf : next);
    facts->php = current ? std::move(model.php) : parsePHPState(scanBlocks(next));
    if (!disabled) result.serverBlocks += facts->serverBlocks;
    if (disabled) ++result.disabled;
    if (current) {
      ++result.alreadyCurrent;
      if (stamp) rememberCurrentVHost(disabled ? copy : path, *stamp, recordedAt, facts);
      seen.push_back(SeenVHost{disabled, std::move(facts)});
      continue;
    }
    ++result.rewritten;
    seen.push_back(SeenVHost{disabled, std::move(facts)});
    plan.push_back(V2UpgradeItem{domain, path, disabled, std::move(buf), std::move(next)});
    buf = std::string();
  }

  if (plan.empty()) {
    result.verified = true;
    result.note = "全部 vhost 已是 nginx.vhost.v2 形态，无需重渲染";
    V2UpgradeOutcome out{result, std::nullopt};
    out.seen = std::move(seen);
    return out;
  }

  if (!mayWrite) {
    V2UpgradeOutcome out{result, std::nullopt};
    out.needsWrite = true;
    return out;
  }

  if (runner == nullptr) {
    result.reverted = true;
    result.note = "命令层构造失败，未写盘，旧配置保持不变";
    return {result, Error::make("E_INTERNAL", "没有可用的 nginx 命令层，无法验证重渲染")};
  }

  // The files are rendered whole, so whatever was edited by hand in them is
  // lost by the rewrite: the old bytes of every file to rewrite are kept
  // first, as an edit keeps them, and the operator is told where. Without a
  // backup nothing is written.
  // A run that is rolled back has put the old bytes back in place: its
  // backups go again, so that a run retried by every request does not pile
  // them up.
  std::vector<std::string> backups;
  backups.reserve(plan.size());
  auto rollback = [&](const std::vector<const V2UpgradeItem*>& written, std::string code, std::string message) {
    V2UpgradeOutcome out = rollbackV2Upgrade(store, result, written, *runner, std::move(code), std::move(message));
    if (out.result.reverted)
      for (const auto& b : backups) (void)base::removeFile(b);
    return out;
  };
  for (const V2UpgradeItem& item : plan) {
    auto backup = store.writeBackupFile(item.domain, item.old);
    if (!backup)
      return rollback({}, "E_INTERNAL",
                      "备份 vhost 失败（" + (item.disabled ? store.disabledPath(item.domain) : item.path) +
                          "）: " + backup.error().text);
    backups.push_back(std::move(*backup));
  }

  // Write, in planning order.
  std::vector<const V2UpgradeItem*> written;
  written.reserve(plan.size());
  for (const V2UpgradeItem& item : plan) {
    Status w = item.disabled ? atomicWrite(store.disabledPath(item.domain), item.next)
                             : store.writeVHostRaw(item.domain, item.next);
    if (!w) {
      // A channel write that timed out may have been carried out: it is put
      // back with the others.
      std::string message = "写入 vhost 失败（" + item.path + "）: " + w.error().text;
      if (!item.disabled && store.usesChannel() && outcomeUnknown(w.error())) {
        written.push_back(&item);
        message += "；通道超时，结果未知：已一并写回原内容";
      }
      return rollback(written, "E_INTERNAL", std::move(message));
    }
    written.push_back(&item);
  }

  // Prove it: test, check that the fixed include line covers every managed
  // server block of the dump, reload; and only after a test that ran.
  Restored restored;
  nginx::ApplyPlan prove;
  prove.texts = {"升级后 nginx 配置校验失败：", {}, {}, "升级后 nginx 重载失败：", {}};
  // The restore's remarks go into the answer (finishRollback), so it never fails here.
  prove.undo = [&]() -> Status {
    restored = restoreWritten(store, written);
    return {};
  };
  prove.check = [&](const nginx::CommandOutcome& test) -> std::optional<Error> {
    result.testPassed = test.passed();
    if (!test.ran) return std::nullopt;
    const auto dump = runner->runDump();
    if (!dump.passed() || base::trimSpace(dump.output).empty()) return std::nullopt;
    const int covered = countDirectiveLines(dump.output, kCoverageLine);
    if (covered >= result.serverBlocks) return std::nullopt;
    return Error::make("E_CONFLICT",
                       fmt::format("升级后 nginx -T 覆盖度不足：固定 include 出现 {} 次，已管理 server 块 {} 个",
                                   covered, result.serverBlocks));
  };
  prove.reloadOnlyAfterTest = true;
  auto applied = nginx::testAndReload(*runner, prove);
  if (!applied) {
    V2UpgradeOutcome out =
        finishRollback(result, restored, written.size(), *runner, applied.error().code, applied.error().message);
    if (out.result.reverted)
      for (const auto& b : backups) (void)base::removeFile(b);
    return out;
  }
  const auto& test = applied->test;
  result.reloaded = applied->reload.passed();
  // The rewrite stays: tell the operator where each file's old bytes are.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const V2UpgradeItem& item = plan[i];
    upgradeLogger().warn(
        "site vhost 已整体重渲染，原内容（可能含手工改动）已备份",
        {{"path", item.disabled ? store.disabledPath(item.domain) : item.path}, {"backup", backups[i]}});
  }
  result.configValid = result.verified = result.testPassed;
  if (!test.ran) result.note = "nginx 校验/重载被显式跳过（mode=off 或无可用 nginx）：配置已重渲染但未验证";
  V2UpgradeOutcome out{result, std::nullopt};
  out.seen = std::move(seen);
  return out;
}

// ---------------------------------------------------------------------------
// The step every store construction runs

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
  // The common case (every file current) reads without the lock. Anything
  // else is decided again under the manifest lock, where no other process's
  // create or delete is half done: a site without files may be a delete in
  // flight, and a rewrite must not bring back a file that a delete in another
  // process removes meanwhile.
  std::shared_ptr<const SiteManifest> seen = std::move(*manifest);
  V2UpgradeOutcome out = runV2UpgradeFromManifest(store, *seen, runner, false);
  if (out.siteWithoutFiles || out.needsWrite) {
    bool locked = false;
    (void)store.withManifestLock([&]() -> std::optional<Error> {
      locked = true;
      auto again = store.loadManifestUnlocked();
      // An unreadable manifest is left to the operations, as above.
      out = again ? runV2UpgradeFromManifest(store, *again, runner) : V2UpgradeOutcome{};
      seen = again ? std::make_shared<const SiteManifest>(std::move(*again)) : nullptr;
      return std::nullopt;
    });
    // No lock to be had (say a conf.d the plugin may not create): decide
    // without it rather than leave the files unconverted.
    if (!locked) out = runV2UpgradeFromManifest(store, *seen, runner);
  }
  if (!out.err) {
    store.manifestAtStart = std::move(seen);
    store.seenAtStart = std::move(out.seen);
    store.seenGeneration = memoGeneration();
  }
  store.upgradeResult = out.result;
  store.upgradeErr = out.err;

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

void runStoreUpgrade(VHostStore& store, const nginx::NginxRunner* runner) {
  store.upgradeResult = V2UpgradeResult{};
  store.upgradeErr.reset();
  ensureV2Upgrade(store, runner);
}

}  // namespace tarv::vhost
