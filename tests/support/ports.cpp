// Loopback ports.
#include "ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace tarv::testsupport {

namespace {

// Whether nothing listens on the port at any address (nginx's "listen N"
// binds 0.0.0.0), tried as nginx binds, with SO_REUSEADDR.
bool canBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first port the kernel hands out for a bind to port 0.
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low && low > 4096 ? low : 32768;
}

// The ports this process claimed, released when it ends.
class Claims {
 public:
  ~Claims() {
    if (::getpid() != owner_) return;  // a forked child that exits leaves its parent's claims
    for (const auto& path : paths_) ::unlink(path.c_str());
  }
  // Claims a port for this process among every test process of the machine:
  // a file named after it in a shared directory, holding the claimer's pid.
  // A claim whose process has ended is taken over.
  bool claim(int port) {
    if (::mkdir(kDir, 01777) == 0) (void)::chmod(kDir, 01777);  // past the umask: every user's tests share it
    const std::string path = std::string(kDir) + "/" + std::to_string(port);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        const std::string pid = std::to_string(::getpid());
        const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        ::close(fd);
        if (!written) {
          ::unlink(path.c_str());
          return false;
        }
        paths_.push_back(path);
        return true;
      }
      if (errno != EEXIST || !holderEnded(path)) return false;
      ::unlink(path.c_str());
    }
    return false;
  }

 private:
  static constexpr const char* kDir = "/tmp/tarv-test-ports";

  static bool holderEnded(const std::string& path) {
    std::ifstream in(path);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return true;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }

  const pid_t owner_ = ::getpid();
  std::vector<std::string> paths_;
};

}  // namespace

int freePort() {
  // Below the kernel's ephemeral range, so that no bind to port 0 (of a
  // test, a browser, an outgoing connection) takes it, and claimed across
  // the test processes running side by side, so that no other test is
  // handed the same port while this one has not bound it yet.
  static std::mutex mu;
  static Claims claims;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const std::lock_guard lock(mu);
  const int high = ephemeralLow();
  const int low = std::max(1024, high - 12000);
  std::uniform_int_distribution<int> pick(low, high - 1);
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = pick(rng);
    if (!canBind(port) || !claims.claim(port)) continue;
    if (canBind(port)) return port;
  }
  return 0;
}

HeldPort::HeldPort(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

int unboundPort(int n) {
  static std::mutex mu;
  static std::map<int, int> picked;
  const std::lock_guard lock(mu);
  if (auto it = picked.find(n); it != picked.end()) return it->second;
  const int port = freePort();  // never one handed out before
  picked[n] = port;
  return port;
}

}  // namespace tarv::testsupport
