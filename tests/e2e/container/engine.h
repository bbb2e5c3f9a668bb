// Real nginx containers for the container-mode tests: the image that
// scripts/nginx-image builds, run through the `docker` front of
// scripts/docker-front (podman with this machine's runtime options), on the
// host's network so that its nginx listens on free loopback ports.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../support/harness.h"
#include "base/process.h"

namespace tarv::e2e {

// The directory that holds the `docker` front; first on the PATH of the
// plugins these tests start.
std::string dockerFrontDir();

// `docker ARGS...` through the front, standard error merged.
base::ProcessResult docker(const std::vector<std::string>& args, Millis timeout = Millis(60000));

// Empty when this machine runs containers of the nginx image; else why not
// (no engine, no image, or the engine cannot start a container). Found once
// per process.
std::string engineUnavailableReason();

// Containers of this test process are named kContainerPrefix, the process
// id, "-" and a tag. Removes those left by a test process that is gone (one
// killed before it could remove them); those of live processes stay.
inline constexpr std::string_view kContainerPrefix = "tarv-e2e-";
void removeLeftoverContainers();

// One bind mount: host path, path in the container, read-only or not.
struct BindMount {
  std::string host;
  std::string inContainer;
  bool readOnly = false;
};

// A running container of the nginx image. Besides the given mounts, its
// nginx has a control server on a free loopback port (a file mounted into
// /etc/nginx/sites-enabled); start() waits until that answers. Removed
// (killed at once) by the destructor.
class NginxContainer {
 public:
  // workDir holds the control server's file; it must outlive the container.
  static Result<std::unique_ptr<NginxContainer>> start(const std::string& workDir, const std::string& tag,
                                                       const std::vector<BindMount>& mounts);
  ~NginxContainer();
  NginxContainer(const NginxContainer&) = delete;
  NginxContainer& operator=(const NginxContainer&) = delete;

  const std::string& name() const { return name_; }
  int controlPort() const { return controlPort_; }

  // `docker exec NAME ARGS...`.
  base::ProcessResult exec(const std::vector<std::string>& args) const;
  Status reload() const;
  Status stop() const;
  // Starts it again after stop() and waits for the control server.
  Status restart() const;
  bool running() const;
  // The container's output (nginx's error log goes there) for failure messages.
  std::string logs() const;

 private:
  NginxContainer() = default;
  Status waitReady() const;
  std::string name_;
  int controlPort_ = 0;
};

}  // namespace tarv::e2e
