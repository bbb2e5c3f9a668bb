// Children of the harness: the plugin, a private nginx, the stand-in
// root-action endpoint; fake command scripts; loopback HTTP.
#include "base/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "harness.h"

// POSIX leaves this declaration to the program. Child::spawn reads it to pass the harness's own
// environment on.
extern char** environ;

namespace tarv::e2e {

using pluginapi::fail;

// ---------------------------------------------------------------- plugin

std::vector<std::string> Answer::keys() const {
  // A result that is null, an array or unparsable gives an empty list, just as an empty object
  // does.
  std::vector<std::string> k;
  if (result.is_object())
    for (auto it = result.begin(); it != result.end(); ++it) k.push_back(it.key());
  return k;
}

bool Answer::hasHint() const { return detail.is_object() && detail.contains("hint"); }

std::string Answer::hint() const {
  // A missing hint and a hint that is not a string both give "". Use hasHint to tell whether the
  // key is there.
  if (!hasHint() || !detail["hint"].is_string()) return "";
  return detail["hint"].get<std::string>();
}

std::string Answer::str() const {
  // Prints the text as received, not the parsed value, so a result that failed to parse still
  // shows up in a test's failure message.
  if (ok) return "result " + raw;
  return fmt::format("error {} {}{}", code, message, detail.is_null() ? "" : " detail " + detail.dump());
}

// Runs the handshake in its fixed order: listen, spawn, accept, read the hello, answer it. accept
// and readHello get the full timeout each, so the whole can take about twice that. The Plugin
// object is made only after the hello is answered, so a caller never holds one that is half
// connected.
Result<std::unique_ptr<Plugin>> Plugin::start(const tarvsite::SpawnOptions& opts, Millis timeout) {
  auto l = tarvsite::Link::listen();
  if (!l) return std::unexpected(l.error());
  // A plugin that drops its privileges still reaches the host socket.
  ::chmod((*l)->dir().c_str(), 0755);
  ::chmod((*l)->socketPath().c_str(), 0666);
  // The child may connect as soon as it exists, so the modes above have to be set before this.
  if (auto s = (*l)->spawn(opts); !s) return std::unexpected(s.error());
  if (auto a = (*l)->accept(timeout); !a) return std::unexpected(a.error());
  auto hello = (*l)->readHello(timeout);
  if (!hello) return std::unexpected(hello.error());
  if (auto w = (*l)->answerHello(*hello); !w) return std::unexpected(w.error());
  std::unique_ptr<Plugin> p(new Plugin());
  p->link_ = std::move(*l);
  return p;
}

// There are three outcomes. A failed exchange leaves transportOK false with the code TRANSPORT; an
// error from the plugin sets transportOK but not ok; a result sets both.
Answer Plugin::callRaw(const std::string& method, const std::string& params, Millis timeout) {
  Answer a;
  auto r = link_->call(method, params, timeout);
  if (!r) {
    a.code = "TRANSPORT";
    a.message = r.error().text;
    return a;
  }
  a.transportOK = true;
  if (r->error) {
    a.code = r->error->code;
    a.message = r->error->message;
    // Parsing runs with exceptions off, so malformed detail becomes a discarded value that is not
    // an object, and hasHint then returns false.
    if (!r->error->detail.empty()) a.detail = Json::parse(r->error->detail, nullptr, false);
    return a;
  }
  a.ok = true;
  a.raw = r->result;
  // Malformed JSON does not clear ok; it leaves a discarded value here, while raw keeps the exact
  // text.
  a.result = Json::parse(r->result, nullptr, false);
  return a;
}

Answer Plugin::call(const std::string& method, const Json& params, Millis timeout) {
  // Null params are sent as an empty string, not as the word null. The replace handler puts U+FFFD
  // in place of invalid UTF-8, where the default would throw, so tests can pass broken strings.
  return callRaw(method, params.is_null() ? "" : params.dump(-1, ' ', false, Json::error_handler_t::replace), timeout);
}

Result<std::unique_ptr<Plugin>> startPlugin(const PluginSandbox& sb) { return Plugin::start(sb.spawnOptions()); }

Answer callOnce(const PluginSandbox& sb, const std::string& method, const Json& params) {
  return callOnce(sb.spawnOptions(), method, params);
}

// Starts a plugin for a single call and drops it on return. A failed start comes back as an
// ordinary Answer with the code TRANSPORT and a message beginning "start: ", so callers check one
// type only.
Answer callOnce(const tarvsite::SpawnOptions& opts, const std::string& method, const Json& params) {
  auto p = Plugin::start(opts);
  if (!p) {
    Answer a;
    a.code = "TRANSPORT";
    a.message = "start: " + p.error().text;
    return a;
  }
  return (*p)->call(method, params);
}

// ---------------------------------------------------------------- children

Child::~Child() { stop(); }
// The source is left at -1, which makes its destructor's stop() do nothing; otherwise the child
// would be killed when the temporary dies.
Child::Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The process held so far is ended first, since its pid is about to be overwritten and nothing
    // could reap it later.
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

// Starts argv in a process group of its own, with stdin from /dev/null and both stdout and stderr
// appended to outPath, or dropped if that is empty. The child gets the harness's environment with
// the entries of env laid over it.
Result<Child> Child::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& outPath) {
  if (argv.empty()) return fail("empty argv");
  auto prog = tarv::base::lookPath(argv[0]);
  if (!prog) return std::unexpected(prog.error());
  std::vector<std::string> envs;
  // Only the part before '=' is compared. With env holding "A=1", an inherited "A=0" is dropped
  // but "AB=2" is kept, so no name from env appears twice through inheritance.
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool overridden = false;
    for (const auto& s : env)
      if (s.substr(0, s.find('=')) == kv.substr(0, kv.find('='))) overridden = true;
    if (!overridden) envs.emplace_back(kv);
  }
  for (const auto& s : env) envs.push_back(s);
  // The pointers are taken only after envs has stopped growing, because a reallocation would leave
  // them dangling. envs and args must also outlive the posix_spawn call.
  std::vector<char*> envp, argvp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawn wants mutable char pointers, hence a copy of the const argv.
  std::vector<std::string> args = argv;
  for (auto& s : args) argvp.push_back(s.data());
  argvp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = outPath.empty() ? "/dev/null" : outPath;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added, so descriptor 1 is already the log when 2 is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // Group 0 means the child's own pid becomes the group id. running() and stop() depend on this
  // when they signal -pid_ to reach workers too.
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none;
  sigemptyset(&none);
  // A blocked signal stays blocked across exec, so the child starts with an empty mask whatever
  // the calling thread has blocked.
  posix_spawnattr_setsigmask(&at, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGPIPE);
  // Ignored signals also survive exec. Resetting SIGTERM lets stop() end a child that installs no
  // handler.
  posix_spawnattr_setsigdefault(&at, &def);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = ::posix_spawn(&pid, prog->c_str(), &fa, &at, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  // posix_spawn returns the error number itself, so errno is not used here.
  if (rc != 0) return fail(Fault::os(rc, "start " + *prog));
  Child c;
  c.pid_ = pid;
  return c;
}

