// The check before any vhost write or delete that the file lands where nginx
// reads it: the channel's fixed directory against host_conf_dir, and in docker
// mode the container's mount of docker_conf_dir against host_conf_dir.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pluginapi/error.h"
#include "settings/settings.h"

namespace tarv::nginx {

using pluginapi::Error;
using settings::PluginSettings;

// One entry of a container's mount list as the container runtime reports it.
struct DockerMount {
  std::string type;
  std::string source;       // host path
  std::string destination;  // path inside the container

  bool operator==(const DockerMount&) const = default;
};

// The whole check: conf.d consistency, then the docker checks. storeDir is
// the vhost store's directory; hasChannel tells whether the store writes and
// deletes through the root-action channel.
std::optional<Error> preflightWrite(const std::string& storeDir, bool hasChannel, const PluginSettings& effective);
std::optional<Error> checkConfDirConsistency(const std::string& storeDir, bool hasChannel,
                                             std::string_view hostConfDir);
std::optional<Error> preflightDockerWrite(const PluginSettings& effective);
std::optional<Error> checkWritableConfDir(const std::string& hostDir);
std::expected<std::vector<DockerMount>, Error> inspectContainerMounts(const std::string& container);
// The mounts decoded from "docker inspect --format {{json .Mounts}}" output.
std::expected<std::vector<DockerMount>, std::string> decodeMounts(std::string_view text);
// The host path behind a path inside the container, when a mount covers it.
std::optional<std::string> mountHostPath(const std::vector<DockerMount>& mounts, std::string_view containerPath);
bool sameHostPath(std::string_view a, std::string_view b);

}  // namespace tarv::nginx
