/*
 * Serves a small web console over HTTP that passes JSON calls from a browser to a plugin process
 * and returns its answers. libmicrohttpd hands request pieces to onRequest, which gathers the body
 * and gives the finished request to Console::handle; that checks the token, then picks a page, a
 * progress report or a plugin call. Connections run on their own threads and share one Console, so
 * plugin calls go through one mutex while clone progress sits behind another. runConsole sets the
 * order: check the address, make the token, start the plugin, block the stop signals, start the
 * server, wait for a signal, then tear down in reverse.
 */
#include "console/console.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "host/reference.h"
#include "link/link.h"

namespace tarvsite {

// The page and its assets, built in from console/assets/.
extern const std::string_view kConsoleIndexHTML;
extern const std::string_view kConsoleAppJS;
extern const std::string_view kConsoleAppCSS;

namespace {

using nlohmann::ordered_json;
namespace pluginapi = tarv::pluginapi;

// 1 << 20 is 1,048,576 bytes; a body of exactly that size is still accepted, because the check in
// onRequest uses a strict greater-than.
constexpr std::size_t kMaxBody = 1u << 20;

// The replace handler swaps invalid UTF-8 for U+FFFD. With the default handler dump would throw on
// such bytes, which can come in through plugin messages or file paths.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// Equal strings, compared in time that does not depend on where they differ.
bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences pile up in diff instead of ending the loop: 'a' ^ 'c' is 0x61 ^ 0x63 = 0x02, and
  // once a bit is set no later equal byte clears it.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would give a negative index into kDigits. Byte 0xaf
  // gives index 10, then 15, so "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A clone with copy_root that is running: its target root, measured on request.
struct CopyProgress {
  // Separate from callMu_, which stays held for the whole of a clone; with a shared mutex,
  // progress requests would wait until the clone was over.
  std::mutex mu;
  bool running = false;
  // Kept after the clone ends, so later progress requests still measure this tree, with running
  // false.
  std::string root;
  TreeCount total;  // of the source tree, counted when the clone starts
};

struct Reply {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::string body;
};

Reply jsonReply(unsigned status, const ordered_json& j) { return Reply{status, "application/json", dump(j)}; }

class Console {
 public:
  Console(SpawnOptions spawn, std::string token) : spawn_(std::move(spawn)), token_(std::move(token)) {}

  pluginapi::Status start() {
    std::lock_guard lk(callMu_);
    return restartLocked();
  }

  // Taking callMu_ means a call in progress finishes first. The plugin then sees its connection
  // closed and gets up to 10 seconds to exit before the link is dropped. Does nothing when there
  // is no link.
  void stop() {
    std::lock_guard lk(callMu_);
    if (link_) {
      link_->closeConn();
      (void)link_->waitExit(Millis(10000));
      link_.reset();
    }
  }

  const std::string& token() const { return token_; }

  // Routes one complete request. The token check comes before any routing, so the script and
  // stylesheet need the token as much as the API does. A known path with the wrong method falls
  // through to the 404.
  Reply handle(const std::string& method, const std::string& url, const std::string& token, const std::string& body,
               const std::string& query) {
    if (!sameToken(token, token_))
      return Reply{403, "text/plain; charset=utf-8",
                   "forbidden: open the console with the URL tarv-site printed at start (it carries ?t=TOKEN)\n"};
    if (method == "GET" && (url == "/" || url == "/index.html")) {
      std::string page(kConsoleIndexHTML);
      // The search resumes where the token was just inserted; this ends because a hex token
      // contains no '@' and so cannot form a new placeholder.
      for (std::size_t at = page.find("@TOKEN@"); at != std::string::npos; at = page.find("@TOKEN@", at))
        page.replace(at, 7, token_);
      return Reply{200, "text/html; charset=utf-8", page};
    }
    if (method == "GET" && url == "/app.js")
      return Reply{200, "text/javascript; charset=utf-8", std::string(kConsoleAppJS)};
    if (method == "GET" && url == "/app.css") return Reply{200, "text/css; charset=utf-8", std::string(kConsoleAppCSS)};
    if (method == "GET" && url == "/api/reference") return jsonReply(200, tarv::host::verbReference());
    if (method == "GET" && url == "/api/progress") return progress();
    if (method == "GET" && url == "/api/protected") return isProtected(query);
    if (method == "POST" && url == "/api/call") return call(body);
    return jsonReply(404, {{"error", "no such page"}});
  }

