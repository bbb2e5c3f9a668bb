/*
 * Connects the plugin to its host over a Unix socket and answers the host's requests until the
 * connection ends or a shutdown is answered. Start-up runs in a fixed order: configuration from
 * the embedded manifest and the environment, then the connection, then the hello exchange, and
 * only then the request loop. The loop takes one frame at a time, routes it by method name to a
 * built-in answer, the settings handlers or the site verb table, and writes the answer before it
 * reads the next. Failures travel upwards as Status or Result values and become the process exit
 * status at the end.
 */
#include "host/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "host/verbs.h"
#include "pluginapi/json.h"
#include "settings/environment.h"
#include "settings/settings.h"

namespace tarv::host {

using nlohmann::ordered_json;
using pluginapi::fail;

// The extern declaration in runtime.h gives this constant external linkage; without that include,
// a namespace-scope const would be private to this translation unit. The protocol value must equal
// pluginapi::kProtocol, or loadConfig refuses to start.
const std::string_view kEmbeddedManifest = R"({
  "id": "site",
  "version": "0.12.0",
  "protocol": "tarv.plugin.v1",
  "requires_tarv": ">=0.1.19 <0.2.0",
  "capabilities": [
    "system:admin"
  ]
}
)";

// Missing keys become empty values rather than errors, so it is the caller that rejects a manifest
// without a protocol.
Result<Manifest> parseManifest(std::string_view text) {
  auto parsed = pluginapi::parseJSON(text);
  if (!parsed) return fail(fmt::format("解析内嵌 manifest.json: {}", parsed.error()));
  const nlohmann::json& j = *parsed;
  Manifest m;
  // value() throws when a key holds the wrong type, or when the document is not an object at all.
  // The catch turns both into an ordinary error result.
  try {
    m.id = j.value("id", "");
    m.version = j.value("version", "");
    m.protocol = j.value("protocol", "");
    m.requiresTarv = j.value("requires_tarv", "");
    m.capabilities = j.value("capabilities", std::vector<std::string>{});
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("解析内嵌 manifest.json: {}", e.what()));
  }
  return m;
}

namespace {
// Unset and empty variables look the same to callers: both give an empty string.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

Result<RuntimeConfig> loadConfig() {
  auto m = parseManifest(kEmbeddedManifest);
  if (!m) return std::unexpected(m.error());
  if (m->protocol != pluginapi::kProtocol) {
    return fail(fmt::format("info.json.protocol={} 与 SDK 协议 {} 不一致", base::quote(m->protocol),
                            base::quote(pluginapi::kProtocol)));
  }
  RuntimeConfig cfg;
  cfg.socketPath = env("TARV_PLUGIN_SOCK");
  cfg.pluginID = env("TARV_PLUGIN_ID");
  cfg.token = env("TARV_PLUGIN_TOKEN");
  // A steady clock, so the uptime reported by ping doesn't jump when the system time is changed.
  cfg.startedAt = std::chrono::steady_clock::now();
  cfg.version = m->version;
  cfg.requiresTarv = m->requiresTarv;
  cfg.capabilities = m->capabilities;
  // The id falls back to the manifest's "site", while the socket path has no fallback and its
  // absence ends start-up. An empty token is accepted here and simply left out of the hello.
  if (cfg.pluginID.empty()) cfg.pluginID = m->id;
  if (cfg.socketPath.empty()) return fail("缺少环境变量 TARV_PLUGIN_SOCK");
  return cfg;
}

std::string newHelloParams(const RuntimeConfig& cfg) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // on the wire.
  ordered_json p = ordered_json::object();
  p["plugin_id"] = cfg.pluginID;
  p["id"] = cfg.pluginID;
  p["version"] = cfg.version;
  p["protocol"] = std::string(pluginapi::kProtocol);
  p["requires_tarv"] = cfg.requiresTarv;
  p["pid"] = static_cast<std::int64_t>(::getpid());
  p["capabilities"] = cfg.capabilities;
  p["started_at"] = base::rfc3339Nano(std::chrono::system_clock::now());
  if (!cfg.token.empty()) p["token"] = cfg.token;
  return pluginapi::dumpJSON(p);
}