// This is more than a query: when the child has exited it reaps it, kills the rest of its group
// and forgets the pid. Later calls return false at once.
bool Child::running() {
  if (pid_ <= 0) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    ::kill(-pid_, SIGKILL);  // whatever the group left behind
    pid_ = -1;
    return false;
  }
  return true;
}

// Sends SIGTERM to the group, then looks every 10 ms until the leader exits or the grace time runs
// out, when SIGKILL follows. Calling it again is harmless because pid_ is -1 by then.
void Child::stop(Millis grace) {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int st;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // An error other than EINTR, such as ECHILD when the child was already reaped, ends the wait
    // too, or the loop would spin until the deadline.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(Millis(10));
  }
  ::kill(-pid_, SIGKILL);  // workers still in the group
  // The pid has been reaped and the system may reuse it, so keeping it could send a later signal
  // to a stranger.
  pid_ = -1;
}

// ---------------------------------------------------------------- nginx

PrivateNginx::PrivateNginx(std::string prefix, std::string confDir, std::string accessLog, std::string include)
    : prefix_(std::move(prefix)),
      confDir_(std::move(confDir)),
      accessLog_(std::move(accessLog)),
      include_(std::move(include)) {
  // The configuration is written at construction, so command() and pluginEnv() name an existing
  // file even if nginx is never started.
  writeConf();
}

