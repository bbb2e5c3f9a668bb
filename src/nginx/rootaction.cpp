/*
 * Carries nginx actions and vhost writes and deletes to the host as JSON over HTTP on a Unix
 * socket. Each public operation builds a request record, encodes it and hands it to send, which
 * makes one blocking POST and returns status and body. For a 200 answer call decodes the body into
 * an exit code and output, while the vhost operations look no further than the status. Other
 * statuses become a refusal fault, and transport trouble a fault with its own text. All exchanges
 * of a client share one curl handle, which send sets up afresh.
 */
#include "nginx/rootaction.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/fd.h"
#include "base/strings.h"
#include "nginx/command.h"
#include "nginx/curlapi.h"
#include "pluginapi/json.h"
#include "pluginapi/text.h"

namespace tarv::nginx {

using nlohmann::ordered_json;

namespace {

// The limit of every exchange of a client made from the environment. The
// end-to-end tests build a second plugin with a shorter one
// (TARV_ROOT_ACTION_TIMEOUT_MS) so that answers past it take seconds, not
// minutes; the plugin itself always has the full limit.
#ifdef TARV_ROOT_ACTION_TIMEOUT_MS
constexpr std::chrono::milliseconds kEnvClientTimeout{TARV_ROOT_ACTION_TIMEOUT_MS};
#else
constexpr std::chrono::milliseconds kEnvClientTimeout = kRootActionTimeout;
#endif

// The transport sends every request to the socket; the host name is a placeholder.
constexpr std::string_view kPlaceholderHost = "http://tarv-kernel";

// The domain example.com gives "tarv-site-example.com.conf". countVHostFiles in the runner counts
// files by the same prefix and suffix, so the two must change together.
std::string vhostBaseName(std::string_view domain) { return "tarv-site-" + std::string(domain) + ".conf"; }

// Encodes a request record; invalid UTF-8 is refused rather than replaced,
// so that a vhost never reaches the host altered.
Result<std::string> encode(const ordered_json& j) {
  // The strict handler makes dump throw on invalid UTF-8; the exception ends here and becomes an
  // ordinary fault, so callers need no try block.
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(Fault::make(std::string("序列化 root-action 请求失败：") + e.what()));
  }
}

// What onBody gathers during one transfer. The capped flag lets send tell a stop at the size limit
// from a real write error, since curl reports both with the same code.
struct BodySink {
  std::string body;
  bool capped = false;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* s = static_cast<BodySink*>(user);
  size_t n = size * nmemb;
  // The subtraction cannot wrap, because the body never grows past the limit. With 4194000 bytes
  // held, room is 304: a chunk of 1000 bytes is cut to its first 304 and the transfer ends. A body
  // of exactly 4194304 bytes still counts as complete.
  size_t room = kRootActionBodyLimit - s->body.size();
  if (n <= room) {
    s->body.append(data, n);
    return n;
  }
  // Keep the first 4 MiB and stop reading: the short count ends the transfer.
  s->body.append(data, room);
  s->capped = true;
  return 0;
}

// A CR or LF would end the header line early and let the rest stand as another header; a NUL would
// cut the C string handed to curl.
bool headerSafe(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

}  // namespace

std::expected<RootActionOutput, std::string> decodeRootActionOutput(const std::string& body) {
  auto j = pluginapi::parseAnswerJSON(body);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(pluginapi::decodeFailure(j->type_name(), "rootActionResponse"));
  RootActionOutput out;
  // Only the type of "executed" is checked; its value is not passed on to the caller.
  if (auto executed = pluginapi::readBool(*j, "executed"); !executed) return std::unexpected(executed.error());
  auto exitCode = pluginapi::readInt(*j, "exit_code");
  if (!exitCode) return std::unexpected(exitCode.error());
  auto so = pluginapi::readString(*j, "stdout");
  if (!so) return std::unexpected(so.error());
  auto se = pluginapi::readString(*j, "stderr");
  if (!se) return std::unexpected(se.error());
  auto unit = pluginapi::readString(*j, "unit");
  if (!unit) return std::unexpected(unit.error());
  // A field that is absent takes its default here, whereas one of the wrong type has already ended
  // the decoding with an error.
  out.exitCode = exitCode->value_or(0);
  out.stdoutText = so->value_or("");
  out.stderrText = se->value_or("");
  return out;
}

Fault rootActionRefusal(long status, const std::string& body) {
  // The fallback for bodies that are not a refusal record: the status and the body text go into a
  // plain fault, without refusal data.
  auto plain = [&] {
    return Fault::make(fmt::format("内核 root-action 返回 HTTP {}: {}", status, describeCommand(body, std::nullopt)));
  };
  auto j = pluginapi::parseAnswerJSON(body);
  if (!j || !j->is_object()) return plain();
  auto code = pluginapi::readString(*j, "code");
  auto msg = pluginapi::readString(*j, "message");
  auto hint = pluginapi::readString(*j, "hint");
  // A record counts as a refusal only with a non-empty code. Message and hint may be absent, but a
  // wrong type in any of the three falls back to the plain text.
  if (!code || !msg || !hint || code->value_or("").empty()) return plain();
  return Fault::fromRefusal(RootActionFailure{std::move(**code), msg->value_or(""), hint->value_or("")});
}

namespace {

// Why the endpoint's socket cannot be connected to, as connect(2) says:
// "无法连接 root-action 套接字 <path>：<system error>"; none when it can.
std::optional<std::string> socketFailure(const std::string& path) {
  sockaddr_un addr{};
  // The path needs room for its closing NUL. On Linux sun_path has 108 bytes, so 107 characters
  // pass and 108 are refused.
  if (path.size() >= sizeof addr.sun_path)
    return fmt::format("无法连接 root-action 套接字 {}：路径超过 {} 字节", path, sizeof addr.sun_path - 1);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fmt::format("无法连接 root-action 套接字 {}：{}", path, std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return std::nullopt;
  return fmt::format("无法连接 root-action 套接字 {}：{}", path, std::strerror(errno));
}

}  // namespace

bool safePluginID(std::string_view id) {
  // These two are dot segments, which curl folds away when it normalises a URL: with "..",
  // "/plugins/../root-action" would become "/root-action" and reach a different endpoint.
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Does not fail when curl cannot be loaded: curl_ stays null, the reason stays in curlWhy_, and
// each later send reports it.
RootActionClient::RootActionClient(RootActionConfig cfg) : cfg_(std::move(cfg)) {
  if (const CurlApi* api = loadCurl(&curlWhy_)) {
    api_ = api;
    curl_ = api->easyInit();
  }
}

RootActionClient::~RootActionClient() {
  if (curl_) api_->easyCleanup(static_cast<CURL*>(curl_));
}

Result<RootActionClient::Answer> RootActionClient::send(const std::string& body) {
  // The id is one path segment; anything that could change the path's shape
  // is refused before a connection is made.
  if (!safePluginID(cfg_.pluginID)) {
    return std::unexpected(Fault::make(fmt::format(
        "构造 root-action 请求失败：插件 id {} 含请求路径不允许的字符（只允许字母、数字、.、_、-，且不能是 . 或 ..）",
        base::quote(cfg_.pluginID))));
  }
  if (!headerSafe(cfg_.token)) {
    return std::unexpected(Fault::make("构造 root-action 请求失败：令牌含换行或 NUL 字符"));
  }
  auto* h = static_cast<CURL*>(curl_);
  if (!h) {
    return std::unexpected(Fault::make("调用内核 root-action 失败：无法创建 HTTP 客户端" +
                                       (curlWhy_.empty() ? std::string() : "（" + curlWhy_ + "）")));
  }
  const CurlApi& curl = *api_;

  // Clears the options of the previous exchange but keeps the handle's open connections, so every
  // option below has to be set again on each call.
  curl.easyReset(h);
  const std::string url = std::string(kPlaceholderHost) + "/api/v1/plugins/" + cfg_.pluginID + "/root-action";
  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink sink;
  curl_slist* headers = nullptr;
  headers = curl.slistAppend(headers, "Content-Type: application/json");
  const std::string auth = "Authorization: Bearer " + cfg_.token;
  headers = curl.slistAppend(headers, auth.c_str());
  // A header with no value removes it. Otherwise curl may add "Expect: 100-continue" to larger
  // bodies and wait for an interim answer before sending them.
  headers = curl.slistAppend(headers, "Expect:");

  curl.easySetopt(h, CURLOPT_URL, url.c_str());
  curl.easySetopt(h, CURLOPT_UNIX_SOCKET_PATH, cfg_.socketPath.c_str());
  curl.easySetopt(h, CURLOPT_PROXY, "");
  // Keeps curl from using signals, which act on the whole process and are unsuitable when other
  // threads run.
  curl.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg_.timeout.count()));
  // A redirect is not followed; its 3xx status returns to the caller and is treated like any other
  // status but 200.
  curl.easySetopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easySetopt(h, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so body must stay alive and unchanged until
  // easyPerform returns. The explicit size below spares curl from looking for a NUL.
  curl.easySetopt(h, CURLOPT_POSTFIELDS, body.data());
  curl.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl.easySetopt(h, CURLOPT_HTTPHEADER, headers);
  curl.easySetopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl.easySetopt(h, CURLOPT_WRITEDATA, &sink);
  curl.easySetopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl.easyPerform(h);
  long status = 0;
  curl.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives this call, while the header list is freed next and errbuf is on the stack.
  // Both are detached first so that the handle keeps no dangling pointers.
  curl.easySetopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl.easySetopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl.slistFreeAll(headers);

  // A write error after the cap is the stop onBody asked for, so it passes as an answer whose body
  // is the first 4 MiB.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.capped)) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl.easyStrerror(rc));
    // curl names the placeholder host and port; what failed is the socket.
    if (rc == CURLE_COULDNT_CONNECT && status == 0) why = socketFailure(cfg_.socketPath).value_or(why);
    // Once a status line has arrived the failure happened while reading the body.
    Fault f = Fault::make((status > 0 ? "读取 root-action 响应失败：" : "调用内核 root-action 失败：") + why);
    f.timeout = (rc == CURLE_OPERATION_TIMEDOUT);
    return std::unexpected(f);
  }
  return Answer{status, std::move(sink.body)};
}

Result<RootActionOutput> RootActionClient::call(std::string_view actionID) {
  ordered_json req;
  req["action_id"] = std::string(actionID);
  auto body = encode(req);
  if (!body) return std::unexpected(body.error());
  auto a = send(*body);
  if (!a) return std::unexpected(a.error());
  if (a->status != 200) return std::unexpected(rootActionRefusal(a->status, a->body));
  auto out = decodeRootActionOutput(a->body);
  if (!out) {
    // EBADMSG marks an answer of the endpoint that could not be read, so that
    // callers do not take it for nginx refusing a configuration.
    Fault f = Fault::make("解析 root-action 响应失败：" + out.error());
    f.errnum = EBADMSG;
    return std::unexpected(f);
  }
  return *out;
}

// For operations where the status alone decides; the body is read only to explain a refusal.
Status RootActionClient::expectOK(const std::string& body) {
  auto a = send(body);
  if (!a) return std::unexpected(a.error());
  if (a->status != 200) return std::unexpected(rootActionRefusal(a->status, a->body));
  return {};
}

Status RootActionClient::writeVHost(std::string_view action, std::string_view domain, std::string_view content) {
  // Counts the raw bytes before JSON escaping, so the encoded request may be longer. 262144 bytes
  // pass, 262145 are refused without contacting the host.
  if (content.size() > kVHostContentLimit) {
    return std::unexpected(
        Fault::make(fmt::format("vhost 正文 {} 字节超过协议硬顶 {}", content.size(), kVHostContentLimit)));
  }
  ordered_json req;
  req["action_id"] = std::string(action);
  req["args"] = ordered_json::array({vhostBaseName(domain)});
  req["content"] = std::string(content);
  auto body = encode(req);
  if (!body) return std::unexpected(body.error());
  return expectOK(*body);
}

Status RootActionClient::writeVHost(std::string_view domain, std::string_view content) {
  return writeVHost("vhost-write", domain, content);
}

Status RootActionClient::writeVHostLegacy(std::string_view domain, std::string_view content) {
  return writeVHost("vhost-write-v1", domain, content);
}

Status RootActionClient::deleteVHost(std::string_view domain) {
  ordered_json req;
  req["action_id"] = "vhost-delete";
  req["args"] = ordered_json::array({vhostBaseName(domain)});
  auto body = encode(req);
  if (!body) return std::unexpected(body.error());
  return expectOK(*body);
}

std::shared_ptr<RootActionClient> openRootActionClient(RootActionConfig cfg) {
  // A null result is not an error: hostRunner then leaves its channel unset and runs nginx as a
  // local process.
  if (cfg.socketPath.empty() || cfg.pluginID.empty() || cfg.token.empty()) return nullptr;
  return std::make_shared<RootActionClient>(std::move(cfg));
}

std::shared_ptr<RootActionClient> openRootActionClient(const settings::Environment& env) {
  return openRootActionClient(RootActionConfig{env.kernelSock, env.pluginId, env.pluginToken, kEnvClientTimeout});
}

}  // namespace tarv::nginx
