#include "settings/siteroot.h"

#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

#include "base/strings.h"

namespace tarv::settings {

namespace {

void writeStderr(const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(2, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

bool acceptableInstallDir(std::string_view v) {
  if (v.empty() || v[0] != '/') return false;
  if (base::cleanPath(v) != v) return false;
  if (v.find("..") != std::string_view::npos || v.find('\\') != std::string_view::npos ||
      v.find('@') != std::string_view::npos || v.find("->") != std::string_view::npos)
    return false;
  for (unsigned char c : v)
    if (c < 32 || c == 127) return false;
  return true;
}

}  // namespace

std::string installRootOf(const Environment& env) {
  const std::string& v = env.installDir;
  if (v.empty()) return {};
  if (acceptableInstallDir(v)) return v;
  static std::once_flag once;
  std::call_once(once, [&] {
    writeStderr(
        fmt::format("[WARN] {}={} 非法（须为规范化绝对路径，不得含 .. / 控制字符 / 软链特征）：忽略，默认根回退 "
                    "/var/www/<domain>。\n",
                    "TARV_INSTALL_DIR", base::quote(v)));
  });
  return {};
}

std::pair<std::string, bool> defaultSiteRoot(const Environment& env, std::string_view domain) {
  const std::string install = installRootOf(env);
  const std::string& data = env.pluginData;
  if (!data.empty()) {
    static std::once_flag once;
    std::call_once(once, [&] {
      if (!install.empty()) {
        writeStderr(
            fmt::format("[WARN] 检测到 {}={}：已注入 {}，默认站点根为 {}（ADR-0079 R3，安装内 A 圈）；TARV_PLUGIN_DATA "
                        "不作默认根，既有站点不迁移。\n",
                        "TARV_PLUGIN_DATA", data, "TARV_INSTALL_DIR", fmt::format("{}/sites/{}", install, domain)));
      } else {
        writeStderr(
            fmt::format("[WARN] 检测到 {}={}：未注入 {}，未显式指定 root 的站点仍默认落在 {}（ADR-0069 "
                        "回退）；注入后默认根为 <install>/sites/<domain>（ADR-0079 R3），既有站点不迁移。\n",
                        "TARV_PLUGIN_DATA", data, "TARV_INSTALL_DIR", fmt::format("/var/www/{}", domain)));
      }
    });
  }
  if (!install.empty()) return {fmt::format("{}/sites/{}", install, domain), true};
  return {fmt::format("/var/www/{}", domain), false};
}

std::string defaultSiteRootBase(const Environment& env) {
  const std::string install = installRootOf(env);
  if (!install.empty()) return base::joinPath(install, "sites");
  return "/var/www";
}

bool siteRootOutsideInstall(const Environment& env, std::string_view path) {
  return rootOutsideInstall(installRootOf(env), path);
}

bool rootOutsideInstall(std::string_view install, std::string_view path) {
  if (install.empty() || path.empty()) return false;
  return !base::pathWithin(path, install);
}

}  // namespace tarv::settings
