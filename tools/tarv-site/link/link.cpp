/*
 * Runs a plugin as a child process and talks to it in frames over a Unix socket. The calls have an
 * order, which startPlugin follows: listen, spawn, accept, readHello, answerHello, and only then
 * call. A Link owns the socket directory, both descriptors and the process, so destroying it ends
 * them all. exited, waitExit and kill share pid_ and exitStatus_; pid_ is -1 whenever there is no
 * child left to reap.
 */
#include "link/link.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/random.h"

extern char** environ;

namespace tarvsite {

using tarv::pluginapi::fail;
namespace pa = tarv::pluginapi;

// readlink adds no terminator, so one byte of the buffer is held back for it. "/opt/x/tarv-site"
// gives "/opt/x"; a link that cannot be read gives ".".
std::string selfDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p(buf);
  auto pos = p.rfind('/');
  return pos == std::string::npos ? "." : p.substr(0, pos);
}

Result<std::unique_ptr<Link>> Link::listen() {
  std::unique_ptr<Link> l(new Link());
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarv-site-XXXXXX";
  if (tmpl.size() > 80) tmpl = "/tmp/tarv-site-XXXXXX";  // keep the socket path short
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!::mkdtemp(buf.data())) return fail(Fault::os(errno, "mkdtemp"));
  // Set before the steps that can still fail, so that an early return lets the destructor remove
  // the directory.
  l->dir_ = buf.data();
  l->sockPath_ = l->dir_ + "/host.sock";
  l->listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l->listenFd_.valid()) return fail(Fault::os(errno, "socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copied without a length check: the template is at most 80 bytes and "/host.sock" adds 10, and
  // 90 fit in sun_path (108 on Linux). The zeroed addr supplies the terminator.
  std::memcpy(addr.sun_path, l->sockPath_.data(), l->sockPath_.size());
  if (::bind(l->listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Fault::os(errno, "bind " + l->sockPath_));
  }
  if (::listen(l->listenFd_.get(), 4) != 0) return fail(Fault::os(errno, "listen"));
  return l;
}

Link::~Link() {
  closeConn();
  // Waits for the plugin to be gone before its socket directory is removed.
  kill();
  listenFd_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Status Link::spawn(const SpawnOptions& opts) {
  std::vector<std::string> envs;
  // Tells which inherited variables to drop. Those in setEnv are dropped too, so that the new
  // value does not stand beside the old one, and so is a TARV_PLUGIN_SOCK that belongs to some
  // outer host.
  auto unset = [&](std::string_view key) {
    for (const auto& u : opts.unsetEnv)
      if (u == key) return true;
    for (const auto& s : opts.setEnv)
      if (s.substr(0, s.find('=')) == key) return true;
    return key == "TARV_PLUGIN_SOCK";
  };
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (!unset(kv.substr(0, kv.find('=')))) envs.emplace_back(kv);
  }
  bool ownSock = false;
  for (const auto& s : opts.setEnv) {
    envs.push_back(s);
    if (s.starts_with("TARV_PLUGIN_SOCK=")) ownSock = true;
  }
  if (!ownSock) envs.push_back("TARV_PLUGIN_SOCK=" + sockPath_);
  std::vector<char*> envp;
  // These pointers lead into the strings of envs, which must not grow or change from here until
  // the spawn.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv{opts.pluginPath};
  for (const auto& a : opts.args) argv.push_back(a);
  std::vector<char*> argvp;
  for (auto& s : argv) argvp.push_back(s.data());
  argvp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!opts.stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, opts.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // Its own process group, so that kill() also ends whatever it started
  // (a wrapper's children would otherwise keep our output open).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes the group id, which is why -pid_ names the group
  // elsewhere.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  int rc = ::posix_spawn(&pid, opts.pluginPath.c_str(), &fa, &attr, argvp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number and need not set errno.
  if (rc != 0) return fail(Fault::os(rc, "start " + opts.pluginPath));
  pid_ = pid;
  // A status left from an earlier child would make exited() report the new one as finished.
  exitStatus_.reset();
  return {};
}

namespace {
std::string seconds(Millis t) { return fmt::format("{:g} s", static_cast<double>(t.count()) / 1000.0); }
}  // namespace

std::optional<int> Link::exited() {
  if (exitStatus_) return exitStatus_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
  // A plugin ended by signal 9 gives 137, as in a shell. The status is kept because a child can be
  // reaped only once.
  exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // Whatever it started goes with it.
  ::kill(-pid_, SIGKILL);
  // The number may be reused once the child is reaped, so kill() must no longer see it.
  pid_ = -1;
  return exitStatus_;
}

Status Link::accept(Millis timeout) {
  // Polled in short slices: a plugin that exits before it connects is
  // reported at once, not after the whole limit.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd p{listenFd_.get(), POLLIN, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    // With 5000 ms left this polls for 50, with 30 left for 30, and past the deadline for 0, so
    // even a zero timeout looks once.
    int r = ::poll(&p, 1, static_cast<int>(std::clamp<Millis::rep>(left.count(), 0, 50)));
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return fail(Fault::os(errno, "poll"));
    // Looked at only when no connection is waiting, so a plugin that connected and then exited is
    // still accepted.
    if (auto code = exited()) {
      return fail(fmt::format("the plugin exited with status {} before it connected", *code));
    }
    if (left.count() <= 0) return fail("the plugin did not connect within " + seconds(timeout));
  }
  tarv::base::UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.valid()) return fail(Fault::os(errno, "accept"));
  closeConn();
  connFd_ = std::move(fd);
  stream_ = std::make_unique<pa::FdStream>(connFd_.get());
  return {};
}