 private:
  // Must hold callMu_.
  pluginapi::Status restartLocked() {
    // The old plugin is killed before its successor starts. If that start fails, link_ is left as
    // it was and the error goes to the caller.
    if (link_) link_->kill();
    auto l = tarvsite::startPlugin(spawn_);
    if (!l) return std::unexpected(l.error());
    link_ = std::move(*l);
    return {};
  }

  // Turns a posted {"method", "params"} object into a plugin call. An error reported by the plugin
  // still gives HTTP 200 with an "error" member; 502 means that no answer came back at all.
  Reply call(const std::string& body) {
    // With exceptions off, malformed JSON yields a discarded value, which the next line turns into
    // a 400.
    auto req = ordered_json::parse(body, nullptr, false);
    if (req.is_discarded() || !req.is_object() || !req.contains("method") || !req["method"].is_string())
      return jsonReply(400, {{"error", "the body must be {\"method\": NAME, \"params\": VALUE}"}});
    const std::string method = req["method"];
    const ordered_json params = req.value("params", ordered_json());
    // The is_object test must come first, since value() throws on other JSON types. Only clones
    // that copy files and name a string root are tracked.
    const bool tracked = (method == "site.clone" || method == "clone") && params.is_object() &&
                         params.value("copy_root", false) && params.value("root", ordered_json()).is_string();
    if (tracked) {
      const ordered_json source = req.value("progress_source", ordered_json());
      // Counted before either mutex is taken, as walking a large tree can be slow. Without a
      // source path the totals stay zero.
      const TreeCount total = source.is_string() ? countTree(source.get<std::string>()) : TreeCount{};
      std::lock_guard lk(progress_.mu);
      progress_.running = true;
      const std::string root = params["root"].get<std::string>();
      progress_.root = std::string(tarv::base::trimSpace(root));
      progress_.total = total;
    }
    // One call runs at a time. progress_.mu has been released by now, so a clone waiting here
    // already shows as running.
    std::lock_guard lk(callMu_);
    auto resp = callLocked(method, params.is_null() ? std::string() : dump(params));
    if (tracked) {
      // Nested inside callMu_. Keep this order: taking callMu_ while holding progress_.mu could
      // deadlock.
      std::lock_guard plk(progress_.mu);
      progress_.running = false;
    }
    if (!resp) return jsonReply(502, {{"error", "the plugin did not answer: " + resp.error().text}});
    ordered_json out = ordered_json::object();
    if (resp->error) {
      ordered_json e = {{"code", resp->error->code}, {"message", resp->error->message}};
      if (!resp->error->detail.empty()) {
        // Detail that parses as JSON is embedded as a value; anything else is passed on as a plain
        // string.
        auto d = ordered_json::parse(resp->error->detail, nullptr, false);
        e["detail"] = d.is_discarded() ? ordered_json(resp->error->detail) : d;
      }
      out["error"] = std::move(e);
    } else {
      // An empty result is read as "null", so the reply carries a null result instead of an empty
      // string.
      auto r = ordered_json::parse(resp->result.empty() ? "null" : resp->result, nullptr, false);
      out["result"] = r.is_discarded() ? ordered_json(resp->result) : r;
    }
    return jsonReply(200, out);
  }

  // Must hold callMu_. A plugin that went away (tarv.shutdown, a crash) is
  // started again once.
  pluginapi::Result<Response> callLocked(const std::string& method, const std::string& params) {
    // The link is null after a tarv.shutdown, so the next call brings up a new plugin.
    if (!link_)
      if (auto st = restartLocked(); !st) return std::unexpected(st.error());
    auto resp = link_->call(method, params);
    // A shutdown drops the link whether or not an answer came, and is never retried, since a retry
    // would start a plugin just to stop it.
    if (resp || method == "tarv.shutdown") {
      if (method == "tarv.shutdown") link_.reset();
      return resp;
    }
    if (auto st = restartLocked(); !st) return std::unexpected(st.error());
    return link_->call(method, params);
  }

  // Copies the shared state under the lock and walks the target tree after releasing it, so a slow
  // count does not hold up a clone that is starting or ending.
  Reply progress() {
    std::string root;
    bool running = false;
    TreeCount total;
    {
      std::lock_guard lk(progress_.mu);
      root = progress_.root;
      running = progress_.running;
      total = progress_.total;
    }
    const TreeCount c = root.empty() ? TreeCount{} : countTree(root);
    return jsonReply(200, {{"running", running},
                           {"root", root},
                           {"files", c.files},
                           {"bytes", c.bytes},
                           {"total_files", total.files},
                           {"total_bytes", total.bytes}});
  }

