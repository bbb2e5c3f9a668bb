#include "vhost/transactions.h"

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/params.h"
#include "base/strings.h"
#include "nginx/command.h"
#include "settings/siteroot.h"
#include "vhost/conftokens.h"
#include "vhost/intent.h"
#include "vhost/parse.h"
#include "vhost/render.h"

namespace tarv::vhost {

namespace {

std::string joinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace

Status validateRootPath(std::string_view root) {
  if (root.size() > base::kMaxParamBytes)
    return pluginapi::fail("超过 " + std::to_string(base::kMaxParamBytes) + " 字节（nginx 单个参数的上限）");
  if (root.empty() || root.front() != '/') return pluginapi::fail("必须是绝对路径");
  if (base::cleanPath(root) != root) return pluginapi::fail("不能含冗余路径分量");
  for (char c : root.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '/' || c == '@' || c == '+' || c == '-';
    if (!ok) return pluginapi::fail("仅允许字母数字与 ._/@+-，禁止空白、分号、花括号与换行");
  }
  return {};
}

namespace {

// Directories whose files a site must never serve: the root is refused when
// it is one of them or lies inside one.
constexpr std::string_view kSystemDirs[] = {"/etc", "/proc", "/sys", "/dev",   "/boot", "/root",   "/usr",
                                            "/bin", "/sbin", "/lib", "/lib64", "/run",  "/var/lib"};

std::optional<std::string> systemPlaceOf(const std::string& root, const VHostStore& store) {
  if (root == "/") return std::string("/");
  for (std::string_view d : kSystemDirs)
    if (base::pathWithin(root, d)) return std::string(d);
  const std::string state = base::cleanPath(store.stateDir());
  if (root == state || base::pathWithin(root, store.backupDir())) return state;
  return std::nullopt;
}

}  // namespace

Status validateRootPlace(const VHostStore& store, std::string_view rootIn) {
  const std::string root = base::cleanPath(rootIn);
  for (const std::string& r : {root, base::resolvedPath(root)}) {
    if (auto place = systemPlaceOf(r, store)) {
      const std::string where = r == root ? std::string() : "（实际位置 " + r + "）";
      return pluginapi::fail("不能使用系统目录或插件状态目录 " + *place + " 及其子目录" + where +
                             "：站点会把其中的文件公开出去");
    }
  }
  auto st = base::statPath(root);
  if (st && !st->isDir()) return pluginapi::fail(root + " 已存在但不是目录");
  return {};
}

// ---------------------------------------------------------------------------
// create

namespace {

// What lies at the vhost path before a create writes it.
struct ExistingVHost {
  bool there = true;                // anything at the path, a link included
  std::optional<std::string> old;   // its bytes, when the manifest owns the path and they could be read
  std::optional<Fault> readFailed;  // why they could not
};

// Whether anything is at the vhost path, a link included (a dangling link is
// a file of someone else's, not room for a new one); only "does not exist"
// means nothing is there. A file the manifest owns is read once: it is both
// the model to keep and the content to back up.
std::expected<ExistingVHost, Error> lookAtVHostPath(const std::string& vp, bool ownsPath) {
  ExistingVHost out;
  if (auto there = base::lstatPath(vp); !there) {
    if (!there.error().notExist())
      return std::unexpected(Error::make("E_INTERNAL", "读取 vhost 失败: " + there.error().text));
    out.there = false;
  }
  if (out.there && ownsPath) {
    if (auto data = base::readFile(vp)) {
      out.old = std::move(*data);
    } else {
      out.readFailed = data.error();
    }
  }
  return out;
}

// The model a create writes: a new site, or the managed site's own model with
// the new root (when one was given) and port.
SiteState createdModel(std::string_view domain, std::string_view rootParam, const std::string& root, int port,
                       const std::optional<PhpState>& php, const std::optional<std::string>& managedOld) {
  SiteState model = newSiteState();
  model.domain = std::string(domain);
  model.root = root;
  model.port = port;
  model.index = {"index.html"};
  if (managedOld) {
    model = parseSiteState(domain, *managedOld, root);
    if (!rootParam.empty()) model.root = root;
    model.port = port;
  }
  if (php) model.php = *php;
  return model;
}

// Undoes a create's vhost write the way it was made (its manifest write failed).
void undoCreateWrite(const VHostStore& store, std::string_view domain, const std::string& vp, const CreateResult& out) {
  if (store.usesChannel()) {
    if (out.previous) {
      (void)store.writeVHostRaw(domain, *out.previous);
    } else {
      (void)store.deleteVHost(domain);
    }
  } else if (!out.backupPath.empty()) {
    (void)restoreBackup(out.backupPath, vp, out.previousModified);
  } else {
    (void)removeFileAndForget(vp);
  }
}

// A regular file at the vhost path that carries the plugin's header for
// exactly this domain.
bool isOwnOrphan(std::string_view domain, const std::string& vp) {
  auto st = base::lstatPath(vp);
  if (!st || !st->isRegular()) return false;
  auto data = base::readFile(vp);
  return data && isManagedVHostContent(domain, *data);
}

// createSite's work once the manifest lock is held; with given, that model
// is the new site's.
std::optional<Error> createLocked(const VHostStore& store, std::string_view domain, std::string_view rootParam,
                                  int port, const std::optional<PhpState>& php, const SiteState* given,
                                  CreateResult& out) {
  const std::string vp = store.vhostPath(domain);
  if (auto r = store.validateManagedPath(vp); !r) return Error::make("E_INVALID", "非法 vhost 路径: " + r.error().text);
  if (auto r = base::mkdirAll(store.dir, 0755); !r)
    return Error::make("E_INTERNAL", "创建 conf.d 目录失败: " + r.error().text);

  std::string root(given ? std::string_view(given->root) : rootParam);
  if (given) port = given->port;
  if (root.empty()) root = settings::defaultSiteRoot(store.env, domain).first;
  if (port == 0) port = 80;
  if (port < 1 || port > 65535) return Error::make("E_INVALID", "port 必须在 1..65535");
  if (auto r = validateRootPath(root); !r) return Error::make("E_INVALID", "root 非法: " + r.error().text);
  // A root the caller gave; the default one is the operator's choice.
  if (!rootParam.empty()) {
    if (auto r = validateRootPlace(store, root); !r) return Error::make("E_INVALID", "root 非法: " + r.error().text);
  }

  auto manifest = store.loadManifest();
  if (!manifest) return manifest.error();
  auto entry = manifest->sites.find(std::string(domain));
  const bool managed = entry != manifest->sites.end();
  const bool ownsPath = managed && entry->second == vp;
  if (given && managed)
    return Error::make("E_CONFLICT", "目标站点 " + std::string(domain) + " 已存在（克隆不覆盖已有站点）");

  auto existing = lookAtVHostPath(vp, ownsPath);
  if (!existing) return existing.error();
  const std::string content =
      given ? renderVHost(*given)
            : renderVHost(createdModel(domain, rootParam, root, port, php, ownsPath ? existing->old : std::nullopt));
  if (namesDefaultServer(content)) return Error::make("E_INTERNAL", "生成的 vhost 含 default_server，拒绝落盘");

  // Only a file the manifest records at exactly this path may be replaced,
  // or one of the plugin's own that no entry names (what a create killed
  // before this record of changes existed left behind): it is taken over.
  const bool orphan = existing->there && !managed && isOwnOrphan(domain, vp);
  if (existing->there && !ownsPath && !orphan) {
    return nginx::conflictErr("目标 vhost 已存在但不在本插件清单中，拒绝覆盖: " + vp,
                              "这是宿主已有的文件，插件不会自动删除或覆盖；请把它改名或迁移到别处后重试。");
  }
  if (orphan) {
    auto data = base::readFile(vp);
    if (!data) return Error::make("E_INTERNAL", "读取原 vhost 以备份失败: " + data.error().text);
    existing->old = std::move(*data);
    out.takenOver = true;
  }
  if (auto r = noteVHostChange(store, domain); !r) return Error::make("E_INTERNAL", r.error().text);
  if ((ownsPath || orphan) && existing->there) {
    if (existing->readFailed)
      return Error::make("E_INTERNAL", "读取原 vhost 以备份失败: " + existing->readFailed->text);
    out.previous = *existing->old;
    out.previousModified = modTimeOf(vp);
    if (!store.usesChannel()) {
      auto bp = store.writeBackupFile(domain, *existing->old);
      if (!bp) return Error::make("E_INTERNAL", "备份原 vhost 失败: " + bp.error().text);
      out.backupPath = *bp;
    }
  }

  if (auto r = store.writeVHost(domain, content); !r) {
    if (!out.backupPath.empty()) (void)restoreBackup(out.backupPath, vp, out.previousModified);
    Error e = nginx::vhostWriteErr(store.dir, r.error());
    if (store.usesChannel() && outcomeUnknown(r.error()))
      e.message += store.undoUnknownOutcome(domain, out.previous).note;
    return e;
  }

  SiteManifest next = *manifest;
  next.sites[std::string(domain)] = vp;
  if (auto r = store.writeManifest(next); !r) {
    undoCreateWrite(store, domain, vp, out);
    return Error::make("E_INTERNAL", "更新站点清单失败: " + r.error().text);
  }

  (void)removeFileAndForget(store.disabledVHostPath(domain));
  out.vhostPath = vp;
  out.created = !managed && !orphan;
  return std::nullopt;
}

}  // namespace

std::expected<CreateResult, Error> createSite(const VHostStore& store, std::string_view domain,
                                              std::string_view rootParam, int port,
                                              const std::optional<PhpState>& php) {
  CreateResult out;
  std::optional<Error> err = store.withManifestLock(
      [&]() -> std::optional<Error> { return createLocked(store, domain, rootParam, port, php, nullptr, out); });
  if (err) return std::unexpected(*err);
  return out;
}

std::expected<CreateResult, Error> createSite(const VHostStore& store, const SiteState& model) {
  CreateResult out;
  std::optional<Error> err = store.withManifestLock([&]() -> std::optional<Error> {
    return createLocked(store, model.domain, model.root, model.port, model.php, &model, out);
  });
  if (err) return std::unexpected(*err);
  return out;
}

// ---------------------------------------------------------------------------
// delete

std::expected<DeleteResult, Error> deleteSiteWithBackup(const VHostStore& store, std::string_view domain,
                                                        const std::function<std::optional<Error>()>& beforeEntryGoes) {
  DeleteResult out;
  std::optional<Error> err = store.withManifestLock([&]() -> std::optional<Error> {
    const std::string vp = store.vhostPath(domain);
    out.vhostPath = vp;
    if (auto r = store.validateManagedPath(vp); !r)
      return Error::make("E_INVALID", "非法 vhost 路径: " + r.error().text);
    auto manifest = store.loadManifest();
    if (!manifest) return manifest.error();
    auto entry = manifest->sites.find(std::string(domain));
    if (entry == manifest->sites.end()) return std::nullopt;  // not managed: nothing touched
    if (entry->second != vp) {
      return nginx::conflictErr(
          "清单中的 vhost 路径与当前配置不一致，拒绝删除: " + entry->second + "（当前路径 " + vp + "）",
          "请先确认 host_conf_dir / 内核受控写目录是否被改过；插件不会按旧路径误删宿主文件。");
    }

    if (auto data = base::readFile(vp)) {
      out.previous = std::move(*data);
      out.previousModified = modTimeOf(vp);
    } else if (!data.error().notExist()) {
      return Error::make("E_INTERNAL", "读取待删除 vhost 以备份失败: " + data.error().text);
    }
    nameChange("delete", domain);
    if (auto r = noteVHostChange(store, domain); !r) return Error::make("E_INTERNAL", r.error().text);
    if (!store.usesDeleteChannel() && out.previous) {
      auto bp = store.writeBackupFile(domain, *out.previous);
      if (!bp) return Error::make("E_INTERNAL", "备份待删除 vhost 失败: " + bp.error().text);
      out.backupPath = *bp;
    }
    // The disabled copy goes too; an undo writes it back.
    if (auto copy = base::readFile(store.disabledPath(domain))) out.disabledPrevious = std::move(*copy);
    if (beforeEntryGoes) {
      if (auto e = beforeEntryGoes()) {
        if (!out.backupPath.empty()) (void)base::removeFile(out.backupPath);
        out.backupPath.clear();
        return e;
      }
    }

    // The entry goes first, then the file (see the ordering rule).
    SiteManifest next = *manifest;
    next.sites.erase(std::string(domain));
    if (auto r = store.writeManifest(next); !r) {
      // Nothing was deleted; the backup is not needed.
      if (!out.backupPath.empty()) (void)base::removeFile(out.backupPath);
      out.backupPath.clear();
      return Error::make("E_INTERNAL", "更新站点清单失败: " + r.error().text);
    }
    if (auto r = store.deleteVHost(domain); !r) {
      Error e = nginx::vhostDeleteErr(store.dir, r.error());
      if (store.usesDeleteChannel() && outcomeUnknown(r.error()) && out.previous) {
        // The host may have removed the file: it is written back before the
        // entry returns, and without it the entry stays away.
        auto undo = store.undoUnknownOutcome(domain, out.previous);
        e.message += undo.note;
        if (!undo.undone) return e;
      }
      if (auto back = store.writeManifest(*manifest); !back) e.message += "；恢复站点清单失败: " + back.error().text;
      return e;
    }

    (void)removeFileAndForget(store.disabledPath(domain));
    (void)removeFileAndForget(vp + ".disabled");
    out.deleted = true;
    return std::nullopt;
  });
  if (err) return std::unexpected(*err);
  return out;
}

// ---------------------------------------------------------------------------
// rollbacks

Status rollbackCreate(const VHostStore& store, std::string_view domain, const CreateResult& r) {
  std::vector<std::string> fileProblems;
  std::vector<std::string> manifestProblems;
  const std::string& vp = r.vhostPath;

  auto undoFile = [&] {
    if (store.usesChannel()) {
      // The write went through the channel: undo it there.
      if (r.created || !r.previous) {
        if (auto e = store.deleteVHost(domain); !e)
          fileProblems.push_back((r.created ? "删除新建 vhost: " : "删除 vhost: ") + e.error().text);
      } else if (auto e = store.writeVHostRaw(domain, *r.previous); !e) {
        fileProblems.push_back("恢复原 vhost: " + e.error().text);
      }
      return;
    }
    if (r.created) {
      if (auto e = removeFileAndForget(vp); !e) fileProblems.push_back("删除新建 vhost: " + e.error().text);
    } else if (!r.backupPath.empty()) {
      if (auto e = restoreBackup(r.backupPath, vp, r.previousModified); !e)
        fileProblems.push_back("恢复 vhost 备份: " + e.error().text);
    } else {
      if (auto e = removeFileAndForget(vp); !e) fileProblems.push_back("删除 vhost: " + e.error().text);
    }
  };

  auto fixManifest = [&]() -> bool {
    auto m = store.loadManifest();
    if (!m) {
      manifestProblems.push_back(m.error().message);
      return false;
    }
    if (r.created || r.takenOver) {
      m->sites.erase(std::string(domain));
    } else {
      m->sites[std::string(domain)] = vp;
    }
    if (auto e = store.writeManifest(*m); !e) manifestProblems.push_back("更新清单: " + e.error().text);
    return true;
  };

  std::optional<Error> lockErr = store.withManifestLock([&]() -> std::optional<Error> {
    if (r.created || r.takenOver) {
      // The entry goes before the file (see the ordering rule).
      fixManifest();
      undoFile();
    } else {
      undoFile();
      fixManifest();
    }
    return std::nullopt;
  });
  if (lockErr) return pluginapi::fail(lockErr->message);
  std::vector<std::string> all = fileProblems;
  all.insert(all.end(), manifestProblems.begin(), manifestProblems.end());
  if (all.empty()) return {};
  return pluginapi::fail(joinProblems(all));
}

Status rollbackDelete(const VHostStore& store, std::string_view domain, const DeleteResult& r) {
  std::vector<std::string> problems;
  std::optional<Error> lockErr = store.withManifestLock([&]() -> std::optional<Error> {
    // From here on a kill leaves a change to undo, never a delete to finish.
    if (auto n = noteUndo(); !n) problems.push_back("记录撤销失败: " + n.error().text);
    if (store.usesDeleteChannel()) {
      // The delete went through the channel: write the removed content back there.
      if (r.previous) {
        if (auto e = store.writeVHostRaw(domain, *r.previous); !e)
          problems.push_back("恢复删除备份: " + e.error().text);
      }
    } else if (!r.backupPath.empty()) {
      if (auto e = restoreBackup(r.backupPath, r.vhostPath, r.previousModified); !e)
        problems.push_back("恢复删除备份: " + e.error().text);
    }
    if (r.disabledPrevious) {
      if (auto e = atomicWriteAndForget(store.disabledPath(domain), *r.disabledPrevious); !e)
        problems.push_back("恢复停用备份: " + e.error().text);
    }
    // An entry is only given back to a site that has a file again: an entry
    // naming neither a vhost nor a disabled copy would close every request.
    auto missing = [](const std::string& path) {
      auto st = base::lstatPath(path);
      return !st && st.error().notExist();
    };
    if (missing(r.vhostPath) && missing(store.disabledPath(domain))) {
      problems.push_back("站点清单未恢复：" + r.vhostPath + " 与停用备份都不存在");
      return std::nullopt;
    }
    auto m = store.loadManifest();
    if (!m) {
      problems.push_back(m.error().message);
      return std::nullopt;
    }
    m->sites[std::string(domain)] = r.vhostPath;
    if (auto e = store.writeManifest(*m); !e) problems.push_back("更新清单: " + e.error().text);
    return std::nullopt;
  });
  if (lockErr) return pluginapi::fail(lockErr->message);
  if (problems.empty()) return {};
  return pluginapi::fail(joinProblems(problems));
}

}  // namespace tarv::vhost
