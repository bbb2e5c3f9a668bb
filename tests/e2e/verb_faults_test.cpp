// Every changing verb against file-system faults: conf.d or the state
// directory on a full tmpfs, read-only, or owned by another user while the
// plugin runs without root. For each verb and fault: the answer's code and
// message, the trees as before (only what the verb may leave behind added),
// no temporary file, and the same request succeeding once the fault is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/faulted_verbs.h"
#include "support/harness.h"
#include "support/texts.h"
#include "support/tls.h"

using namespace tarv::e2e;
namespace tx = tarv::e2e::text;
namespace fs = std::filesystem;

namespace {

enum class Where { kConf, kState };
enum class How { kFull, kReadOnly, kRootOwned, kOtherOwned };

struct FsFault {
  const char* name;
  Where where;
  How how;
};

void PrintTo(const FsFault& f, std::ostream* os) { *os << f.name; }

// What the verbs do to the two trees, which decides how a fault shows.
enum class Kind {
  kCreate,         // writes a vhost into conf.d and the manifest
  kDelete,         // backup and manifest in state, removes from conf.d
  kEdit,           // backup in state, vhost into conf.d
  kPasswordSet,    // password file into conf.d, then an edit
  kEnable,         // vhost into conf.d, removes the disabled copy
  kDisable,        // disabled copy into state, removes from conf.d
  kClone,          // a create
  kCloneCopyRoot,  // the root tree into state, then a create
  kConfigSet,      // config.json into state
};

struct Verb {
  std::string method;
  Kind kind;
  Json params;
  Prep prep;                 // calls that set the site up first
  bool rootInState = false;  // a.test's root lies in the state directory
};

// Temporary files of the store and of the password file.
const std::string kTmpRe = R"(\.tarv-site-[0-9a-f]{16}\.tmp)";
const std::string kAuthTmpRe = R"(\.tarv-auth-[0-9a-f]{16}\.tmp)";

std::string osText(How h) {
  switch (h) {
    case How::kFull:
      return "No space left on device";
    case How::kReadOnly:
      return "Read-only file system";
    default:
      return "Permission denied";
  }
}

std::vector<Verb> verbTable(const PluginSandbox& sb, const CertPair& cert) {
  const VerbParams p = verbParams(cert);
  const auto& [a, ssl, proxy, redirect, rules, php] = p;
  const Json password = p.with({{"username", "admin"}, {"password", "fault-secret"}});
  return {
      {"site.create",
       Kind::kCreate,
       {{"domain", "n.test"}, {"root", sb.wwwDir() + "/n.test"}, {"port", unboundPort(2)}}},
      {"site.delete", Kind::kDelete, a},
      {"site.setIndex", Kind::kEdit, p.with({{"files", {"home.html"}}})},
      {"site.bindSSL", Kind::kEdit, ssl},
      {"site.unbindSSL", Kind::kEdit, a, {{"site.bindSSL", ssl}}},
      {"site.setRewrite", Kind::kEdit, p.with({{"template", "nextjs"}})},
      {"site.rewrite.set", Kind::kEdit, rules},
      {"site.rewrite.remove", Kind::kEdit, a, {{"site.rewrite.set", rules}}},
      {"site.setProxy", Kind::kEdit, proxy},
      {"site.unsetProxy", Kind::kEdit, a, {{"site.setProxy", proxy}}},
      {"site.setRedirect", Kind::kEdit, redirect},
      {"site.unsetRedirect", Kind::kEdit, p.with({{"from_path", "/go"}}), {{"site.setRedirect", redirect}}},
      {"site.setPassword", Kind::kPasswordSet, password},
      {"site.clearPassword", Kind::kEdit, a, {{"site.setPassword", password}}},
      {"site.setPHP", Kind::kEdit, php},
      {"site.unsetPHP", Kind::kEdit, a, {{"site.setPHP", php}}},
      {"site.enable", Kind::kEnable, a, {{"site.disable", a}}},
      {"site.disable", Kind::kDisable, a},
      {"site.clone", Kind::kClone, {{"source_domain", "a.test"}, {"new_domain", "n.test"}}},
      {"site.clone copy_root",
       Kind::kCloneCopyRoot,
       {{"source_domain", "a.test"},
        {"new_domain", "n.test"},
        {"root", sb.stateDir() + "/roots/n.test"},
        {"copy_root", true}},
       {},
       true},
      {"config.set",
       Kind::kConfigSet,
       {{"values",
         {{"nginx_mode", "off"}, {"host_conf_dir", sb.confDir()}, {"php_fpm_socket", "/run/php/php8.2-fpm.sock"}}}}},
  };
}

// The answer of a verb of this kind under the fault.
Expect expectFor(Kind k, const FsFault& f, const PluginSandbox& sb) {
  const std::string conf = sb.confDir(), state = sb.stateDir();
  const std::string os = literalRe(osText(f.how));
  // The step of an atomic write that the fault stops: the temporary file
  // cannot be made in a read-only or foreign directory, nor written in a
  // full one.
  auto tmpStep = [&](const std::string& dir, const std::string& tmp = kTmpRe) {
    if (f.how == How::kFull) return literalRe("写临时文件: write " + dir + "/") + tmp + ": " + os;
    return literalRe("创建临时文件: open " + dir + "/") + tmp + ": " + os;
  };
  auto internal = [](std::string re) { return Expect{false, "E_INTERNAL", std::move(re)}; };
  auto needRoot = [&](const std::string& cause) {
    return Expect{false, "E_NEED_ROOT",
                  literalRe(tx::kConfDirRootA + conf + tx::kConfDirRootB) + cause + literalRe("）"),
                  tx::kConfDirRootHint};
  };
  // A write into conf.d refused: in a root-owned directory it needs root.
  auto confWrite = [&](const std::string& prefix, const std::string& tmp = kTmpRe) {
    if (f.how == How::kRootOwned) return needRoot(tmpStep(conf, tmp));
    return internal(literalRe(prefix) + tmpStep(conf, tmp));
  };
  auto confRemove = [&]() {
    const std::string what = literalRe("remove " + sb.vhostPath("a.test") + ": ") + os;
    if (f.how == How::kRootOwned) return needRoot(what);
    return internal(literalRe("删除 vhost 失败: ") + what);
  };
  const Expect ok{true};

  if (f.where == Where::kConf) {
    switch (k) {
      case Kind::kCreate:
      case Kind::kEdit:
      case Kind::kEnable:
      case Kind::kClone:
      case Kind::kCloneCopyRoot:
        return confWrite("写入 vhost 失败: ");
      case Kind::kPasswordSet:
        return confWrite("写入密码文件失败: ", kAuthTmpRe);
      case Kind::kDelete:
      case Kind::kDisable:
        if (f.how == How::kFull) return ok;  // a removal needs no room
        return confRemove();
      case Kind::kConfigSet:
        return ok;
    }
  }
  // Every change of a site holds the manifest lock, opened for writing (a
  // clone too, before it copies anything).
  if (f.how != How::kFull && k != Kind::kConfigSet)
    return internal(literalRe("打开站点清单锁失败: open " + state + "/tarv-site-manifest.json.lock: ") + os);
  // A full state directory: the record of a site's change, the first thing
  // the change writes, cannot be written, and the change does not start.
  const std::string record = literalRe("写入改动记录失败: write " + state + "/tarv-site-intent.json: ") + os;
  switch (k) {
    case Kind::kCreate:
    case Kind::kClone:
    case Kind::kDelete:
    case Kind::kEdit:
    case Kind::kCloneCopyRoot:
      return internal(record);
    case Kind::kPasswordSet:
      return internal(literalRe("写入密码文件失败: ") + record);
    case Kind::kEnable:
      return internal(literalRe("写入 vhost 失败: ") + record);
    case Kind::kDisable:
      return internal(literalRe("备份停用站点配置失败: ") + record);
    case Kind::kConfigSet:
      return internal(literalRe("保存插件配置失败: ") + tmpStep(state));
  }
  return ok;
}

// Gives a tree to a user; with readable, its files 0644 and directories 0755.
void chownTree(const std::string& dir, uid_t uid, bool readable) {
  std::error_code ec;
  ::chown(dir.c_str(), uid, uid);
  if (readable) ::chmod(dir.c_str(), 0755);
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    ::lchown(it->path().c_str(), uid, uid);
    if (!readable || it->is_symlink(ec)) continue;
    ::chmod(it->path().c_str(), it->is_directory(ec) ? 0755 : 0644);
  }
}