void PrivateNginx::writeConf() {
  // Each call picks a new port, which is how start() gets away from one that was taken meanwhile.
  controlPort_ = freePort();
  testsupport::writePrivateNginxConf({.prefix = prefix_,
                                      .confDir = confDir_,
                                      .include = include_,
                                      .accessLog = accessLog_,
                                      .controlPort = controlPort_,
                                      .daemonOff = true});
}

PrivateNginx::~PrivateNginx() { stop(); }

std::vector<std::string> PrivateNginx::command() const { return {nginxBinary(), "-p", prefix_, "-c", confPath()}; }

std::string PrivateNginx::commandLine() const {
  std::string s;
  // Arguments are joined with single spaces and no quoting, so a prefix containing a space could
  // not be told from two arguments.
  for (const auto& a : command()) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::vector<std::string> PrivateNginx::pluginEnv() const {
  return {"TARV_NGINX_MODE=host", "TARV_NGINX_TEST_CMD=" + commandLine(), "TARV_NGINX_RELOAD_CMD=" + commandLine(),
          "TARV_NGINX_DUMP_CMD=" + commandLine()};
}

std::string PrivateNginx::errorLog() const { return readText(prefix_ + "/logs/error.log"); }

Status PrivateNginx::start(Millis timeout) {
  // Another test may take the control port between its choice and nginx's
  // bind: then choose again.
  for (int attempt = 0;; ++attempt) {
    // Each attempt gets the full timeout, and the output is appended to the same stdout.log.
    auto c = Child::spawn(command(), {}, prefix_ + "/logs/stdout.log");
    if (!c) return std::unexpected(c.error());
    child_ = std::move(*c);
    // The wait also ends when nginx exits, so a bad configuration fails quickly instead of using
    // up the timeout. That is why running() is asked again afterwards.
    bool up = waitFor(
        [&] {
          if (!child_.running()) return true;
          auto r = httpGet(controlPort_, "localhost", "/", Millis(500));
          // Readiness means a 204 on the control port; an open port alone or another status is not
          // enough.
          return r && r->status == 204;
        },
        timeout);
    if (up && child_.running()) return {};
    child_.stop();
    const std::string log = readText(prefix_ + "/logs/stdout.log") + errorLog();
    // Only a port clash is tried again, and only while attempt is 0, 1 or 2, so nginx is started
    // at most four times.
    if (attempt < 3 && log.find("Address already in use") != std::string::npos) {
      writeConf();
      continue;
    }
    return fail("nginx did not start: " + log);
  }
}

bool PrivateNginx::running() { return child_.running(); }

void PrivateNginx::stop() { child_.stop(Millis(5000)); }

// ---------------------------------------------------------------- http

Result<HttpReply> httpGet(int port, const std::string& host, const std::string& path, Millis timeout) {
  return httpGet(port, host, path, {}, timeout);
}

// Asks with HTTP/1.0 and Connection: close, so the end of the stream marks the end of the body and
// no length or chunk parsing is needed. Extra headers are passed as whole lines without their line
// ending.
Result<HttpReply> httpGet(int port, const std::string& host, const std::string& path,
                          const std::vector<std::string>& headers, Millis timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Fault::os(errno, "socket"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } cl{fd};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  a.sin_port = htons(static_cast<uint16_t>(port));
  // One deadline covers connect, send and receive together, so a server that trickles bytes cannot
  // stretch the call with each one.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    // Clamped to 0 because poll takes a negative timeout as "wait for ever".
    return static_cast<int>(std::max<long long>(ms, 0));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // On a non-blocking socket EINPROGRESS is the normal answer; the connection is settled once
    // the socket turns writable.
    if (errno != EINPROGRESS) return fail(Fault::os(errno, "connect"));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left()) <= 0) return fail("connect timed out");
    // Writable does not mean connected: SO_ERROR holds the real outcome. Its number is passed on,
    // which lets waitNotListening recognise ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(Fault::os(err, "connect"));
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  std::size_t sent = 0;
  while (sent < req.size()) {
    // send may take only part of the request, so sent marks where to go on. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(Fault::os(errno, "send"));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left()) <= 0) return fail("send timed out");
  }
  std::string resp;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      resp.append(buf, static_cast<std::size_t>(n));
      // The limit is 1048576 bytes for headers and body together, so a runaway reply cannot eat
      // the test's memory.
      if (resp.size() > (1u << 20)) return fail("response too large");
      continue;
    }
    if (n == 0) break;
    if (errno != EAGAIN && errno != EINTR) return fail(Fault::os(errno, "recv"));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left()) <= 0) return fail("recv timed out");
  }
  auto end = resp.find("\r\n\r\n");
  if (end == std::string::npos || !resp.starts_with("HTTP/")) return fail("not an HTTP response: " + resp);
  HttpReply r;
  r.headers = resp.substr(0, end);
  r.body = resp.substr(end + 4);
  // In "HTTP/1.1 204 No Content" the first space is at index 8, and atoi reads from index 9 up to
  // the next space, giving 204.
  auto sp = resp.find(' ');
  r.status = std::atoi(resp.c_str() + sp + 1);
  return r;
}