Status handshake(pluginapi::FdStream& conn, const RuntimeConfig& cfg) {
  auto id = base::randomID();
  if (!id) return fail(id.error().wrap("生成握手请求 id: "));
  const std::string params = newHelloParams(cfg);
  // One absolute deadline covers both sending the hello and reading its answer: the two together
  // get two seconds, not two seconds each.
  conn.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));

  pluginapi::Request req;
  req.id = *id;
  req.reqId = "r-" + id->substr(0, 8);
  req.method = "tarv.hello";
  req.params = params;
  if (auto w = pluginapi::writeJson(conn, pluginapi::Envelope{req}); !w) {
    return fail(w.error().wrap("发送 tarv.hello: "));
  }
  auto frame = pluginapi::readFrame(conn, pluginapi::kMaxFrame);
  if (!frame) return fail(frame.error().wrap("读取 tarv.hello 响应: "));
  auto env = pluginapi::decodeFrame(*frame);
  if (!env) return fail(env.error().wrap("解码 tarv.hello 响应: "));
  const auto* resp = std::get_if<pluginapi::Response>(&*env);
  if (!resp) return fail(fmt::format("tarv.hello 响应帧类型是 {}，不是 response", pluginapi::typeName(*env)));
  // The first frame read must be the answer to this very request. Another id fails the handshake
  // instead of being skipped while waiting for the right one.
  if (resp->id != req.id) {
    return fail(fmt::format("tarv.hello 响应 id={} 与请求 {} 不一致", base::quote(resp->id), base::quote(req.id)));
  }
  if (resp->error) return fail("内核拒绝握手: " + resp->error->text());

  bool ok = false;
  std::string protocol;
  {
    std::string why;
    // The result is cut from the frame's text, already valid UTF-8. The
    // texts of this answer carry no "json: " prefix.
    auto j = pluginapi::parseJSON(resp->result);
    // Cuts by length alone, so it may only be given texts that begin with kDecodeFailurePrefix.
    auto unprefixed = [](const std::string& t) { return t.substr(pluginapi::kDecodeFailurePrefix.size()); };
    // Tested before the parse outcome, so that an absent result gets its own text rather than the
    // general one for invalid JSON.
    if (resp->result.empty()) {
      why = "unexpected end of JSON input";
    } else if (!j) {
      why = "invalid JSON";
    } else if (j->is_null()) {
      // null leaves the record empty
    } else if (!j->is_object()) {
      why = unprefixed(pluginapi::decodeFailure(j->type_name(), "hello result"));
    } else if (auto okField = pluginapi::readBool(*j, "ok"); !okField) {
      why = unprefixed(okField.error());
    } else if (auto prField = pluginapi::readString(*j, "protocol"); !prField) {
      why = unprefixed(prField.error());
    } else {
      // A missing "ok" counts as false and so fails the handshake below, as a null result does. A
      // missing protocol stays empty and is tolerated; only a different one is refused.
      ok = okField->value_or(false);
      protocol = prField->value_or("");
    }
    if (!why.empty()) return fail("解析 tarv.hello 结果: " + why);
  }
  if (!ok) return fail("内核握手结果 ok=false");
  if (!protocol.empty() && protocol != pluginapi::kProtocol) {
    return fail(fmt::format("内核握手协议 {} 与 {} 不匹配", base::quote(protocol), base::quote(pluginapi::kProtocol)));
  }
  // The loop may wait any length of time for the next request, so the handshake's time limit must
  // not stay on the connection.
  conn.clearDeadline();
  return {};
}

namespace {
// /proc files stay open for the life of the process: each look re-reads the
// kernel's current numbers with one pread (or getdents), without open/close.
int procFd(const char* path, int flags) {
  // The callers keep this value in a static, a failed open included: -1 is never retried, and the
  // caller then returns its fallback for the rest of the process.
  int fd = ::open(path, flags | O_CLOEXEC);
  return fd;
}
}  // namespace

