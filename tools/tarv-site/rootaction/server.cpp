/*
 * Serves HTTP on a Unix socket through libmicrohttpd, with one thread per connection, and answers
 * root-action POSTs. onRequest gathers a request into a ConnState, records it, may hold it back or
 * answer with an oversize stream, and otherwise hands it to handle, which checks path, token and
 * body before it looks at the refusals and then runs the nginx or vhost action. The threads share
 * one impl: its options are set before the daemon starts and only read while it runs, and mu
 * guards the stop flag and the recorded requests. start and stop use the daemon pointer without a
 * lock, so callers must not run them at the same time.
 */
#include "rootaction/server.h"

#include <fmt/format.h>
#include <microhttpd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "pluginapi/text.h"

namespace tarvsite {

using nlohmann::ordered_json;
using tarv::pluginapi::Fault;
using tarv::pluginapi::Status;

namespace {

// 8 MiB (8 * 1048576 = 8388608 bytes) for the whole body; a body of exactly this size is still
// accepted.
constexpr std::size_t kMaxRequestBody = 8u << 20;
constexpr std::string_view kPathPrefix = "/api/v1/plugins/";
constexpr std::string_view kPathSuffix = "/root-action";

// Created by the first onRequest call of a request and deleted by onCompleted. Once tooLarge is
// set, body gets no more bytes, so it may hold just the start of what was sent.
struct ConnState {
  std::string body;
  bool tooLarge = false;
};

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// Invalid UTF-8 becomes U+FFFD. With the default handler dump() would throw on it, and command
// output placed in stdout or stderr may hold any bytes.
std::string dumpJSON(const ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Reply errorReply(unsigned status, std::string code, std::string message, std::string hint = {}) {
  ordered_json j;
  j["code"] = std::move(code);
  j["message"] = std::move(message);
  j["hint"] = std::move(hint);
  return Reply{status, dumpJSON(j)};
}

Reply executed(int exitCode, std::string out, std::string err, std::string unit) {
  ordered_json j;
  j["executed"] = true;
  j["exit_code"] = exitCode;
  j["stdout"] = std::move(out);
  j["stderr"] = std::move(err);
  j["unit"] = std::move(unit);
  return Reply{200, dumpJSON(j)};
}

// Collects the differences of all bytes instead of stopping at the first one, so the time for
// equal lengths does not tell how much of a guessed token was right.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The single vhost base name of a request: "tarv-site-*.conf", no directory.
std::optional<std::string> vhostName(const ordered_json& req) {
  auto it = req.find("args");
  if (it == req.end() || !it->is_array() || it->size() != 1 || !(*it)[0].is_string()) return std::nullopt;
  auto name = (*it)[0].get<std::string>();
  // The prefix (10) and suffix (5) make 15 characters, so "tarv-site-.conf" is refused and at
  // least one character must stand between them.
  if (!name.starts_with("tarv-site-") || !name.ends_with(".conf") || name.size() <= 15) return std::nullopt;
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return std::nullopt;
  return name;
}

// The action id of a request body, "" when it has none.
std::string actionOf(const std::string& body) {
  // onRequest calls this before handle has checked the body, so a body that is not JSON must not
  // throw here. The "" it yields can still match a "*" entry.
  try {
    auto j = ordered_json::parse(body);
    if (j.is_object() && j.contains("action_id") && j["action_id"].is_string())
      return j["action_id"].get<std::string>();
  } catch (const std::exception&) {
  }
  return "";
}

}  // namespace

struct RootActionServer::impl {
  RootActionOptions opts;
  MHD_Daemon* daemon = nullptr;
  int listenFd = -1;

  // Guards stopping and recorded. Because stopping changes under this lock, a stop cannot slip in
  // between a waiter's check and its sleep.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<RecordedRequest> recorded;
  std::atomic<std::size_t> oversizeSent{0};

  // Waits until the time passes or the server stops; true when stopping.
  bool pause(std::optional<std::chrono::milliseconds> d) {
    std::unique_lock lk(mu);
    if (!d) {
      // The predicate is tested before sleeping, so a pause that begins after the stop returns at
      // once, and a spurious wakeup does not end the wait.
      cv.wait(lk, [&] { return stopping; });
      return true;
    }
    return cv.wait_for(lk, *d, [&] { return stopping; });
  }

