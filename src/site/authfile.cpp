#include "site/authfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/cryptoapi.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/filestep.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/tempfiles.h"
#include "site/service.h"
#include "vhost/backups.h"
#include "vhost/intent.h"

namespace tarv::site {

using pluginapi::Fault;
using pluginapi::Status;

namespace {

constexpr std::string_view kMagic = "$apr1$";
constexpr std::string_view kCryptAlphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

using Digest = std::array<unsigned char, 16>;

// MD5 through OpenSSL's EVP interface, libcrypto loaded on first use. The
// context is made once per hash.
class Md5 {
 public:
  explicit Md5(const base::CryptoApi& c) : c_(c), ctx_(c.mdCtxNew(), c.mdCtxFree) { reset(); }
  void reset() { c_.digestInit(ctx_.get(), c_.md5(), nullptr); }
  Md5& add(std::string_view s) {
    c_.digestUpdate(ctx_.get(), s.data(), s.size());
    return *this;
  }
  Md5& add(const Digest& d, std::size_t n = 16) {
    c_.digestUpdate(ctx_.get(), d.data(), n);
    return *this;
  }
  Digest finish() {
    Digest d{};
    unsigned int n = 0;
    c_.digestFinal(ctx_.get(), d.data(), &n);
    return d;
  }

 private:
  const base::CryptoApi& c_;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

void to64(std::string& out, unsigned long v, int n) {
  while (n-- > 0) {
    out.push_back(kCryptAlphabet[v & 0x3f]);
    v >>= 6;
  }
}

}  // namespace

std::string apr1Crypt(std::string_view password, std::string_view salt) {
  if (salt.starts_with(kMagic)) salt.remove_prefix(kMagic.size());
  if (auto cut = salt.find('$'); cut != std::string_view::npos) salt = salt.substr(0, cut);
  if (salt.size() > 8) salt = salt.substr(0, 8);
  if (salt.empty()) salt = kFallbackSalt;

  const base::CryptoApi* crypto = base::loadCrypto();
  if (crypto == nullptr) return {};
  Md5 md(*crypto);
  const Digest alt = md.add(password).add(salt).add(password).finish();
  md.reset();
  md.add(password).add(kMagic).add(salt);
  for (std::size_t left = password.size(); left > 0; left -= std::min<std::size_t>(left, 16))
    md.add(alt, std::min<std::size_t>(left, 16));
  for (std::size_t i = password.size(); i != 0; i >>= 1)
    md.add((i & 1) != 0 ? std::string_view("\0", 1) : password.substr(0, 1));
  Digest fin = md.finish();

  for (int i = 0; i < 1000; ++i) {
    md.reset();
    if ((i & 1) != 0)
      md.add(password);
    else
      md.add(fin);
    if (i % 3 != 0) md.add(salt);
    if (i % 7 != 0) md.add(password);
    if ((i & 1) != 0)
      md.add(fin);
    else
      md.add(password);
    fin = md.finish();
  }

  std::string out;
  out.reserve(kMagic.size() + salt.size() + 1 + 22);
  out.append(kMagic).append(salt).push_back('$');
  auto b = [&](int i) { return static_cast<unsigned long>(fin[static_cast<std::size_t>(i)]); };
  to64(out, (b(0) << 16) | (b(6) << 8) | b(12), 4);
  to64(out, (b(1) << 16) | (b(7) << 8) | b(13), 4);
  to64(out, (b(2) << 16) | (b(8) << 8) | b(14), 4);
  to64(out, (b(3) << 16) | (b(9) << 8) | b(15), 4);
  to64(out, (b(4) << 16) | (b(10) << 8) | b(5), 4);
  to64(out, b(11), 2);
  return out;
}

std::string randomSalt() {
  auto r = base::randomBytes(8);
  if (!r) return std::string(kFallbackSalt);
  std::string s;
  for (unsigned char c : *r) s.push_back(kCryptAlphabet[c & 0x3f]);
  return s;
}

std::optional<AuthEntry> readAuthEntry(std::string_view content) {
  for (auto raw : base::split(content, '\n')) {
    const auto line = base::trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    return AuthEntry{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
  }
  return std::nullopt;
}

bool authEntryHolds(const std::optional<AuthEntry>& e, std::string_view user, std::string_view password) {
  if (!e || e->user != user || !e->hash.starts_with(kMagic)) return false;
  const auto parts = base::split(e->hash, '$');
  if (parts.size() <= 3) return false;
  return apr1Crypt(password, parts[2]) == e->hash;
}

pluginapi::Status RemovedAuthFile::restore() const {
  if (!previous) return {};
  return writeAuthFile(path, *previous, mode);
}

std::expected<RemovedAuthFile, pluginapi::Error> removeAuthFileWithBackup(const vhost::VHostStore& store,
                                                                          std::string_view domain) {
  RemovedAuthFile out;
  out.path = authFilePath(store, domain);
  auto failed = [](std::string_view what, const Fault& f) {
    return std::unexpected(pluginapi::Error::make("E_INTERNAL", std::string(what) + f.text));
  };
  auto data = base::readFile(out.path);
  if (!data) {
    if (data.error().notExist()) return out;
    return failed("读取密码文件以备份失败: ", data.error());
  }
  out.previous = std::move(*data);
  if (auto st = base::statPath(out.path)) out.mode = st->mode & 07777;
  // "tarv-site-<domain>.htpasswd.bak.<time stamp>", the vhost's backup name
  // with the password file's name in front.
  const std::string stamp =
      vhost::backupName(domain, std::chrono::system_clock::now()).substr(vhost::vhostFileName(domain).size());
  out.backupPath = base::joinPath(store.backupDir(), std::string(base::baseName(out.path)) + stamp);
  if (auto r = vhost::makeBackupDir(store); !r) return failed("备份密码文件失败: ", r.error());
  // A backup is kept whatever becomes of the change: it is no part of it.
  if (auto r = base::atomicWrite(out.backupPath, *out.previous); !r) return failed("备份密码文件失败: ", r.error());
  if (auto r = vhost::removeFileAndForget(out.path); !r) {
    (void)base::removeFile(out.backupPath);
    return failed("删除密码文件失败: ", r.error());
  }
  return out;
}

std::string authFilePath(const vhost::VHostStore& store, std::string_view domain) {
  return base::joinPath(base::dirName(store.vhostPath(domain)), "tarv-site-" + std::string(domain) + ".htpasswd");
}

Status writeAuthFile(const std::string& path, std::string_view content, mode_t mode) {
  if (auto n = vhost::noteFileChange(path); !n) return n;
  auto rnd = base::tempRandomPart();
  if (!rnd) return pluginapi::fail(rnd.error().wrap("创建临时文件: "));
  const std::string tmp = base::joinPath(base::dirName(path), base::tempFileName(base::kAuthTempPrefix, *rnd));
  base::fileStep();
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return pluginapi::fail(Fault::os(errno, "open " + tmp).wrap("创建临时文件: "));
  auto abandon = [&](int e, const char* what, std::string_view ctx) {
    fd.reset();
    base::fileStep();
    ::unlink(tmp.c_str());
    return pluginapi::fail(Fault::os(e, std::string(ctx) + " " + tmp).wrap(what));
  };
  std::size_t off = 0;
  while (off < content.size()) {
    base::fileStep();
    const ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno, "写临时文件: ", "write");
    }
    off += static_cast<std::size_t>(n);
  }
  base::fileStep();
  if (::fchmod(fd.get(), mode & 07777) != 0) return abandon(errno, "设置临时文件权限: ", "chmod");
  base::fileStep();
  if (::fsync(fd.get()) != 0) return abandon(errno, "同步临时文件: ", "sync");
  if (::close(fd.release()) != 0) {
    const int e = errno;
    base::fileStep();
    ::unlink(tmp.c_str());
    return pluginapi::fail(Fault::os(e, "close " + tmp).wrap("关闭临时文件: "));
  }
  base::fileStep();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    base::fileStep();
    ::unlink(tmp.c_str());
    return pluginapi::fail(Fault::os(e, "rename " + tmp + " " + path).wrap("原子替换 " + path + ": "));
  }
  // The new name lasts only once the directory is on stable storage too.
  (void)base::syncDir(base::dirName(path));
  return {};
}

namespace {

// path with the directory from replaced by to, when it lies below from.
std::string underOther(const std::string& path, std::string_view from, std::string_view to) {
  const std::string f = base::cleanPath(from);
  const std::string p = base::cleanPath(path);
  if (f == "/" || !p.starts_with(f + "/")) return path;
  return base::joinPath(base::cleanPath(to), p.substr(f.size() + 1));
}

bool nginxInContainer(const SiteService& svc) { return svc.runner.mode == settings::NginxMode::kDocker; }

}  // namespace

std::string authPathForNginx(const SiteService& svc, const std::string& hostPath) {
  if (!nginxInContainer(svc)) return hostPath;
  return underOther(hostPath, svc.store.dir, svc.effectiveSettings.dockerConfDir);
}

std::string authPathOnHost(const SiteService& svc, const std::string& named) {
  if (!nginxInContainer(svc)) return named;
  return underOther(named, svc.effectiveSettings.dockerConfDir, svc.store.dir);
}

}  // namespace tarv::site
