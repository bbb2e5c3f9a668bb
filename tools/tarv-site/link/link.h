// Host-side link code: what the host does to run the plugin. It listens on a
// private Unix socket, starts the plugin with TARV_PLUGIN_SOCK pointing at it,
// answers the hello and exchanges frames. Used by tarv-site and by tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "pluginapi/error.h"
#include "pluginapi/frame.h"

namespace tarvsite {

using tarv::pluginapi::Envelope;
using tarv::pluginapi::Fault;
using tarv::pluginapi::Request;
using tarv::pluginapi::Response;
using tarv::pluginapi::Result;
using tarv::pluginapi::Status;
using Millis = std::chrono::milliseconds;

struct SpawnOptions {
  std::string pluginPath;
  // "KEY=VALUE" entries set on top of the inherited environment.
  std::vector<std::string> setEnv;
  // Variables removed from the inherited environment.
  std::vector<std::string> unsetEnv;
  // Where the plugin's standard error goes; empty inherits ours.
  std::string stderrPath;
  // Extra arguments (the plugin reads none; kept for tools).
  std::vector<std::string> args;
};

class Link {
 public:
  // Makes a private directory and listens on "<dir>/host.sock".
  static Result<std::unique_ptr<Link>> listen();
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::string& socketPath() const { return sockPath_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  Status spawn(const SpawnOptions& opts);
  Status accept(Millis timeout);

  // Frames on the accepted connection.
  Result<std::string> readPayload(Millis timeout);
  Result<Envelope> read(Millis timeout);
  Status write(const Envelope& e);
  Status writeRaw(std::string_view bytes);
  Status writePayload(std::string_view payload);

  // Reads the plugin's tarv.hello request.
  Result<Request> readHello(Millis timeout);
  // Answers it; resultJSON is the `result` to send.
  Status answerHello(const Request& hello, std::string resultJSON = R"({"ok":true,"protocol":"tarv.plugin.v1"})");

  // Sends one request and reads frames until its response arrives.
  Result<Response> call(const std::string& method, const std::string& params, Millis timeout = Millis(120000));

  // Closes our end of the connection.
  void closeConn();
  // Waits for the plugin to exit; its exit status (or 128+signal).
  Result<int> waitExit(Millis timeout);
  // Kills the plugin (and its process group) if it still runs.
  void kill();

 private:
  Link() = default;
  // The exit status once the plugin has exited (reaped here), else nullopt.
  std::optional<int> exited();
  std::string dir_;
  std::string sockPath_;
  tarv::base::UniqueFd listenFd_;
  tarv::base::UniqueFd connFd_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::unique_ptr<tarv::pluginapi::FdStream> stream_;
  std::uint64_t nextID_ = 1;
};

// listen + spawn + accept + hello answered: a plugin ready for calls. The
// timeout bounds the connection and the hello together; a plugin that exits
// first is reported as soon as it does.
Result<std::unique_ptr<Link>> startPlugin(const SpawnOptions& opts, Millis timeout = Millis(10000));

// The directory of the running executable.
std::string selfDir();

}  // namespace tarvsite