  // Appends the flags to the configured command: {"nginx"} with {"-t"} runs `nginx -t`. Failing to
  // start, timing out or printing too much gives a 500; a non-zero exit is still a 200, with the
  // code in exit_code.
  Reply runNginx(const std::vector<std::string>& flags) {
    std::vector<std::string> argv = opts.nginx;
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto r = tarv::base::runProcess(argv, {opts.nginxTimeout, tarv::base::StderrMode::kSeparate});
    if (!r.started) return errorReply(500, "E_INTERNAL", "执行 nginx 失败: " + r.err->text);
    if (r.timedOut) return errorReply(500, "E_INTERNAL", "nginx 命令超时: " + r.err->text);
    if (r.outputTooLarge) return errorReply(500, "E_INTERNAL", "nginx " + r.err->text);
    // A command killed by a signal is reported the way shells do it: signal 9 gives 128 + 9 = 137.
    int code = r.signal != 0 ? 128 + r.signal : r.exitCode;
    return executed(code, std::move(r.output), std::move(r.errOutput), "nginx");
  }

  Reply writeVHost(const ordered_json& req) {
    auto name = vhostName(req);
    if (!name) return errorReply(400, "E_INVALID", "args 必须恰好是一个 tarv-site-*.conf 文件名");
    auto c = req.find("content");
    if (c == req.end() || !c->is_string()) return errorReply(400, "E_INVALID", "缺少 content 字符串");
    // vhostName has ruled out '/', so the joined path names an entry directly inside opts.dir.
    const std::string path = tarv::base::joinPath(opts.dir, *name);
    if (auto st = tarv::base::atomicWrite(path, c->get<std::string>()); !st)
      return errorReply(500, "E_INTERNAL", "写入 vhost 失败: " + st.error().text);
    ::chmod(path.c_str(), 0644);  // nginx and the unprivileged plugin read it
    return executed(0, "", "", "");
  }

  // Applies the same name check as writeVHost, so a request cannot name a file outside the
  // directory or one without the tarv-site-*.conf form.
  Reply deleteVHost(const ordered_json& req) {
    auto name = vhostName(req);
    if (!name) return errorReply(400, "E_INVALID", "args 必须恰好是一个 tarv-site-*.conf 文件名");
    if (auto st = tarv::base::removeFile(tarv::base::joinPath(opts.dir, *name)); !st)
      return errorReply(500, "E_INTERNAL", "删除 vhost 失败: " + st.error().text);
    return executed(0, "", "", "");
  }

  Reply handle(const std::string& method, const std::string& path, const std::string& auth, const std::string& body) {
    // The length test also covers an overlap: "/api/v1/plugins/root-action" has 27 characters and
    // passes both the prefix (16) and suffix (12) tests by sharing a slash. Without it the
    // subtraction for the id, 27 - 16 - 12, would wrap around.
    if (method != "POST" || !path.starts_with(kPathPrefix) || !path.ends_with(kPathSuffix) ||
        path.size() <= kPathPrefix.size() + kPathSuffix.size())
      return errorReply(404, "E_NOTFOUND", "没有这个接口");
    std::string id = path.substr(kPathPrefix.size(), path.size() - kPathPrefix.size() - kPathSuffix.size());
    if (id.find('/') != std::string::npos || (!opts.pluginID.empty() && id != opts.pluginID))
      return errorReply(404, "E_NOTFOUND", "没有这个插件");
    if (!constantTimeEqual(auth, "Bearer " + opts.token)) return errorReply(401, "E_UNAUTHORIZED", "令牌无效");

    ordered_json req;
    try {
      req = ordered_json::parse(body);
    } catch (const std::exception& e) {
      return errorReply(400, "E_INVALID", std::string("请求体不是 JSON: ") + e.what());
    }
    if (!req.is_object() || !req.contains("action_id") || !req["action_id"].is_string())
      return errorReply(400, "E_INVALID", "请求体缺少 action_id");
    const std::string action = req["action_id"].get<std::string>();

    // An entry for the exact action wins over "*". Refusals are looked up before the dispatch, so
    // a refused action does no work and even an unknown action id gets the canned answer.
    auto rule = opts.refusals.find(action);
    if (rule == opts.refusals.end()) rule = opts.refusals.find("*");
    if (rule != opts.refusals.end()) {
      const auto& a = rule->second;
      if (a.rawBody) return Reply{static_cast<unsigned>(a.status), *a.rawBody, "text/plain; charset=utf-8"};
      return errorReply(static_cast<unsigned>(a.status), a.code, a.message, a.hint);
    }

    if (action == "nginx-test") return runNginx({"-t"});
    if (action == "nginx-reload") return runNginx({"-s", "reload"});
    if (action == "nginx-dump") return runNginx({"-T"});
    if (action == "vhost-write" || action == "vhost-write-v1") return writeVHost(req);
    if (action == "vhost-delete") return deleteVHost(req);
    return errorReply(400, "E_INVALID", "未声明的 root 动作 " + tarv::pluginapi::quote(action));
  }