  // Whether a managed vhost carries the password block; the path must be a
  // vhost file of the plugin ("tarv-site-<domain>.conf").
  static Reply isProtected(const std::string& vhostPath) {
    const std::string name = std::filesystem::path(vhostPath).filename().string();
    if (!name.starts_with("tarv-site-") || !name.ends_with(".conf") || vhostPath.find("..") != std::string::npos)
      return jsonReply(400, {{"error", "not a vhost of the plugin"}});
    auto text = tarv::base::readFile(vhostPath);
    // A file that cannot be read is reported as not protected, not as an error.
    return jsonReply(200, {{"protected", text && text->find("# >>> tarv-site:auth >>>") != std::string::npos}});
  }

  SpawnOptions spawn_;
  std::string token_;
  // Guards link_ and puts plugin calls in sequence; spawn_ and token_ are not changed after
  // construction and are read without it.
  std::mutex callMu_;
  std::unique_ptr<Link> link_;
  CopyProgress progress_;
};

// One connection's request body as it arrives.
struct Upload {
  std::string body;
  // Once set, later chunks are dropped too, so a small chunk after a refused one cannot leave a
  // body with a hole in it.
  bool tooLarge = false;
};

// libmicrohttpd calls this several times for one request: first with no state, then once per body
// chunk, and last with a size of zero, when the reply is queued.
MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method, const char* /*version*/,
                     const char* data, size_t* size, void** state) {
  auto* console = static_cast<Console*>(cls);
  if (*state == nullptr) {
    *state = new Upload();
    return MHD_YES;
  }
  auto* up = static_cast<Upload*>(*state);
  if (*size > 0) {
    if (up->body.size() + *size > kMaxBody) {
      up->tooLarge = true;
    } else if (!up->tooLarge) {
      up->body.append(data, *size);
    }
    *size = 0;
    return MHD_YES;
  }
  auto value = [&](MHD_ValueKind kind, const char* name) {
    const char* v = MHD_lookup_connection_value(conn, kind, name);
    return v ? std::string(v) : std::string();
  };
  // The query argument wins; the header is read only when "t" is missing or empty.
  std::string token = value(MHD_GET_ARGUMENT_KIND, "t");
  if (token.empty()) token = value(MHD_HEADER_KIND, "X-Tarv-Token");
  Reply r = up->tooLarge ? jsonReply(413, {{"error", "request body too large"}})
                         : console->handle(method, url, token, up->body, value(MHD_GET_ARGUMENT_KIND, "vhost"));
  // The body is copied because r is destroyed on return, possibly before the bytes are sent.
  MHD_Response* resp = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
  if (!resp) return MHD_NO;
  MHD_add_response_header(resp, "Content-Type", r.contentType.c_str());
  MHD_add_response_header(resp, "Cache-Control", "no-store");
  // Page URLs carry the token in ?t=, and this keeps them out of Referer headers.
  MHD_add_response_header(resp, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(resp, "X-Frame-Options", "DENY");
  MHD_add_response_header(resp, "Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                          "connect-src 'self'; form-action 'none'; frame-ancestors 'none'");
  MHD_Result ret = MHD_queue_response(conn, r.status, resp);
  // Drops this function's own reference; the queued response keeps one until it has been sent.
  MHD_destroy_response(resp);
  return ret;
}

// Frees the Upload made by onRequest when a request ends, including one cut off midway.
void onCompleted(void* /*cls*/, MHD_Connection* /*conn*/, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Upload*>(*state);
  *state = nullptr;
}

// Blocks until a stop signal arrives. Returns 0 after a normal stop, 2 for a refused address and 1
// when the token, plugin or server cannot be set up.
int runConsole(const std::string& listen, bool allowRemote, const std::string& plugin) {
  auto addr = parseListenAddress(listen);
  if (!addr) {
    std::cerr << "tarv-site: --listen takes HOST:PORT with an IPv4 host, e.g. 127.0.0.1:8080 (not " << listen << ")\n";
    return 2;
  }
  if (!isLoopback(addr->host) && !allowRemote) {
    std::cerr << "tarv-site: the console listens on loopback addresses (127.0.0.0/8) only; " << addr->host
              << " needs --allow-remote (and anyone who learns the URL can change every site)\n";
    return 2;
  }
  // 16 random bytes become a token of 32 hex digits, new for each run.
  auto random = tarv::base::randomBytes(16);
  if (!random) {
    std::cerr << "tarv-site: no random token: " << random.error().text << "\n";
    return 1;
  }
  SpawnOptions spawn;
  spawn.pluginPath = plugin.empty() ? selfDir() + "/tarv-plugin-site" : plugin;
  Console console(spawn, hex(*random));
  if (auto st = console.start(); !st) {
    std::cerr << "tarv-site: starting " << spawn.pluginPath << ": " << st.error().text << "\n";
    return 1;
  }

  // SIGINT and SIGTERM end the console; they are taken by sigwait below,
  // blocked before the server's threads start so that none of them gets one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(addr->port);
  ::inet_pton(AF_INET, addr->host.c_str(), &sa.sin_addr);
  // One thread per connection lets progress requests be answered while another thread waits on a
  // clone. The port argument is 0 because the socket address option supplies the port. Idle
  // connections are closed after 600 seconds.
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
      &onRequest, &console, MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&sa), MHD_OPTION_NOTIFY_COMPLETED,
      &onCompleted, nullptr, MHD_OPTION_CONNECTION_TIMEOUT, 600u, MHD_OPTION_END);
  if (!daemon) {
    std::cerr << "tarv-site: cannot listen on " << listen << ": " << std::strerror(errno) << "\n";
    console.stop();
    return 1;
  }
  // With port 0 the system picks the port, so the bound one is asked for to print a URL that
  // works.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  const unsigned port = info ? info->port : addr->port;
  std::cout << "tarv-site console: http://" << addr->host << ":" << port << "/?t=" << console.token() << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  // The server stops first, so no handler thread is still using console when the plugin is shut
  // down and console goes out of scope.
  MHD_stop_daemon(daemon);
  console.stop();
  return 0;
}

}  // namespace

