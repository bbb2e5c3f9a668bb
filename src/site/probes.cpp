/*
 * Probes the machine for two facts: whether a site's root directory exists, and how nginx can be
 * installed. The directory probe follows the runner's mode, asking the host's file system or
 * running test inside the container, and keeps "absent" for a definite no; anything it cannot
 * settle is "unknown" with a reason. The install probe reduces os-release text to distribution ids
 * and takes the first one found in a fixed table. Failures come back as ordinary values, not as
 * errors.
 */
#include "site/probes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "nginx/command.h"

namespace tarv::site {

// ---------------------------------------------------------------------------
// The site directory

SiteDirState probeSiteDir(const nginx::NginxRunner& runner, std::string_view rootIn) {
  const std::string root(base::trimSpace(rootIn));
  if (root.empty()) return {"unknown", std::string(kNoRootReason)};
  // nginx resolves a relative root against its own prefix, so checking it from this process's
  // working directory could give a wrong answer.
  if (root.front() != '/')
    return {"unknown", "root=" + root + " 不是绝对路径，无法判断站点目录；请在 vhost 中写绝对路径"};
  // The container has its own file system: the same path may exist there and not on the host, or
  // the reverse.
  if (runner.mode == settings::NginxMode::kDocker) return dockerSiteDirState(runner.container, root);
  return hostSiteDirState(root);
}

SiteDirState hostSiteDirState(const std::string& path) {
  auto st = base::statPath(path);
  // Something other than a directory at the path, such as a regular file, also counts as "absent".
  if (st) return {st->isDir() ? "present" : "absent", ""};
  // A missing path, or one below a file, does not exist as a directory.
  if (st.error().errnum == ENOENT || st.error().errnum == ENOTDIR) return {"absent", ""};
  // Other errors, such as a denied permission, leave it open whether the directory exists.
  return {"unknown", "宿主无法读取站点目录 " + path + "：" + st.error().text +
                         "；请检查目录权限，或把 nginx_mode 改为 docker 让插件在容器内判断"};
}

SiteDirState dockerSiteDirState(const std::string& container, const std::string& path,
                                std::chrono::milliseconds timeout) {
  if (auto found = base::lookPath("docker"); !found)
    return {"unknown", "容器模式需要 docker 命令但当前环境找不到：" + found.error().text +
                           "；请安装 docker 或把它加入 PATH，或把 nginx_mode 改为 host"};
  base::ProcessOptions opts;
  opts.timeout = timeout;
  // Merging stderr puts docker's own complaints into r.output, which the exit code 1 case below
  // depends on.
  opts.errMode = base::StderrMode::kMerged;
  const auto r = base::runProcess({"docker", "exec", container, "test", "-d", path}, opts);
  // Timeout and start failure are handled first, because the exit code means something only once
  // the command has run to its end.
  if (r.timedOut)
    return {"unknown", fmt::format("docker exec 在 {} 内没有返回，无法判断容器 {} 内的站点目录 {}；请确认容器在运行且 "
                                   "docker daemon 正常",
                                   base::formatDuration(timeout), container, path)};
  if (!r.started || !r.exited)
    return {"unknown", "无法执行 docker exec 判断容器 " + container + " 内的站点目录 " + path + "：" +
                           (r.err ? r.err->text : std::string("未知错误")) +
                           "；请确认 docker 已安装且当前用户可访问 docker"};
  if (r.exitCode == 0) return {"present", ""};
  const std::string_view out = base::trimSpace(r.output);
  // Code 1 is ambiguous: test returns it silently for a missing directory, but docker also returns
  // it with a message, for instance when the container is stopped. Only the silent case is a real
  // "absent".
  if (r.exitCode == 1 && out.empty()) return {"absent", ""};
  std::string reason = fmt::format("容器 {} 内无法判断站点目录 {}（docker exec test -d 退出码 {}）", container, path,
                                   r.exitCode);  // -1 after a signal
  if (!out.empty()) reason += "：" + nginx::describeCommand(out, std::nullopt);
  reason += "；请确认容器在运行、docker 可用，或改用 nginx_mode=host";
  return {"unknown", std::move(reason)};
}

// ---------------------------------------------------------------------------
// Installing nginx

std::string unquoteOSReleaseValue(std::string_view value) {
  std::string_view v = base::trimSpace(value);
  // Strips one matching pair of quotes. The size check keeps a lone quote from counting as both
  // ends; mismatched quotes and backslash escapes stay as they are.
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::vector<std::string> osReleaseIDs(std::string_view text) {
  std::vector<std::string> ids;
  auto add = [&](std::string_view raw) {
    std::string id = base::toLower(base::trimSpace(raw));
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) return;
    ids.push_back(std::move(id));
  };
  for (std::string_view line : base::split(text, '\n')) {
    line = base::trimSpace(line);
    // The prefix is tested at the start of the line, so "VERSION_ID=" does not match.
    if (line.starts_with("ID=")) {
      add(unquoteOSReleaseValue(line.substr(3)));
    } else if (line.starts_with("ID_LIKE=")) {
      // The quotes go before the split; otherwise "rhel fedora" in quotes would yield words with a
      // quote attached, which match no table entry.
      const std::string v = unquoteOSReleaseValue(line.substr(8));
      for (std::string_view word : base::fields(v)) add(word);
    }
  }
  return ids;
}

std::string installCommandForOSRelease(std::string_view text) {
  struct Family {
    std::vector<std::string_view> ids;
    std::string_view command;
  };
  // Entries must be lower case, because osReleaseIDs lowers the ids compared with them.
  static const std::vector<Family> kTable = {
      {{"debian", "ubuntu", "linuxmint", "pop", "elementary", "raspbian", "kali"},
       "sudo apt-get update && sudo apt-get install -y nginx"},
      {{"rhel", "centos", "rocky", "almalinux", "fedora", "ol"}, "sudo dnf install -y nginx"},
      {{"alpine"}, "sudo apk add --no-cache nginx"},
      {{"arch", "manjaro", "endeavouros"}, "sudo pacman -S --noconfirm nginx"},
      {{"opensuse", "opensuse-leap", "opensuse-tumbleweed", "sles"}, "sudo zypper install -y nginx"},
  };
  // The ids drive the outer loop, so their order decides, not the table's. An unlisted id followed
  // by ID_LIKE=debian falls through to the apt command.
  for (const std::string& id : osReleaseIDs(text))
    for (const auto& f : kTable)
      if (std::find(f.ids.begin(), f.ids.end(), id) != f.ids.end()) return std::string(f.command);
  return "";
}

std::string nginxInstallCommand(const std::string& osReleasePath) {
  auto text = base::readFile(osReleasePath);
  // An unreadable file gives the same "" as an unknown distribution.
  if (!text) return "";
  return installCommandForOSRelease(*text);
}

std::string nginxInstallCommand() { return nginxInstallCommand("/etc/os-release"); }

}  // namespace tarv::site