std::int64_t rssKB() {
  static const int kFd = procFd("/proc/self/statm", O_RDONLY);
  static const long kPageSize = ::sysconf(_SC_PAGESIZE);
  if (kFd < 0 || kPageSize <= 0) return 0;
  char buf[256];
  ssize_t n = ::pread(kFd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  // The second field of statm is the resident size in pages. With "9000 1280 ..." and 4096-byte
  // pages the answer is 1280 * 4096 / 1024 = 5120 KB.
  auto f = base::fields(std::string_view(buf, static_cast<std::size_t>(n)));
  if (f.size() < 2) return 0;
  std::int64_t pages = 0;
  for (char c : f[1]) {
    if (c < '0' || c > '9') return 0;
    // Leaves room for one more digit of up to 9, so the next line cannot overflow. A number too
    // large gives 0, like other unreadable input.
    if (pages > (INT64_MAX - 9) / 10) return 0;
    pages = pages * 10 + (c - '0');
  }
  return pages * kPageSize / 1024;
}

int liveThreads() {
  static const int kFd = procFd("/proc/self/task", O_RDONLY | O_DIRECTORY);
  int n = 0;
  // The descriptor is shared by all calls and stands at the end of the directory after a full
  // scan. Without the rewind, later calls would find no entries.
  if (kFd >= 0 && ::lseek(kFd, 0, SEEK_SET) == 0) {
    // The kernel writes dirent64 records straight into this buffer, and their leading 64-bit
    // fields need 8-byte alignment for the cast below.
    alignas(8) char buf[4096];
    for (;;) {
      long got = ::syscall(SYS_getdents64, kFd, buf, sizeof buf);
      if (got <= 0) break;
      for (long off = 0; off < got;) {
        const auto* d = reinterpret_cast<const dirent64*>(buf + off);
        // Each thread is one directory entry named by its id; the test leaves out "." and "..".
        // Entries ".", "..", "812" and "815" count as 2.
        if (d->d_name[0] != '.') ++n;
        off += d->d_reclen;
      }
    }
  }
  // The calling thread exists in any case, so a failed look answers 1 rather than 0.
  return n < 1 ? 1 : n;
}

std::string pingResult(const RuntimeConfig& cfg) {
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cfg.startedAt);
  return fmt::format(R"({{"status":"ready","uptime_s":{},"goroutines":{},"rss_kb":{}}})",
                     static_cast<std::int64_t>(up.count()), liveThreads(), rssKB());
}

namespace {

// The answer rule: an Error becomes `error`; a value becomes `result`.
void answer(pluginapi::Response& resp, const std::expected<ordered_json, Error>& out) {
  if (!out) {
    resp.error = out.error();
    return;
  }
  resp.result = pluginapi::dumpJSON(*out);
}

}  // namespace

DispatchOutcome dispatch(const pluginapi::Request& req, const base::Logger& log, const RuntimeConfig& cfg) {
  DispatchOutcome out;
  out.response.id = req.id;
  out.response.reqId = req.reqId;
  const std::string& m = req.method;
  // Built from the configured id, not a fixed "site.", so a host that sets TARV_PLUGIN_ID changes
  // which prefixed names are answered.
  const std::string prefix = cfg.pluginID + ".";

  if (m == "tarv.ping") {
    out.response.result = pingResult(cfg);
  } else if (m == "tarv.reload") {
    out.response.result = R"({"ok":true,"config_digest":""})";
  } else if (m == "tarv.shutdown") {
    out.response.result = R"({"ok":true})";
    log.info("收到 tarv.shutdown，优雅退出");
    out.stop = true;
  } else if (m == prefix + "config.get" || m == "config.get") {
    answer(out.response, settings::handleConfigGet(settings::readEnvironment()));
  } else if (m == prefix + "config.set" || m == "config.set") {
    answer(out.response, settings::handleConfigSet(settings::readEnvironment(), req.params));
  } else {
    std::string_view verb = m;
    // The prefix is optional and removed once: with the id "site", both "site.rewrite.get" and
    // "rewrite.get" reach the verb "rewrite.get". The full name m still goes along for messages.
    if (verb.starts_with(prefix)) verb.remove_prefix(prefix.size());
    if (isSiteVerb(verb)) {
      auto r = handleSiteVerb(verb, m, req.params);
      if (r) {
        out.response.result = std::move(*r);
      } else {
        out.response.error = std::move(r.error());
      }
    } else {
      out.response.error = Error::make("E_NOTFOUND", "未知方法：" + m);
    }
  }
  return out;
}

