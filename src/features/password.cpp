#include "features/password.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/cryptoapi.h"
#include "base/files.h"
#include "base/params.h"
#include "base/strings.h"
#include "features/verb.h"
#include "nginx/command.h"
#include "pluginapi/frame.h"
#include "pluginapi/json.h"

namespace tarv::features {

using pluginapi::Fault;
using pluginapi::Status;

namespace {

constexpr std::string_view kHashScheme = "apr1";

constexpr std::string_view kUnchangedHint = "用户名与密码未变化，vhost 无需改写（未触发 reload）。";
constexpr std::string_view kNotProtectedHint = "该站点本来就没有开启密码访问。";
constexpr std::string_view kClearedHint = "已移除密码访问；之前设置的密码文件已删除。";
// The root-action channel writes vhost files only: with it, a root-owned
// conf.d cannot take a password file, whoever runs the host.
constexpr std::string_view kChannelHint =
    "内核受控写通道只写 vhost 文件（vhost-write），没有写密码文件的动作；密码文件须由插件进程直接写在 vhost "
    "旁，以 root 重启 Tarv 也不能代写。当前部署下无法开启密码访问，vhost 与密码文件均未改动。";

const RE2& userRE() {
  static const RE2 kRe(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,31}$)");
  return kRe;
}

Error invalid(std::string_view m) { return Error::make("E_INVALID", std::string(m)); }

// The password must be a string; a value of another type is refused without
// being shown (the decoder's own message would print a number).
void decodePassword(base::ParamsDecoder& d, std::string& out) {
  const nlohmann::json* v = d.value("password");  // nullptr after a failure
  if (!v) return;
  if (!v->is_string()) {
    d.failWith(pluginapi::fieldTypeError(v->type_name(), "password", "string"));
    return;
  }
  out = v->get<std::string>();
}

std::optional<Error> checkPassword(std::string_view pw) {
  if (pw.size() < kMinPasswordBytes)
    return invalid("密码至少 " + std::to_string(kMinPasswordBytes) +
                   " 个字符（basic auth 会以明文经过网络，建议配合 HTTPS）");
  if (pw.size() > kMaxPasswordBytes) return invalid("密码最长 " + std::to_string(kMaxPasswordBytes) + " 个字符");
  if (pw.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return invalid("密码不能包含换行或 NUL 字符");
  return std::nullopt;
}

// The answer to a password file that could not be written.
Error authWriteErr(const site::SiteService& svc, const Fault& err) {
  if (auto e = nginx::needRootForConfDir(svc.store.dir, err)) {
    if (svc.store.usesChannel()) return Error::withHint(e->code, e->message, kChannelHint);
    return *e;
  }
  return Error::make("E_INTERNAL", "写入密码文件失败: " + err.text);
}

// The keys every password answer starts with.
site::ordered_json passwordResult(const site::SiteService& svc, std::string_view domain) {
  site::ordered_json j = site::ordered_json::object();
  svc.runner.status().appendTo(j);
  j["domain"] = domain;
  return j;
}

void appendFlags(site::ordered_json& j, bool applied, bool testPassed, bool reloaded, bool testSkipped,
                 bool reloadSkipped, std::string_view hint) {
  j["applied"] = applied;
  j["test_passed"] = testPassed;
  j["reloaded"] = reloaded;
  if (testSkipped) j["test_skipped"] = true;
  if (reloadSkipped) j["reload_skipped"] = true;
  if (!hint.empty()) j["hint"] = hint;
}

bool isProtected(const vhost::SiteState& s) { return s.auth && !s.auth->hashFile.empty(); }

std::string notProtectedAnswer(const site::SiteService& svc, std::string_view domain) {
  auto j = passwordResult(svc, domain);
  j["enabled"] = false;
  j["changed"] = false;
  j["hash_scheme"] = kHashScheme;
  appendFlags(j, true, false, false, true, true, kNotProtectedHint);
  return pluginapi::dumpJSON(j);
}

}  // namespace

std::expected<SetPasswordParams, Error> decodeSetPasswordParams(std::string_view params) {
  // Decoding failures first (domain, username, password), then the domain,
  // the user name and the password are checked, in that order.
  std::string userRaw;
  SetPasswordParams p;
  auto decoded = site::decodeDomainParams(
      params,
      [&](base::ParamsDecoder& d) {
        d.str("username", userRaw);
        decodePassword(d, p.password);
      },
      site::DomainText::kTrimmed);
  if (!decoded) return std::unexpected(decoded.error());
  p.domain = std::move(*decoded);
  p.user = base::trimSpace(userRaw);
  if (!RE2::FullMatch(p.user, userRE()))
    return std::unexpected(invalid("用户名只允许字母、数字、点、下划线、连字符，长度 1..32，且以字母或数字开头"));
  if (auto e = checkPassword(p.password)) return std::unexpected(*e);
  return p;
}

namespace {

// site.setPassword under the manifest lock.
std::expected<std::string, Error> setPassword(site::SiteService& svc, const std::string& domain,
                                              const std::string& user, const std::string& password) {
  if (auto s = svc.readSiteState(domain); !s) return std::unexpected(s.error());
  std::string why;
  if (base::loadCrypto(&why) == nullptr)
    return std::unexpected(Error::make("E_INTERNAL", "无法加载 libcrypto: " + why));

  // What is there now, to tell a change and to put back on failure. A file
  // that exists but cannot be read is not replaced: it could not be restored.
  const std::string path = site::authFilePath(svc.store, domain);
  std::optional<std::string> before;
  mode_t beforeMode = 0644;
  if (auto cur = base::readFile(path)) {
    before = std::move(*cur);
    if (auto st = base::statPath(path)) beforeMode = st->mode & 07777;
  } else if (!cur.error().notExist()) {
    return std::unexpected(Error::make("E_INTERNAL", "读取密码文件失败: " + cur.error().text));
  }
  const bool changed = !site::authEntryHolds(before ? site::readAuthEntry(*before) : std::nullopt, user, password);

  const std::string line = user + ":" + site::apr1Crypt(password, site::randomSalt()) + "\n";
  if (auto w = site::writeAuthFile(path, line); !w) return std::unexpected(authWriteErr(svc, w.error()));

  auto done = svc.applyEditWith(domain,
                                [&](vhost::SiteState& m) -> std::optional<Error> {
                                  m.auth = vhost::AuthState{site::authPathForNginx(svc, path)};
                                  return std::nullopt;
                                },
                                nullptr, {});
  if (!done) {
    // The transaction's error answers; the file goes back to what it was.
    if (before)
      (void)site::writeAuthFile(path, *before, beforeMode);
    else
      (void)vhost::removeFileAndForget(path);
    return std::unexpected(done.error());
  }
  const site::ApplyResult& r = done->result;
  auto j = passwordResult(svc, domain);
  j["username"] = user;
  j["enabled"] = true;
  j["changed"] = changed;
  j["auth_file"] = path;
  j["hash_scheme"] = kHashScheme;
  appendFlags(j, r.applied, r.testPassed, r.reloaded, r.testSkipped, r.reloadSkipped,
              changed ? std::string_view() : kUnchangedHint);
  return pluginapi::dumpJSON(j);
}

}  // namespace

std::expected<std::string, Error> setPasswordHandler(site::SiteService& svc, std::string_view params) {
  auto p = decodeSetPasswordParams(params);
  if (!p) return std::unexpected(p.error());
  const std::string& domain = p->domain;
  const std::string& user = p->user;
  const std::string& password = p->password;

  if (auto e = svc.preflightWrite()) return std::unexpected(*e);
  // The file and the vhost line that names it change together under the
  // manifest lock: a clear or clone in another process never sees the vhost
  // of one request beside the file of another.
  bool ran = false;
  auto r = svc.store.underManifestLock<std::string>([&]() -> std::expected<std::string, Error> {
    ran = true;
    return setPassword(svc, domain, user, password);
  });
  // A plugin that cannot even take the lock beside a channel's conf.d could
  // not write the password file there either: the same answer as that write.
  if (!r && !ran && r.error().code == "E_NEED_ROOT" && svc.store.usesChannel())
    return std::unexpected(Error::withHint(r.error().code, r.error().message, kChannelHint));
  return r;
}

namespace {

// site.clearPassword under the manifest lock.
std::expected<std::string, Error> clearPassword(site::SiteService& svc, const std::string& domain) {
  auto s = svc.readSiteState(domain);
  if (!s) return std::unexpected(s.error());

  if (!isProtected(s->state)) return notProtectedAnswer(svc, domain);
  const std::string hashFile = site::authPathOnHost(svc, s->state.auth->hashFile);
  auto done = svc.applyEditWith(domain,
                                [](vhost::SiteState& m) -> std::optional<Error> {
                                  m.auth.reset();
                                  return std::nullopt;
                                },
                                nullptr, {});
  if (!done) return std::unexpected(done.error());
  if (auto rm = vhost::removeFileAndForget(hashFile); !rm)
    return std::unexpected(Error::make("E_INTERNAL", "vhost 已关闭密码访问，但删除密码文件失败: " + rm.error().text));
  const site::ApplyResult& r = done->result;
  auto j = passwordResult(svc, domain);
  j["enabled"] = false;
  j["changed"] = true;
  j["auth_file"] = hashFile;
  j["hash_scheme"] = kHashScheme;
  appendFlags(j, r.applied, r.testPassed, r.reloaded, r.testSkipped, r.reloadSkipped, kClearedHint);
  return pluginapi::dumpJSON(j);
}

}  // namespace

std::expected<std::string, Error> clearPasswordHandler(site::SiteService& svc, std::string_view params) {
  auto decoded = site::decodeDomainParams(params, nullptr, site::DomainText::kTrimmed);
  if (!decoded) return std::unexpected(decoded.error());
  const std::string& domain = *decoded;
  if (auto e = svc.preflightWrite()) return std::unexpected(*e);
  // A site without protection answers so without a change, and so without
  // the lock; otherwise the lock is taken and the site read again under it.
  auto s = svc.readSiteState(domain);
  if (!s) return std::unexpected(s.error());
  if (!isProtected(s->state)) return notProtectedAnswer(svc, domain);
  return svc.store.underManifestLock<std::string>(
      [&]() -> std::expected<std::string, Error> { return clearPassword(svc, domain); });
}

}  // namespace tarv::features