bool isTemporary(const std::string& rel) {
  const std::string name = fs::path(rel).filename().string();
  return name.starts_with(".tarv-") && name.ends_with(".tmp");
}

// What a failed request may leave: backups holding the vhost as it was, and
// for a root copy the files copied so far.
std::string unexpectedChanges(const Tree& before, const Tree& after, const std::string& vhostBefore, bool copyRoot) {
  std::string out;
  Tree kept;
  for (const auto& [k, v] : after) {
    if (before.contains(k)) {
      kept[k] = v;
      continue;
    }
    if (k.starts_with("state/backups/tarv-site-a.test.conf.bak.")) {
      if (v.substr(v.find(':') + 1) != vhostBefore) out += "backup not the old vhost: " + k + "\n";
      continue;
    }
    if (copyRoot && k.starts_with("state/roots/n.test")) continue;
    out += "added: " + k + "\n";
  }
  return out + diffTrees(before, kept);
}

class VerbFaults : public ::testing::TestWithParam<FsFault> {
 protected:
  void SetUp() override {
    const FsFault f = GetParam();
    if (f.how == How::kFull || f.how == How::kReadOnly) {
      if (auto why = privateMountsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    } else if (auto why = unprivilegedUnavailableReason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
};

}  // namespace

TEST_P(VerbFaults, EveryChangingVerb) {
  const FsFault f = GetParam();
  const bool unprivileged = f.how == How::kRootOwned || f.how == How::kOtherOwned;
  constexpr uid_t kOther = 1;  // daemon: neither root nor the plugin's user

  std::size_t count = 0;
  {
    PluginSandbox probe{"vfault"};
    count = verbTable(probe, CertPair{}).size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    PluginSandbox sb{"vfault"};
    std::unique_ptr<TmpfsMount> mnt;  // destroyed before the sandbox
    const std::string faulted = f.where == Where::kConf ? sb.confDir() : sb.stateDir();
    if (!unprivileged) {
      auto m = TmpfsMount::mount(faulted, 1024, f.where == Where::kConf ? 0755 : 0700);
      ASSERT_TRUE(m) << m.error().text;
      mnt = std::move(*m);
    }
    auto cert = makeSiteCert(sb);
    ASSERT_TRUE(cert) << cert.error().text;
    const Verb v = verbTable(sb, *cert)[i];
    SCOPED_TRACE(v.method);
    const std::string method = v.method.substr(0, v.method.find(' '));

    // The site, made while nothing is wrong.
    auto made = makeSite(sb, sb.spawnOptions(), v.rootInState, v.prep);
    ASSERT_TRUE(made) << made.error().text;
    const std::string vhostBefore = readFileOpt(sb.vhostPath("a.test")).value_or("");

    // The fault.
    tarvsite::SpawnOptions opts = sb.spawnOptions();
    if (unprivileged) {
      opts = unprivilegedSpawnOptions(sb);
      chownTree(sb.confDir(), kNobody, false);
      chownTree(sb.stateDir(), kNobody, false);
      chownTree(faulted, f.how == How::kRootOwned ? 0 : kOther, true);
    } else if (f.how == How::kFull) {
      ASSERT_TRUE(mnt->fill());
    } else {
      ASSERT_TRUE(mnt->setReadOnly(true));
    }
    auto tree = [&] {
      Tree t = storeTree(sb);
      t.erase(f.where == Where::kConf ? "conf.d/filler" : "state/filler");
      return t;
    };
    const Tree before = tree();

    const Expect want = expectFor(v.kind, f, sb);
    Answer a = callOnce(opts, method, v.params);
    ASSERT_NO_FATAL_FAILURE(expectAnswer(a, want));
    if (!want.ok) {
      EXPECT_EQ(unexpectedChanges(before, tree(), vhostBefore, v.kind == Kind::kCloneCopyRoot), "");
    }
    EXPECT_EQ(a.str().find("fault-secret"), std::string::npos) << "no password in an answer";

    // The fault lifted: the same request succeeds (when it failed) and no
    // temporary file is left anywhere.
    if (unprivileged) {
      chownTree(faulted, kNobody, false);
    } else if (f.how == How::kFull) {
      mnt->unfill();
    } else {
      ASSERT_TRUE(mnt->setReadOnly(false));
    }
    if (!want.ok) {
      // A failed clone keeps what it copied, and a copy goes only into an
      // empty directory: the operator clears it before trying again.
      if (v.kind == Kind::kCloneCopyRoot) std::filesystem::remove_all(sb.stateDir() + "/roots/n.test");
      Answer again = callOnce(opts, method, v.params);
      EXPECT_TRUE(again.ok) << "once the fault is lifted: " << again.str();
    }
    for (const auto& [k, val] : tree()) EXPECT_FALSE(isTemporary(k)) << "left behind: " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, VerbFaults,
                         ::testing::Values(FsFault{"ConfDirFull", Where::kConf, How::kFull},
                                           FsFault{"StateDirFull", Where::kState, How::kFull},
                                           FsFault{"ConfDirReadOnly", Where::kConf, How::kReadOnly},
                                           FsFault{"StateDirReadOnly", Where::kState, How::kReadOnly},
                                           FsFault{"ConfDirRootOwned", Where::kConf, How::kRootOwned},
                                           FsFault{"ConfDirOtherOwner", Where::kConf, How::kOtherOwned},
                                           FsFault{"StateDirOtherOwner", Where::kState, How::kOtherOwned}),
                         [](const ::testing::TestParamInfo<FsFault>& i) { return std::string(i.param.name); });
