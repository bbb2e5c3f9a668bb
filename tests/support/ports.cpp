// Loopback ports.
#include "ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace tarv::testsupport {

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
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
  int port = 0;
  for (int tries = 0; tries < 100 && port == 0; ++tries) {
    port = freePort();
    for (const auto& [k, v] : picked)
      if (v == port) port = 0;
  }
  picked[n] = port;
  return port;
}

}  // namespace tarv::testsupport