std::string location(const HttpReply& r) {
  // The leading line break keeps "Content-Location: " from matching. The comparison is
  // case-sensitive.
  const std::string key = "\r\nLocation: ";
  const auto at = r.headers.find(key);
  if (at == std::string::npos) return "";
  // The headers were cut before the blank line, so a Location in last place has no line break
  // after it; the value then runs to the end.
  const auto end = r.headers.find("\r\n", at + key.size());
  return r.headers.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

HttpReply pollGet(int port, const std::string& host, const std::string& path,
                  const std::function<bool(const HttpReply&)>& done, Millis timeout) {
  HttpReply last;
  waitFor(
      [&] {
        auto r = httpGet(port, host, path, Millis(1000));
        // A failed request clears the last reply, so on timeout the caller sees the state of the
        // latest attempt and not an older success.
        last = r ? *r : HttpReply{};
        return r && done(*r);
      },
      timeout, Millis(25));
  return last;
}

bool waitServed(int port, const std::string& host, const std::string& path, int status, std::optional<std::string> body,
                Millis timeout) {
  const HttpReply r = pollGet(
      port, host, path, [&](const HttpReply& h) { return h.status == status && (!body || h.body == *body); }, timeout);
  // pollGet returns its last reply on timeout as well, so the condition has to be tested once more
  // here.
  return r.status == status && (!body || r.body == *body);
}

bool waitNotListening(int port, Millis timeout) {
  return waitFor(
      [&] {
        auto r = httpGet(port, "localhost", "/", Millis(1000));
        // Only a refused connection counts. A timeout or a garbled reply means something may still
        // hold the port, so the wait goes on.
        return !r && r.error().errnum == ECONNREFUSED;
      },
      timeout, Millis(25));
}

// ---------------------------------------------------------------- root-action

Result<std::unique_ptr<RootAction>> RootAction::start(const PluginSandbox& sb, RootActionStandInConfig cfg,
                                                      Millis timeout) {
  std::unique_ptr<RootAction> ra(new RootAction());
  ra->sock_ = sb.path("ra.sock");
  ra->logPath_ = sb.path("root-action.log");
  ra->cfg_ = cfg;
  std::vector<std::string> argv{TARV_SITE_BIN, "root-action", "--socket", ra->sock_,
                                "--dir",       cfg.dir,       "--nginx",  cfg.nginx};
  // An empty plugin ID leaves the flag out altogether instead of passing an empty argument.
  if (!cfg.pluginID.empty()) {
    argv.push_back("--plugin-id");
    argv.push_back(cfg.pluginID);
  }
  for (const auto& a : cfg.extraArgs) argv.push_back(a);
  // The log is appended to: a server started earlier in the same sandbox has
  // already written its "listening on", so only what this one adds counts.
  const std::size_t logStart = readText(ra->logPath_).size();
  // The token travels in the environment, not in argv, and pluginEnv() hands the same value to the
  // plugin so the two sides agree.
  auto c = Child::spawn(argv, {"TARV_PLUGIN_TOKEN=" + cfg.token}, ra->logPath_);
  if (!c) return std::unexpected(c.error());
  ra->child_ = std::move(*c);
  bool up = waitFor(
      [&] {
        // An early exit ends the wait as well; the check after it tells a dead server from a
        // listening one.
        return !ra->child_.running() || readText(ra->logPath_).find("listening on", logStart) != std::string::npos;
      },
      timeout);
  if (!up || !ra->child_.running()) return fail("root-action did not start: " + readText(ra->logPath_));
  return ra;
}

RootAction::~RootAction() { child_.stop(); }

std::vector<std::string> RootAction::pluginEnv() const {
  return {"TARV_KERNEL_SOCK=" + sock_, "TARV_PLUGIN_TOKEN=" + cfg_.token, "TARV_PLUGIN_ID=" + cfg_.pluginID};
}

std::string RootAction::log() const { return readText(logPath_); }

// Tries the real thing once, a read-only bind over the directory in a throwaway namespace, and
// keeps the outcome for the process. An empty string means channel mode can be tested. The trial
// mount vanishes with its namespace when the command ends.
std::string channelUnavailableReason() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      reason = "channel-mode tests need root (a private mount namespace over /etc/nginx/conf.d)";
      return;
    }
    struct stat st;
    if (::stat(kChannelConfDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
      reason = std::string(kChannelConfDir) + " does not exist (install nginx-light)";
      return;
    }
    auto r = tarv::base::runProcess({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                     std::string("mount --bind -o ro /tmp ") + kChannelConfDir + " && echo ok"},
                                    {std::chrono::milliseconds(10000), tarv::base::StderrMode::kMerged});
    if (r.err || r.output.find("ok") == std::string::npos)
      reason = "cannot make a private mount namespace here (needs CAP_SYS_ADMIN): " + r.output;
  });
  return reason;
}