  // State of one oversize answer. The head opens a JSON string that the filler never closes, so
  // the body does not parse however long it is.
  struct OversizeStream {
    impl* server;
    std::size_t total;
    std::string head = R"({"executed":true,"exit_code":0,"stdout":")";
  };

  // Called by libmicrohttpd for the next piece of the body, which is computed from pos and never
  // held in memory as a whole. With a total of 100, positions 0 to 40 come from the head and 41 to
  // 99 are 'x'.
  static ssize_t oversizeRead(void* cls, uint64_t pos, char* buf, size_t max) {
    auto* s = static_cast<OversizeStream*>(cls);
    if (pos >= s->total) return MHD_CONTENT_READER_END_OF_STREAM;
    std::size_t n = std::min<std::size_t>(max, s->total - pos);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t at = pos + i;
      buf[i] = at < s->head.size() ? s->head[at] : 'x';
    }
    s->server->oversizeSent += n;
    return static_cast<ssize_t>(n);
  }
  static void oversizeFree(void* cls) { delete static_cast<OversizeStream*>(cls); }

  static MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                              const char* /*version*/, const char* upload, size_t* uploadSize, void** conCls) {
    auto* self = static_cast<impl*>(cls);
    // libmicrohttpd calls this several times per request: first with the headers alone, then with
    // pieces of the body, and last with an upload size of 0. The answer may be queued only in that
    // last call.
    if (*conCls == nullptr) {
      *conCls = new ConnState();
      return MHD_YES;
    }
    auto* st = static_cast<ConnState*>(*conCls);
    if (*uploadSize > 0) {
      // The rest of an oversized body is still consumed, not stored, so that the request reaches
      // its last call and can be answered with 413.
      if (st->body.size() + *uploadSize > kMaxRequestBody) {
        st->tooLarge = true;
      } else if (!st->tooLarge) {
        st->body.append(upload, *uploadSize);
      }
      *uploadSize = 0;
      return MHD_YES;
    }

    auto header = [&](const char* name) {
      const char* v = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, name);
      return v ? std::string(v) : std::string();
    };
    RecordedRequest rec{method, url, header("Authorization"), header("Content-Type"), std::move(st->body)};
    // Recorded before any waiting or checking, so requests() also shows those that are never
    // answered or are refused.
    if (self->opts.record) {
      std::lock_guard lk(self->mu);
      self->recorded.push_back(rec);
    }

    const std::string action = actionOf(rec.body);
    auto names = [&](const std::set<std::string>& ids) { return ids.contains(action) || ids.contains("*"); };
    // Blocking here holds up this connection only, since each has its own thread.
    if (self->opts.neverAnswer || names(self->opts.neverAnswerTo)) {
      self->pause(std::nullopt);
      return MHD_NO;  // the server stops: drop the connection unanswered
    }
    // Unlike the late option below, this wait comes before the work: a stop during it drops the
    // request with nothing carried out.
    if (self->opts.delay.count() > 0 && self->pause(self->opts.delay)) return MHD_NO;

    MHD_Response* resp = nullptr;
    unsigned status = 200;
    if (self->opts.oversizeBytes > 0) {
      // This path skips handle, so neither token nor path is checked and no action runs. The
      // response owns the stream and frees it through oversizeFree.
      auto* s = new OversizeStream{self, self->opts.oversizeBytes};
      resp = MHD_create_response_from_callback(s->total, 65536, &impl::oversizeRead, s, &impl::oversizeFree);
      if (resp) MHD_add_response_header(resp, "Content-Type", "application/json");
    } else {
      Reply r = st->tooLarge ? errorReply(413, "E_INVALID", "请求体过大")
                             : self->handle(rec.method, rec.path, rec.authorization, rec.body);
      // The work is done; only the answer comes late.
      if (names(self->opts.late) && self->pause(self->opts.lateBy)) return MHD_NO;
      status = r.status;
      // The body is copied because r is gone before libmicrohttpd has sent it.
      resp = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
      if (resp) MHD_add_response_header(resp, "Content-Type", r.contentType.c_str());
    }
    if (!resp) return MHD_NO;
    MHD_Result ret = MHD_queue_response(conn, status, resp);
    // Gives up our reference only; a queued response keeps its own until it is sent.
    MHD_destroy_response(resp);
    return ret;
  }

  static void onCompleted(void* /*cls*/, MHD_Connection* /*conn*/, void** conCls, MHD_RequestTerminationCode) {
    delete static_cast<ConnState*>(*conCls);
    *conCls = nullptr;
  }
};

RootActionServer::RootActionServer() : d_(std::make_unique<impl>()) {}
RootActionServer::~RootActionServer() { stop(); }

