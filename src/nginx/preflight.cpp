/*
 * Vets the directory that site configuration is written to before a write goes ahead, and returns
 * an error text for the user when the write would not reach nginx. preflightWrite runs two checks
 * in order and stops at the first error: the configured directory must match the store when a
 * channel does the writing, and in docker mode the host directory must accept new files and be the
 * one the container reads. The second check asks docker for the container's mounts, maps the
 * container path back to a host path and compares the two. No state is kept between calls.
 */
#include "nginx/preflight.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "nginx/command.h"
#include "pluginapi/json.h"
#include "pluginapi/text.h"

namespace tarv::nginx {

using pluginapi::Fault;

namespace {

// Resolves symlinks, "." and ".." through the file system, so the path must exist; none on any
// failure.
std::optional<std::string> realPath(std::string_view p) {
  char buf[PATH_MAX];
  if (::realpath(std::string(p).c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

// Only hostConfDir is trimmed and cleaned. storeDir is compared as given, so it must already be in
// clean form. A blank setting passes as not set.
std::optional<Error> checkConfDirConsistency(const std::string& storeDir, bool hasChannel,
                                             std::string_view hostConfDir) {
  if (!hasChannel) return std::nullopt;
  auto dir = base::trimSpace(hostConfDir);
  if (dir.empty()) return std::nullopt;
  std::string clean = base::cleanPath(dir);
  if (clean == storeDir) return std::nullopt;
  return Error::make("E_INVALID", "配置路径分叉：内核受控写固定写入 " + storeDir + "，但 host_conf_dir=" + clean +
                                      "；请把 host_conf_dir 改为 " + storeDir + "（或恢复默认值）后重试。");
}

// Proves writability by creating a file rather than by reading mode bits, which would miss a
// read-only mount, for instance.
std::optional<Error> checkWritableConfDir(const std::string& hostDir) {
  auto st = base::statPath(hostDir);
  if (!st) {
    if (st.error().notExist())
      return Error::make("E_INVALID",
                         "宿主的 conf.d 目录 " + hostDir + " 不存在，请确认容器把 conf.d 挂载到了这个目录");
    return Error::make("E_INVALID", "宿主的 conf.d 目录 " + hostDir + " 无法访问: " + st.error().text);
  }
  if (!st->isDir()) return Error::make("E_INVALID", "宿主的 conf.d 路径不是目录: " + hostDir);
  auto rnd = base::randomBytes(8);
  if (!rnd) return Error::make("E_INVALID", "宿主的 conf.d 目录 " + hostDir + " 不可写: " + rnd.error().text);
  const std::string probe = base::joinPath(hostDir, ".tarv-site-probe-" + base::hexEncode(*rnd));
  // O_EXCL makes the open fail on a name that already exists, so the probe cannot touch someone's
  // file. The name does not end in .conf, so an include of *.conf skips it while it exists.
  base::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return Error::make("E_INVALID",
                       "宿主的 conf.d 目录 " + hostDir + " 不可写: " + Fault::os(errno, "open " + probe).text);
  }
  fd.reset();
  ::unlink(probe.c_str());
  return std::nullopt;
}

// JSON null gives an empty list and a null element a mount with empty fields; any other wrong type
// fails the whole decode.
std::expected<std::vector<DockerMount>, std::string> decodeMounts(std::string_view text) {
  auto j = pluginapi::parseAnswerJSON(text);
  if (!j) return std::unexpected(j.error());
  std::vector<DockerMount> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return std::unexpected(pluginapi::decodeFailure(j->type_name(), "[]DockerMount"));
  for (const auto& m : *j) {
    if (m.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!m.is_object()) return std::unexpected(pluginapi::decodeFailure(m.type_name(), "DockerMount"));
    DockerMount d;
    for (auto [key, field] : {std::pair{"Type", &DockerMount::type}, std::pair{"Source", &DockerMount::source},
                              std::pair{"Destination", &DockerMount::destination}}) {
      auto v = pluginapi::readString(m, key, std::string("DockerMount.") + key);
      if (!v) return std::unexpected(v.error());
      // A key without a value leaves its field empty; mountHostPath reads an empty source as a
      // mount with no host directory.
      if (*v) d.*field = std::move(**v);
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<std::vector<DockerMount>, Error> inspectContainerMounts(const std::string& container) {
  // "--type container" keeps an image or volume of the same name from answering. Merged stderr
  // puts docker's own message into r.output for the error below.
  auto r = base::runProcess({"docker", "inspect", "--type", "container", "--format", "{{json .Mounts}}", container},
                            base::ProcessOptions{kCommandTimeout, base::StderrMode::kMerged});
  if (r.err) {
    // Too much output says so first: the start of the output alone would hide why.
    std::string text = describeCommand(r.output, r.outputTooLarge ? r.err : std::nullopt);
    if (text.empty()) text = describeCommand(r.err->text, std::nullopt);
    return std::unexpected(Error::make(
        "E_UPSTREAM", fmt::format("容器 {} 不存在或 docker 不可用（docker inspect 失败）：{}", container, text)));
  }
  auto mounts = decodeMounts(r.output);
  if (!mounts) return std::unexpected(Error::make("E_UPSTREAM", "解析容器挂载信息失败: " + mounts.error()));
  return std::move(*mounts);
}

// The longest destination covering containerPath wins, as the deeper mount hides the upper one.
// With /etc/nginx from /srv/ng, /etc/nginx/conf.d gives /srv/ng/conf.d; a tmpfs on
// /etc/nginx/conf.d as well scores 17 + 1 against 10 and gives none.
std::optional<std::string> mountHostPath(const std::vector<DockerMount>& mounts, std::string_view containerPath) {
  const DockerMount* best = nullptr;
  std::string bestDest;
  std::size_t deepestUnsourced = 0;  // length of the deepest covering mount without a host source, + 1
  for (const auto& m : mounts) {
    std::string dest = base::cleanPath(m.destination);
    // The separator test keeps /etc/nginx from covering /etc/nginx-old.
    bool covers = containerPath == dest || (containerPath.size() > dest.size() && containerPath.starts_with(dest) &&
                                            containerPath[dest.size()] == '/');
    if (!covers) continue;
    if (m.source.empty()) {
      // The extra 1 lets a mount without a source win at equal depth, and leaves 0 to mean that
      // none was found.
      deepestUnsourced = std::max(deepestUnsourced, dest.size() + 1);
      continue;
    }
    if (best == nullptr || dest.size() > bestDest.size()) {
      best = &m;
      bestDest = std::move(dest);
    }
  }
  // A mount with no host source (a tmpfs, a volume without a path) at or
  // below the winner lies over it: the container does not read the host
  // directory.
  if (best == nullptr || deepestUnsourced > bestDest.size()) return std::nullopt;
  // What lies below the mount point, without its leading slash; empty when the path is the mount
  // point itself, perhaps with a trailing slash.
  std::string_view rest = containerPath.substr(bestDest.size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return best->source;
  return base::joinPath(best->source, rest);
}

bool sameHostPath(std::string_view a, std::string_view b) {
  // Comparing the text first lets equal paths match even when they cannot be resolved here.
  if (base::cleanPath(a) == base::cleanPath(b)) return true;
  auto ra = realPath(a);
  auto rb = realPath(b);
  return ra && rb && *ra == *rb;
}

std::optional<Error> preflightDockerWrite(const PluginSettings& s) {
  if (s.mode() != settings::NginxMode::kDocker) return std::nullopt;
  // Checked before docker is asked, so a missing or read-only directory is reported without
  // running a command.
  if (auto e = checkWritableConfDir(s.hostConfDir)) return e;
  auto mounts = inspectContainerMounts(s.dockerContainer);
  if (!mounts) return mounts.error();
  auto host = mountHostPath(*mounts, s.dockerConfDir);
  if (host && sameHostPath(*host, s.hostConfDir)) return std::nullopt;
  if (host) {
    return Error::make(
        "E_INVALID",
        fmt::format("容器 {} 的 {} 实际来自宿主 {}，与 host_conf_dir={} 不一致；请把 host_conf_dir 改为 {}",
                    s.dockerContainer, s.dockerConfDir, *host, s.hostConfDir, *host));
  }
  return Error::make(
      "E_INVALID",
      fmt::format("容器 {} 没有把 {} 挂载到宿主目录；请用 -v <宿主目录>:{} 启动容器（当前 host_conf_dir={}）",
                  s.dockerContainer, s.dockerConfDir, s.dockerConfDir, s.hostConfDir));
}

std::optional<Error> preflightWrite(const std::string& storeDir, bool hasChannel, const PluginSettings& effective) {
  if (auto e = checkConfDirConsistency(storeDir, hasChannel, effective.hostConfDir)) return e;
  return preflightDockerWrite(effective);
}

}  // namespace tarv::nginx