std::string channelVhostPath(const PluginSandbox& sb, std::string_view domain) {
  return std::string(kChannelConfDir) + "/" + sb.vhostName(domain);
}

// Starts the plugin through unshare and a shell, which binds the sandbox's conf directory
// read-only over the fixed one, so a direct write from the plugin fails even for root. With
// stateTmpfsKB above 0 the state directory becomes a tmpfs of that size. The host's own directory
// is untouched.
tarvsite::SpawnOptions channelSpawnOptions(const PluginSandbox& sb, int stateTmpfsKB) {
  tarvsite::SpawnOptions o = sb.spawnOptions();
  // vhostPath must lie in the store's fixed directory; the settings default
  // already names it.
  std::erase_if(o.setEnv, [](const std::string& s) { return s.starts_with("TARV_HOST_CONF_DIR="); });
  // The variable is dropped from the inherited environment too, since removing it from setEnv
  // alone would let an exported value through.
  o.unsetEnv.push_back("TARV_HOST_CONF_DIR");
  auto unshare = tarv::base::lookPath("unshare");
  // Paths arrive as $1 and $2 and not as script text, so odd characters in them need no escaping.
  // Exit codes 97 and 98 tell which mount failed.
  std::string script = std::string("mount --bind -o ro \"$1\" ") + kChannelConfDir + " || exit 97; ";
  if (stateTmpfsKB > 0)
    script += fmt::format("mount -t tmpfs -o size={}k,mode=0700 tarv-e2e-state \"$2\" || exit 98; ", stateTmpfsKB);
  // After the two directories are shifted away, "$@" is the plugin's command. exec keeps the pid,
  // so the process the harness spawned is the plugin itself.
  script += "shift 2; exec \"$@\"";
  // The word after the script becomes $0, which makes confDir $1 and stateDir $2; leaving it out
  // would shift them all by one.
  o.args = {"--mount", "--propagation", "private",    "/bin/sh",     "-c",
            script,    "tarv-ns",       sb.confDir(), sb.stateDir(), TARV_PLUGIN_BIN};
  o.pluginPath = unshare ? *unshare : "/usr/bin/unshare";
  return o;
}

