#include "base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// A pipe end being read by the parent.
struct Reader {
  int fd = -1;
  std::string* sink = nullptr;

  bool open() const { return fd >= 0; }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Reads what is there; closes on end of stream or a hard error.
  void readSome() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        sink->append(buf, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buf) return;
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

struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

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

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    res.err = Fault::os(errno, "pipe");
    return res;
  }
  if (opts.errMode == StderrMode::kSeparate && ::pipe2(errPipe, O_CLOEXEC) != 0) {
    res.err = Fault::os(errno, "pipe");
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return res;
  }

  pid_t pid = -1;
  int spawnErr = 0;
  {
    SpawnSetup s;
    posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&s.fa, outPipe[1], 1);
    switch (opts.errMode) {
      case StderrMode::kMerged:
        posix_spawn_file_actions_adddup2(&s.fa, outPipe[1], 2);
        break;
      case StderrMode::kDiscard:
        posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
        break;
      case StderrMode::kSeparate:
        posix_spawn_file_actions_adddup2(&s.fa, errPipe[1], 2);
        break;
    }
    posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    spawnErr = posix_spawn(&pid, prog->c_str(), &s.fa, &s.attr, cargv.data(), environ);
  }
  ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  if (spawnErr != 0) {
    ::close(outPipe[0]);
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    res.err = Fault::os(spawnErr, "start " + *prog);
    return res;
  }
  res.started = true;

  Reader readers[2] = {{outPipe[0], &res.output}, {errPipe[0], &res.errOutput}};
  for (auto& r : readers)
    if (r.open()) ::fcntl(r.fd, F_SETFL, ::fcntl(r.fd, F_GETFL) | O_NONBLOCK);
  int pidfd = pidfdOpen(pid);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + opts.timeout;
  bool ended = false;
  for (;;) {
    if (!ended) ended = childEnded(pid);
    if (ended && !readers[0].open() && !readers[1].open()) break;
    auto now = Clock::now();
    if (now >= deadline) {
      res.timedOut = true;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfds[3];
    int n = 0;
    int idx[3] = {-1, -1, -1};
    for (int i = 0; i < 2; ++i) {
      if (readers[i].open()) {
        idx[n] = i;
        pfds[n++] = pollfd{readers[i].fd, POLLIN, 0};
      }
    }
    int waitMs = static_cast<int>(std::min<long long>(left, 1000000));
    if (!ended) {
      if (pidfd >= 0) {
        pfds[n++] = pollfd{pidfd, POLLIN, 0};
      } else {
        waitMs = std::min(waitMs, 20);  // no pidfd: look at the child now and then
      }
    }
    int r = ::poll(pfds, static_cast<nfds_t>(n), waitMs);
    if (r < 0 && errno != EINTR) {
      res.err = Fault::os(errno, "poll");
      res.timedOut = false;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (idx[i] >= 0 && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) readers[idx[i]].readSome();
    }
  }

  bool killed = res.timedOut || res.err.has_value();
  if (killed) {
    // The child is not reaped yet, so its group id cannot have been reused.
    ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Keep what was already written, then stop reading: a process that left
    // the group may still hold the pipe open.
    for (auto& r : readers) {
      for (int i = 0; i < 16 && r.open(); ++i) {
        std::size_t before = r.sink->size();
        r.readSome();
        if (r.sink->size() == before) break;
      }
    }
  }
  for (auto& r : readers) r.close();
  if (pidfd >= 0) ::close(pidfd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  res.exited = ended;
  if (res.err) return res;
  if (res.timedOut) {
    Fault f = Fault::make(fmt::format("timed out after {}", formatDuration(opts.timeout)));
    f.timeout = true;
    res.err = f;
  } else if (res.signal != 0) {
    res.err = Fault::make(fmt::format("killed by signal {} ({})", res.signal, ::strsignal(res.signal)));
  } else if (res.exitCode != 0) {
    res.err = Fault::make(fmt::format("exit status {}", res.exitCode));
  }
  return res;
}

}  // namespace tarv::base