Result<std::string> Link::readPayload(Millis timeout) {
  if (!stream_) return fail("no connection");
  // One deadline covers the whole frame, however many pieces it comes in.
  stream_->setDeadline(std::chrono::steady_clock::now() + timeout);
  auto r = pa::readFrame(*stream_, pa::kMaxFrame);
  stream_->clearDeadline();
  return r;
}

Result<Envelope> Link::read(Millis timeout) {
  auto p = readPayload(timeout);
  if (!p) return std::unexpected(p.error());
  return pa::decodeFrame(*p);
}

Status Link::write(const Envelope& e) {
  if (!stream_) return fail("no connection");
  return pa::writeJson(*stream_, e);
}

Status Link::writePayload(std::string_view payload) {
  if (!stream_) return fail("no connection");
  return pa::writeFrame(*stream_, payload);
}

// Sends the bytes without any framing; the caller supplies whatever header the frame needs.
Status Link::writeRaw(std::string_view bytes) {
  if (!stream_) return fail("no connection");
  auto w = stream_->write(bytes.data(), bytes.size());
  if (w.err) return fail(*w.err);
  return {};
}

Result<Request> Link::readHello(Millis timeout) {
  auto e = read(timeout);
  if (!e) return std::unexpected(e.error());
  const auto* req = std::get_if<Request>(&*e);
  if (!req) return fail("the plugin's first frame is not a request");
  if (req->method != "tarv.hello") return fail("the plugin's first request is " + req->method);
  return *req;
}

Status Link::answerHello(const Request& hello, std::string resultJSON) {
  Response r;
  r.id = hello.id;
  r.reqId = hello.reqId;
  r.result = std::move(resultJSON);
  return write(Envelope{r});
}

// Frames that are not the response to this id, such as a late answer to an earlier call that timed
// out, are read and dropped. An error answered by the plugin is still a successful Result, so
// callers must look at the response's error field.
Result<Response> Link::call(const std::string& method, const std::string& params, Millis timeout) {
  Request req;
  auto id = tarv::base::randomID();
  req.id = id ? *id : fmt::format("req-{}", nextID_);
  ++nextID_;
  // The fallback id "req-1" is shorter than 8 characters and gives "r-req-1".
  req.reqId = "r-" + req.id.substr(0, 8);
  req.method = method;
  req.params = params;
  if (auto w = write(Envelope{req}); !w) return std::unexpected(w.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timed out waiting for the response to " + method);
    // Only the remaining time is passed on, so unrelated frames cannot stretch the limit.
    auto e = read(left);
    if (!e) return std::unexpected(e.error());
    if (const auto* resp = std::get_if<Response>(&*e); resp && resp->id == req.id) return *resp;
  }
}

void Link::closeConn() {
  // The stream works on connFd_'s descriptor, so it goes first.
  stream_.reset();
  connFd_.reset();
}

Result<int> Link::waitExit(Millis timeout) {
  if (exitStatus_) return *exitStatus_;
  if (pid_ <= 0) return fail("no plugin process");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Asked before the deadline is checked, so a zero timeout still finds a plugin that has
    // exited. A timeout leaves the process running.
    if (auto code = exited()) return *code;
    if (std::chrono::steady_clock::now() >= deadline) return fail("timed out waiting for the plugin to exit");
    std::this_thread::sleep_for(Millis(5));
  }
}

void Link::kill() {
  // The guard matters: with pid_ at -1 the signals below would go to process 1 and to every
  // process we may signal.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // The status is discarded, so waitExit after a kill reports that there is no plugin process.
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
}

// Each early return drops the Link, whose destructor kills the plugin and removes the directory.
Result<std::unique_ptr<Link>> startPlugin(const SpawnOptions& opts, Millis timeout) {
  auto l = Link::listen();
  if (!l) return std::unexpected(l.error());
  if (auto s = (*l)->spawn(opts); !s) return std::unexpected(s.error());
  // One limit for the connection and the hello together.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto a = (*l)->accept(timeout); !a) return std::unexpected(a.error());
  auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
  // If connecting took 9 of 10 seconds, the hello has 1 left; it gets at least 1 ms.
  auto hello = (*l)->readHello(std::max(left, Millis(1)));
  if (!hello) {
    // A failed read is often the plugin dying, so it gets 200 ms to be reaped and its status is
    // reported in place of the bare read error.
    if (auto code = (*l)->waitExit(Millis(200))) {
      return fail(fmt::format("the plugin exited with status {} before its hello ({})", *code, hello.error().text));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("the plugin sent no hello within " + seconds(timeout) + " of its start");
    }
    return std::unexpected(hello.error());
  }
  if (auto w = (*l)->answerHello(*hello); !w) return std::unexpected(w.error());
  return std::move(*l);
}

}  // namespace tarvsite
