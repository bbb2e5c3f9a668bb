// The client of the host's privileged root-action endpoint: HTTP over the
// Unix socket named by TARV_KERNEL_SOCK, one synchronous exchange per call.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pluginapi/error.h"
#include "settings/environment.h"

namespace tarv::nginx {

using pluginapi::Fault;
using pluginapi::Result;
using pluginapi::Status;

// A refusal answered by the host; recognised through Fault::refusal.
using RootActionFailure = pluginapi::RootActionFailure;

inline constexpr std::chrono::milliseconds kRootActionTimeout{25000};
inline constexpr std::size_t kRootActionBodyLimit = 4194304;  // 4 MiB of answer body
inline constexpr std::size_t kVHostContentLimit = 262144;     // bytes of "content"

// What Call returns.
struct RootActionOutput {
  std::string stdoutText;
  std::string stderrText;
  int exitCode = 0;
};

// Where and as whom the client talks.
struct RootActionConfig {
  std::string socketPath;
  std::string pluginID;
  std::string token;
  std::chrono::milliseconds timeout = kRootActionTimeout;  // the whole exchange
};

// The body of a status 200 answer to an nginx action, or why it is not one.
std::expected<RootActionOutput, std::string> decodeRootActionOutput(const std::string& body);
// The error for any status but 200: the host's refusal record, or else the
// body quoted as command output is (trimmed and cut after 4096 characters).
Fault rootActionRefusal(long status, const std::string& body);

// Whether a plugin id may stand as the one path segment of the request path:
// letters, digits, ".", "_" and "-", and neither "." nor "..".
bool safePluginID(std::string_view id);

// One client serves one thread at a time (it keeps one HTTP handle so that
// the connection to the socket can be reused).
class RootActionClient {
 public:
  explicit RootActionClient(RootActionConfig cfg);
  ~RootActionClient();
  RootActionClient(const RootActionClient&) = delete;
  RootActionClient& operator=(const RootActionClient&) = delete;

  const std::string& pluginID() const { return cfg_.pluginID; }
  const std::string& socketPath() const { return cfg_.socketPath; }

  // Runs an nginx action ("nginx-test", "nginx-reload", "nginx-dump"). A
  // non-zero exit code is not an error here.
  Result<RootActionOutput> call(std::string_view actionID);
  // "vhost-write" / "vhost-write-v1" of the file "tarv-site-<domain>.conf".
  // A status 200 answer is success whatever its exit code.
  Status writeVHost(std::string_view domain, std::string_view content);
  Status writeVHostLegacy(std::string_view domain, std::string_view content);
  // "vhost-delete" of the file "tarv-site-<domain>.conf".
  Status deleteVHost(std::string_view domain);

 private:
  struct Answer {
    long status = 0;
    std::string body;
  };
  Result<Answer> send(const std::string& body);
  Status writeVHost(std::string_view action, std::string_view domain, std::string_view content);
  Status expectOK(const std::string& body);

  RootActionConfig cfg_;
  void* curl_ = nullptr;  // CURL*, kept for connection reuse
  const struct CurlApi* api_ = nullptr;
  std::string curlWhy_;
};

// The client of the environment (TARV_KERNEL_SOCK, TARV_PLUGIN_ID,
// TARV_PLUGIN_TOKEN, untrimmed); none when any of them is empty.
std::shared_ptr<RootActionClient> openRootActionClient(const settings::Environment& env);
// The same from explicit values (none when any of the three is empty).
std::shared_ptr<RootActionClient> openRootActionClient(RootActionConfig cfg);

}  // namespace tarv::nginx