tarvsite::SpawnOptions channelUnprivilegedSpawnOptions(const PluginSandbox& sb) {
  tarvsite::SpawnOptions o = channelSpawnOptions(sb);
  auto setpriv = tarv::base::lookPath("setpriv");
  const std::string script =
      std::string("mount --bind \"$1\" ") + kChannelConfDir + " || exit 97; shift 2; exec \"$@\"";
  // The bind needs root, so setpriv runs only after the shell has mounted and then drops the user,
  // group and extra groups. This bind is writable, which leaves ordinary file permissions to
  // decide.
  o.args = {"--mount",       "--propagation", "private",        "/bin/sh",      "-c",
            script,          "tarv-ns",       sb.confDir(),     sb.stateDir(),  setpriv ? *setpriv : "setpriv",
            "--reuid=65534", "--regid=65534", "--clear-groups", TARV_PLUGIN_BIN};
  ::chown(sb.stateDir().c_str(), kNobody, kNobody);
  return o;
}

bool fillUp(pid_t pid, const std::string& dir) {
  // /proc/<pid>/root shows the tree as that process sees it, private mounts included. dir must be
  // absolute: pid 42 and "/s" give "/proc/42/root/s/filler".
  const std::string path = fmt::format("/proc/{}/root{}/filler", pid, dir);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string block(4096, 'x');
  std::size_t total = 0;
  // Nothing but a failed or empty write ends this loop, so dir must lie on a small file system
  // such as a sized tmpfs.
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  // The last partial pages too.
  while (::write(fd, "x", 1) == 1) ++total;
  ::close(fd);
  // False means not even one byte fitted.
  return total > 0;
}

std::string unprivilegedUnavailableReason() {
  if (::geteuid() != 0) return "needs root to drop to an unprivileged user";
  if (!tarv::base::lookPath("setpriv")) return "setpriv is not installed";
  // The unknown flag makes no difference: the run only shows whether user 65534 can execute the
  // binary.
  auto r = tarv::base::runProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TARV_PLUGIN_BIN,
                                   "--version-probe-does-not-exist"},
                                  {std::chrono::milliseconds(10000), tarv::base::StderrMode::kMerged});
  // By shell convention 126 means found but not executable and 127 not found. Other exit codes
  // come from a program that did run, so they pass.
  if (!r.started || (r.exitCode == 126 || r.exitCode == 127)) return "the plugin binary is not executable by nobody";
  return "";
}

tarvsite::SpawnOptions unprivilegedSpawnOptions(const PluginSandbox& sb) {
  tarvsite::SpawnOptions o = sb.spawnOptions();
  auto setpriv = tarv::base::lookPath("setpriv");
  o.pluginPath = setpriv ? *setpriv : "/usr/bin/setpriv";
  // Clearing the extra groups matters as much as the ids, or root's groups would still grant
  // access.
  o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", TARV_PLUGIN_BIN};
  // The plugin's own state directory belongs to it.
  ::chown(sb.stateDir().c_str(), kNobody, kNobody);
  return o;
}

}  // namespace tarv::e2e