// Splits at the last colon and accepts an IPv4 address or "localhost", which becomes 127.0.0.1.
// Other host names fail inet_pton, and port 0 is allowed.
std::optional<ListenAddress> parseListenAddress(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  ListenAddress a;
  a.host = text.substr(0, colon);
  if (a.host == "localhost") a.host = "127.0.0.1";
  in_addr probe{};
  if (::inet_pton(AF_INET, a.host.c_str(), &probe) != 1) return std::nullopt;
  const std::string port = text.substr(colon + 1);
  // Digits only, five at most, so stoul below can neither throw nor overflow. "70000" gets through
  // here and is refused by the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long n = std::stoul(port);
  if (n > 65535) return std::nullopt;
  a.port = static_cast<std::uint16_t>(n);
  return a;
}

bool isLoopback(const std::string& host) {
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// Counts regular files and their bytes below dir. A missing directory gives zeros, and an error
// during the walk ends it with the counts so far.
TreeCount countTree(const std::string& dir) {
  TreeCount c;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fe;
    // is_regular_file follows links, so the symlink test is needed to leave out links to files.
    if (!it->is_regular_file(fe) || it->is_symlink(fe)) continue;
    const auto size = it->file_size(fe);
    // A file can vanish between being listed and being measured; it is then skipped without ending
    // the walk.
    if (fe) continue;
    ++c.files;
    c.bytes += static_cast<std::int64_t>(size);
  }
  return c;
}

void registerConsole(CLI::App& app) {
  auto* cmd =
      app.add_subcommand("console", "a web console over the plugin on a loopback address (URL printed at start)");
  // CLI11 fills these variables while parsing, after this function has returned, so they live on
  // the heap and the callback's copies of the pointers keep them alive.
  auto listen = std::make_shared<std::string>("127.0.0.1:8080");
  auto allowRemote = std::make_shared<bool>(false);
  auto plugin = std::make_shared<std::string>();
  auto rc = std::make_shared<int>(0);
  cmd->add_option("--listen", *listen, "HOST:PORT to listen on (port 0 picks a free one)")->capture_default_str();
  cmd->add_flag("--allow-remote", *allowRemote, "listen on a host that is not a loopback address");
  cmd->add_option("--plugin", *plugin, "path of the plugin binary (default: tarv-plugin-site beside tarv-site)");
  cmd->callback([=] {
    *rc = runConsole(*listen, *allowRemote, *plugin);
    // Throwing hands a nonzero code to CLI11 as the exit code, as a callback has no return value.
    if (*rc != 0) throw CLI::RuntimeError(*rc);
  });
}

}  // namespace tarvsite
