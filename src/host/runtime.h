// Start-up of the plugin: the embedded manifest, the start-up configuration,
// the handshake with the host, and the request loop.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log.h"
#include "pluginapi/error.h"
#include "pluginapi/frame.h"

namespace tarv::host {

using pluginapi::Error;
using pluginapi::Fault;
using pluginapi::Result;
using pluginapi::Status;

// The manifest compiled into the program ("manifest.json").
extern const std::string_view kEmbeddedManifest;

struct Manifest {
  std::string id;
  std::string version;
  std::string protocol;
  std::string requiresTarv;
  std::vector<std::string> capabilities;
};
Result<Manifest> parseManifest(std::string_view text);

struct RuntimeConfig {
  std::string socketPath;
  std::string pluginID;
  std::string token;
  std::string version;
  std::string requiresTarv;
  std::vector<std::string> capabilities;
  std::chrono::steady_clock::time_point startedAt;
};

Result<RuntimeConfig> loadConfig();
// The hello params as JSON text, keys in wire order.
std::string newHelloParams(const RuntimeConfig& cfg);
Status handshake(pluginapi::FdStream& conn, const RuntimeConfig& cfg);

// The request loop: returns when the host closes the connection or after
// answering tarv.shutdown; an error for transport and framing failures.
Status serve(pluginapi::Stream& conn, const base::Logger& log, const RuntimeConfig& cfg);
struct DispatchOutcome {
  pluginapi::Response response;
  bool stop = false;
};
DispatchOutcome dispatch(const pluginapi::Request& req, const base::Logger& log, const RuntimeConfig& cfg);

std::string pingResult(const RuntimeConfig& cfg);
std::int64_t rssKB();
int liveThreads();

// Process entry: runs start-up and the loop; returns the exit status.
int runPlugin();

}  // namespace tarv::host
