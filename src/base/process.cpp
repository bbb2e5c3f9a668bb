#include "base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/strings.h"

extern char** environ;

namespace tarv::base {

using pluginapi::Result;

namespace {

bool executableFile(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

// A pipe end being read by the parent, keeping at most `limit` bytes.
struct Reader {
  UniqueFd fd;
  std::string* sink = nullptr;
  std::size_t limit = 0;
  bool overflowed = false;  // more than `limit` bytes were written

  bool open() const { return fd.valid(); }
  void close() { fd.reset(); }
  // Reads what is there; closes on end of stream or a hard error. Past the
  // limit nothing more is kept and reading stops.
  void readSome() {
    char buf[65536];
    while (!overflowed) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        const std::size_t room = limit - std::min(limit, sink->size());
        sink->append(buf, std::min(got, room));
        if (got > room) {
          overflowed = true;
          return;
        }
        if (got < sizeof buf) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close();
      return;
    }
  }
};

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// Whether the child has ended, without reaping it: the zombie keeps its
// process id, and with it the id of its group, reserved until we reap it.
bool childEnded(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return true;  // nothing left to wait for
  }
}

// A pipe's two ends, close-on-exec.
struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> openPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Fault::os(errno, "pipe"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The parent's ends of the child's output pipes (empty when not used) and,
// until the child is started, the child's ends.
struct Pipes {
  Pipe out, err;

  void closeChildEnds() {
    out.write.reset();
    err.write.reset();
  }
};

Result<Pipes> openPipes(StderrMode errMode) {
  Pipes p;
  auto out = openPipe();
  if (!out) return std::unexpected(out.error());
  p.out = std::move(*out);
  if (errMode == StderrMode::kSeparate) {
    auto err = openPipe();
    if (!err) return std::unexpected(err.error());
    p.err = std::move(*err);
  }
  return p;
}

constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC

// The child's side of startChild, between fork and exec: only
// async-signal-safe calls on memory prepared before the fork. On failure the
// errno goes to the parent through errPipe and the child exits.
[[noreturn]] void execChild(const char* prog, char* const* argv, StderrMode errMode, const Pipes& pipes, pid_t parent,
                            int errPipe) {
  auto fail = [errPipe]() {
    const int e = errno;
    (void)!::write(errPipe, &e, sizeof e);
    ::_exit(127);
  };
  // The child dies with the plugin: a test or reload must not outlive it. A
  // parent that died before the request took effect is seen by its pid.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) fail();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail();
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) fail();
  if (::dup2(devNull, 0) < 0 || ::dup2(pipes.out.write.get(), 1) < 0) fail();
  switch (errMode) {
    case StderrMode::kMerged:
      if (::dup2(pipes.out.write.get(), 2) < 0) fail();
      break;
    case StderrMode::kDiscard:
      if (::dup2(devNull, 2) < 0) fail();
      break;
    case StderrMode::kSeparate:
      if (::dup2(pipes.err.write.get(), 2) < 0) fail();
      break;
  }
  // Everything else is close-on-exec (errPipe too, which tells the parent
  // that the exec succeeded).
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0)
    for (int fd = 3; fd < 65536; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::execve(prog, argv, environ);
  fail();
  ::_exit(127);
}

// Starts the program in its own process group, standard input from
// /dev/null, standard output (and standard error, by `errMode`) into the
// pipes, default signal handling, no inherited descriptors, and a SIGKILL
// when the plugin dies. The child's pipe ends are closed here; on failure the
// parent's too.
//
// Between fork and exec the child only reads descriptors and closes one
// (UniqueFd::reset is a plain close): no allocation, no destructor runs
// there, since the child leaves by exec or _exit.
Result<pid_t> startChild(const std::string& prog, const std::vector<std::string>& argv, StderrMode errMode,
                         Pipes& pipes) {
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  auto errPipe = openPipe();
  if (!errPipe) {
    Fault f = Fault::os(errPipe.error().errnum, "start " + prog);
    pipes = Pipes();
    return std::unexpected(f);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    errPipe->read.reset();
    execChild(prog.c_str(), cargv.data(), errMode, pipes, parent, errPipe->write.get());
  }
  const int forkErr = errno;
  errPipe->write.reset();
  pipes.closeChildEnds();
  int startErr = pid < 0 ? forkErr : 0;
  if (pid > 0) {
    // The exec closes the pipe; a failure before it sends its errno.
    int e = 0;
    ssize_t n;
    while ((n = ::read(errPipe->read.get(), &e, sizeof e)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof e)) {
      startErr = e;
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  errPipe->read.reset();
  if (startErr != 0) {
    pipes = Pipes();
    return std::unexpected(Fault::os(startErr, "start " + prog));
  }
  return pid;
}

// Why the reading loop stopped.
enum class CollectEnd {
  kDone,       // the child ended and its pipes closed
  kTimedOut,   // the deadline passed
  kTooLarge,   // a stream passed its limit
  kPollFailed  // poll(2) failed; `err` says why
};

struct Collected {
  CollectEnd end = CollectEnd::kDone;
  bool childEnded = false;  // the child had ended by itself when reading stopped
  std::optional<Fault> err;
};

// Reads both pipes until the child has ended and they are closed, the
// deadline passes, or a stream passes its limit.
Collected collectOutput(pid_t pid, Reader (&readers)[2], std::chrono::milliseconds timeout) {
  for (auto& r : readers)
    if (r.open()) ::fcntl(r.fd.get(), F_SETFL, ::fcntl(r.fd.get(), F_GETFL) | O_NONBLOCK);
  const UniqueFd pidfd(pidfdOpen(pid));

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  Collected c;
  for (;;) {
    if (readers[0].overflowed || readers[1].overflowed) {
      c.end = CollectEnd::kTooLarge;
      break;
    }
    if (!c.childEnded) c.childEnded = childEnded(pid);
    if (c.childEnded && !readers[0].open() && !readers[1].open()) break;
    auto now = Clock::now();
    if (now >= deadline) {
      c.end = CollectEnd::kTimedOut;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfds[3];
    int n = 0;
    int idx[3] = {-1, -1, -1};
    for (int i = 0; i < 2; ++i) {
      if (readers[i].open()) {
        idx[n] = i;
        pfds[n++] = pollfd{readers[i].fd.get(), POLLIN, 0};
      }
    }
    int waitMs = static_cast<int>(std::min<long long>(left, 1000000));
    if (!c.childEnded) {
      if (pidfd.valid()) {
        pfds[n++] = pollfd{pidfd.get(), POLLIN, 0};
      } else {
        waitMs = std::min(waitMs, 20);  // no pidfd: look at the child now and then
      }
    }
    int r = ::poll(pfds, static_cast<nfds_t>(n), waitMs);
    if (r < 0 && errno != EINTR) {
      c.end = CollectEnd::kPollFailed;
      c.err = Fault::os(errno, "poll");
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (idx[i] >= 0 && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) readers[idx[i]].readSome();
    }
  }
  return c;
}

// Kills the child's whole group, keeps what was already written (within the
// limits), then stops reading: a process that left the group may still hold
// a pipe open.
void stopGroup(pid_t pid, Reader (&readers)[2]) {
  // The child is not reaped yet, so its group id cannot have been reused.
  ::killpg(pid, SIGKILL);
  ::kill(pid, SIGKILL);
  for (auto& r : readers) {
    for (int i = 0; i < 16 && r.open() && !r.overflowed; ++i) {
      std::size_t before = r.sink->size();
      r.readSome();
      if (r.sink->size() == before) break;
    }
  }
}

// Waits for the child and records how it ended.
void reap(pid_t pid, ProcessResult& res) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
}

std::string formatSize(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} 字节", bytes);
}

// The error of a started child: the loop's own failure, the time-out, too
// much output, a signal or a non-zero exit status; none for status 0.
std::optional<Fault> judge(const ProcessResult& res, const Collected& c, const ProcessOptions& opts) {
  switch (c.end) {
    case CollectEnd::kPollFailed:
      return c.err;
    case CollectEnd::kTimedOut: {
      Fault f = Fault::make(fmt::format("timed out after {}", formatDuration(opts.timeout)));
      f.timeout = true;
      return f;
    }
    case CollectEnd::kTooLarge:
      return Fault::make(fmt::format("命令输出过大（超过 {}），已终止命令", formatSize(opts.outputLimit)));
    case CollectEnd::kDone:
      break;
  }
  if (res.signal != 0) return Fault::make(fmt::format("killed by signal {} ({})", res.signal, ::strsignal(res.signal)));
  if (res.exitCode != 0) return Fault::make(fmt::format("exit status {}", res.exitCode));
  return std::nullopt;
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  if (name.empty()) return std::unexpected(Fault::os(ENOENT, "exec: empty program name"));
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* env = std::getenv("PATH");
  std::string_view path = env ? std::string_view(env) : std::string_view("/bin:/usr/bin");
  for (auto dir : split(path, ':')) {
    std::string cand = dir.empty() ? "./" + std::string(name) : std::string(dir) + "/" + std::string(name);
    if (executableFile(cand)) return cand;
  }
  Fault f = Fault::os(ENOENT);
  f.text = fmt::format("program {} not found in PATH", quote(name));
  return std::unexpected(f);
}

std::string formatDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string s = fmt::format("{}.{:03d}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  ProcessResult res;
  if (argv.empty()) {
    res.err = Fault::os(ENOENT, "exec: empty argument vector");
    return res;
  }
  auto prog = lookPath(argv[0]);
  if (!prog) {
    res.err = prog.error();
    return res;
  }
  auto pipes = openPipes(opts.errMode);
  if (!pipes) {
    res.err = pipes.error();
    return res;
  }
  auto pid = startChild(*prog, argv, opts.errMode, *pipes);
  if (!pid) {
    res.err = pid.error();
    return res;
  }
  res.started = true;

  Reader readers[2] = {{std::move(pipes->out.read), &res.output, opts.outputLimit},
                       {std::move(pipes->err.read), &res.errOutput, opts.outputLimit}};
  const Collected c = collectOutput(*pid, readers, opts.timeout);
  res.timedOut = c.end == CollectEnd::kTimedOut;
  res.outputTooLarge = c.end == CollectEnd::kTooLarge;
  if (c.end != CollectEnd::kDone) stopGroup(*pid, readers);
  for (auto& r : readers) r.close();
  reap(*pid, res);
  res.exited = c.childEnded;
  res.err = judge(res, c, opts);
  return res;
}

}  // namespace tarv::base