Status RootActionServer::start(RootActionOptions opts) {
  if (d_->daemon) return tarv::pluginapi::fail("root-action 替身已在运行");
  if (opts.socketPath.empty() || opts.dir.empty() || opts.token.empty())
    return tarv::pluginapi::fail("root-action 替身需要 --socket、--dir 和 --token");
  if (opts.nginx.empty()) return tarv::pluginapi::fail("root-action 替身的 nginx 命令为空");
  sockaddr_un addr{};
  // A path as long as sun_path is refused too, since the terminating NUL copied below needs the
  // last byte.
  if (opts.socketPath.size() >= sizeof(addr.sun_path))
    return tarv::pluginapi::fail("socket 路径过长: " + opts.socketPath);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, opts.socketPath.c_str(), opts.socketPath.size() + 1);

  // A socket file left by an earlier run is replaced; a socket something
  // still listens on, or any other file, is not.
  auto existing = tarv::base::lstatPath(opts.socketPath);
  if (existing && !S_ISSOCK(existing->mode))
    return tarv::pluginapi::fail("--socket " + opts.socketPath + " 已存在且不是 socket（" +
                                 (S_ISREG(existing->mode)   ? "普通文件"
                                  : S_ISDIR(existing->mode) ? "目录"
                                                            : "其他文件") +
                                 "），不会覆盖");
  if (auto st = existing; st && S_ISSOCK(st->mode)) {
    // A successful connect is the proof that a server is still there; a leftover socket file
    // refuses the connection.
    tarv::base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool live = probe.valid() && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    probe.reset();
    if (live) return tarv::pluginapi::fail("socket 已有服务在监听: " + opts.socketPath);
    ::unlink(opts.socketPath.c_str());
  }

  tarv::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return tarv::pluginapi::fail(Fault::os(errno, "socket"));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because closing the descriptor may change errno.
    int e = errno;
    fd.reset();
    return tarv::pluginapi::fail(Fault::os(e, "bind " + opts.socketPath));
  }
  // Only its owner and group (or only the given user) may connect: the
  // endpoint writes vhosts as whoever runs it.
  if (opts.owner) {
    if (::chown(opts.socketPath.c_str(), *opts.owner, static_cast<gid_t>(-1)) != 0) {
      int e = errno;
      fd.reset();
      ::unlink(opts.socketPath.c_str());
      return tarv::pluginapi::fail(Fault::os(e, "chown " + opts.socketPath));
    }
    ::chmod(opts.socketPath.c_str(), 0600);
  } else {
    ::chmod(opts.socketPath.c_str(), 0660);
  }
  // Nobody can connect before this call, so owner and mode are set by the time the first client
  // gets in.
  if (::listen(fd.get(), 64) != 0) {
    int e = errno;
    fd.reset();
    ::unlink(opts.socketPath.c_str());
    return tarv::pluginapi::fail(Fault::os(e, "listen " + opts.socketPath));
  }

  // Options and flag must be in place before the daemon starts, as its threads may call onRequest
  // at once. Clearing stopping lets a stopped server start again; recorded requests are kept
  // across that.
  d_->opts = std::move(opts);
  d_->stopping = false;
  d_->listenFd = fd.get();
  d_->daemon = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr,
                                &impl::onRequest, d_.get(), MHD_OPTION_LISTEN_SOCKET, fd.get(),
                                MHD_OPTION_NOTIFY_COMPLETED, &impl::onCompleted, d_.get(), MHD_OPTION_END);
  if (!d_->daemon) {
    fd.reset();
    ::unlink(d_->opts.socketPath.c_str());
    d_->listenFd = -1;
    return tarv::pluginapi::fail("启动 HTTP 服务失败: " + d_->opts.socketPath);
  }
  (void)fd.release();  // the daemon closes it when it stops
  return {};
}

void RootActionServer::stop() {
  if (!d_ || !d_->daemon) return;
  {
    std::lock_guard lk(d_->mu);
    // Must come before MHD_stop_daemon, which waits for the connection threads: one held in pause
    // without a time limit would never end.
    d_->stopping = true;
  }
  d_->cv.notify_all();
  MHD_stop_daemon(d_->daemon);  // closes the listening socket too
  d_->daemon = nullptr;
  d_->listenFd = -1;
  ::unlink(d_->opts.socketPath.c_str());
}

std::vector<RecordedRequest> RootActionServer::requests() const {
  std::lock_guard lk(d_->mu);
  return d_->recorded;
}

// Counts bytes handed to libmicrohttpd, which may be more than the client has received.
std::size_t RootActionServer::oversizeBytesSent() const { return d_->oversizeSent.load(); }

}  // namespace tarvsite
