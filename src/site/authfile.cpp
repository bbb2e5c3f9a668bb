#include "site/authfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fd.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/tempfiles.h"
#include "site/service.h"

namespace tarv::site {

using pluginapi::Fault;
using pluginapi::Status;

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
  if (auto r = base::mkdirAll(store.backupDir(), 0700); !r) return failed("备份密码文件失败: ", r.error());
  if (auto r = vhost::atomicWriteAndForget(out.backupPath, *out.previous); !r)
    return failed("备份密码文件失败: ", r.error());
  if (auto r = base::removeFile(out.path); !r) {
    (void)vhost::removeFileAndForget(out.backupPath);
    return failed("删除密码文件失败: ", r.error());
  }
  return out;
}

std::string authFilePath(const vhost::VHostStore& store, std::string_view domain) {
  return base::joinPath(base::dirName(store.vhostPath(domain)), "tarv-site-" + std::string(domain) + ".htpasswd");
}

Status writeAuthFile(const std::string& path, std::string_view content, mode_t mode) {
  auto rnd = base::randomBytes(base::kTempRandomBytes);
  if (!rnd) return pluginapi::fail(rnd.error().wrap("创建临时文件: "));
  const std::string tmp = base::joinPath(base::dirName(path), base::tempFileName(base::kAuthTempPrefix, *rnd));
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return pluginapi::fail(Fault::os(errno, "open " + tmp).wrap("创建临时文件: "));
  auto abandon = [&](int e, const char* what, std::string_view ctx) {
    fd.reset();
    ::unlink(tmp.c_str());
    return pluginapi::fail(Fault::os(e, std::string(ctx) + " " + tmp).wrap(what));
  };
  std::size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno, "写临时文件: ", "write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd.get(), mode & 07777) != 0) return abandon(errno, "设置临时文件权限: ", "chmod");
  if (::fsync(fd.get()) != 0) return abandon(errno, "同步临时文件: ", "sync");
  if (::close(fd.release()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return pluginapi::fail(Fault::os(e, "close " + tmp).wrap("关闭临时文件: "));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return pluginapi::fail(Fault::os(e, "rename " + tmp + " " + path).wrap("原子替换 " + path + ": "));
  }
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

bool nginxInContainer(const SiteService& svc) { return svc.runner.mode == "docker"; }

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