namespace {

// The frame payload answering a request: its response, or, when that would
// not fit in a frame (a result or an echoed id, method or value too large),
// an E_INTERNAL error answer that does. Empty when even that cannot fit
// because the ids alone are too large to echo: one error record is written
// and the request goes unanswered.
std::string fittedAnswer(const pluginapi::Request& req, pluginapi::Response resp, const base::Logger& log) {
  std::string payload = pluginapi::encodeEnvelope(pluginapi::Envelope{std::move(resp)});
  if (payload.size() <= pluginapi::kMaxFrame) return payload;
  const std::string size = std::to_string(payload.size());
  pluginapi::Response small;
  // resp has been moved into the first envelope by now, so the ids are taken from the request
  // again.
  small.id = req.id;
  small.reqId = req.reqId;
  small.error = Error::make("E_INTERNAL", "应答过大：" + size + " 字节超过 8 MiB 帧上限，无法发送");
  payload = pluginapi::encodeEnvelope(pluginapi::Envelope{std::move(small)});
  if (payload.size() <= pluginapi::kMaxFrame) return payload;
  log.error("应答超过 8 MiB 帧上限且请求 id 过长，无法回复该请求", {{"bytes", size}});
  return {};
}

}  // namespace

Status serve(pluginapi::Stream& conn, const base::Logger& log, const RuntimeConfig& cfg) {
  for (;;) {
    auto frame = pluginapi::readFrame(conn, pluginapi::kMaxFrame);
    if (!frame) {
      if (frame.error().eof) return {};
      return fail(frame.error().wrap("读帧失败: "));
    }
    auto env = pluginapi::decodeFrame(*frame);
    if (!env) return fail(env.error().wrap("解码帧失败: "));
    const auto* req = std::get_if<pluginapi::Request>(&*env);
    if (!req) {
      // A valid frame of another type is dropped and the loop goes on, whereas a frame that cannot
      // be decoded ends it with an error.
      log.debug("忽略非 request 帧");
      continue;
    }
    DispatchOutcome d = dispatch(*req, log, cfg);
    const std::string payload = fittedAnswer(*req, std::move(d.response), log);
    if (payload.empty()) {
      if (d.stop) return {};
      continue;
    }
    if (auto w = pluginapi::writeFrame(conn, payload); !w) {
      // Once shutdown has been accepted, a host that no longer reads the answer doesn't turn the
      // exit into a failure.
      if (d.stop) return {};
      return fail(w.error().wrap("写响应失败: "));
    }
    if (d.stop) return {};
  }
}

namespace {

Result<int> dialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Fault::os(errno, "socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal size is refused too, which keeps the last byte of the zeroed sun_path as the
  // terminating NUL.
  if (path.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return fail(Fault::os(ENAMETOOLONG, "dial unix " + path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(Fault::os(e, "dial unix " + path));
  }
  return fd;
}

// The root-action channel is used only when its socket, the plugin id and
// the token are all set (the id is not defaulted there). A socket set
// without the others is said once at start: vhost files are then written by
// the plugin itself, which a root-owned conf.d refuses.
void noteUnusedRootChannel(const base::Logger& log) {
  const settings::Environment e = settings::readEnvironment();
  if (e.kernelSock.empty()) return;
  std::string empty;
  if (e.pluginId.empty()) empty = "TARV_PLUGIN_ID";
  // With both missing the text reads "TARV_PLUGIN_ID、TARV_PLUGIN_TOKEN".
  if (e.pluginToken.empty()) empty += (empty.empty() ? "" : "、") + std::string("TARV_PLUGIN_TOKEN");
  if (empty.empty()) return;
  log.warn("未使用 root-action 通道：" + empty + " 为空（TARV_KERNEL_SOCK 已设置）");
}

Status run(const base::Logger& log) {
  noteUnusedRootChannel(log);
  auto cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  auto fd = dialUnix(cfg->socketPath);
  if (!fd) return fail(fd.error().retext(fmt::format("连接主壳 socket {}: {}", cfg->socketPath, fd.error().text)));
  // Declared before conn and therefore destroyed after it, so the descriptor is still held while
  // the stream exists.
  const base::UniqueFd guard(*fd);
  pluginapi::FdStream conn(*fd);
  if (auto h = handshake(conn, *cfg); !h) return h;
  log.info("hello 完成", {{"plugin_id", cfg->pluginID}, {"version", cfg->version}});
  return serve(conn, log, *cfg);
}

}  // namespace

int runPlugin() {
  const char* lvl = std::getenv("TARV_LOG_LEVEL");
  const base::Logger log = base::newLogger(lvl ? lvl : "");
  // A closed connection and an answered shutdown both count as success and exit with 0; start-up,
  // transport and framing errors are logged and exit with 1.
  if (auto r = run(log); !r) {
    log.error("插件退出", {{"err", r.error().text}});
    return 1;
  }
  return 0;
}

}  // namespace tarv::host
