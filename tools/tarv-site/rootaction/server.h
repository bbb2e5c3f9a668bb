// A stand-in for the host's privileged root-action endpoint: HTTP on a Unix
// socket, "/api/v1/plugins/<id>/root-action", bearer token checked, nginx
// actions run with a configured command, vhost files written into and
// deleted from one directory. For tests and for operators trying the
// plugin's channel mode without the host.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pluginapi/error.h"

namespace tarvsite {

// A canned answer that replaces an action's work: a JSON refusal record
// {"code","message","hint"} with the status, or, when rawBody is set, that
// body as it is (plain text, JSON without "code", a broken 200 answer...).
struct RootActionAnswer {
  int status = 403;
  std::string code = "E_NEED_ROOT";
  std::string message = "内核未以 root 运行，无法执行 root 动作";
  std::string hint;
  std::optional<std::string> rawBody;
};

struct RootActionOptions {
  std::string socketPath;                            // created (a stale socket file is replaced), mode 0660
  std::string dir;                                   // where vhost-write puts files and vhost-delete removes them
  std::string token;                                 // the bearer token every request must carry
  std::vector<std::string> nginx = {"nginx"};        // program and leading arguments of the nginx actions
  std::string pluginID;                              // when set, the only id accepted in the path
  std::map<std::string, RootActionAnswer> refusals;  // by action id; "*" for every action
  std::chrono::milliseconds delay{0};                // wait this long before answering
  bool neverAnswer = false;                          // accept and read requests, never answer
  std::set<std::string> neverAnswerTo;               // action ids ("*": all) accepted and never answered
  std::set<std::string> late;                        // action ids ("*": all) carried out, answered lateBy later
  std::chrono::milliseconds lateBy{0};
  std::size_t oversizeBytes = 0;  // answer every request with a 200 body this long
  std::chrono::milliseconds nginxTimeout{20000};
  std::optional<uid_t> owner;  // when set, the socket belongs to this user with mode 0600
  bool record = true;          // keep every request for requests(); the command keeps none
};

// One request as it arrived.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string authorization;
  std::string contentType;
  std::string body;
};

class RootActionServer {
 public:
  RootActionServer();
  ~RootActionServer();
  RootActionServer(const RootActionServer&) = delete;
  RootActionServer& operator=(const RootActionServer&) = delete;

  // Binds the socket and serves on background threads.
  tarv::pluginapi::Status start(RootActionOptions opts);
  // Releases waiting answers, stops serving and removes the socket file.
  void stop();

  std::vector<RecordedRequest> requests() const;
  // Bytes of body handed out by oversize answers so far.
  std::size_t oversizeBytesSent() const;

  struct impl;

 private:
  std::unique_ptr<impl> d_;
};

}  // namespace tarvsite
