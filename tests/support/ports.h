// Loopback ports for the private servers of tests and benchmarks.
#pragma once

namespace tarv::testsupport {

// A TCP port nothing listens on, for a private server to bind: below the
// kernel's ephemeral range, and claimed for this process among the test
// processes running at the same time (no two are given the same port);
// 0 when none is found.
int freePort();

// The port a test calls n (1, 2, ...) for a site that no nginx binds (a
// fake nginx): free when this process first asks for it, then the same for
// the process. The plugin refuses a port another program listens on, so a
// fixed number such as 8080 fails wherever that port is busy.
int unboundPort(int n);

// A listening socket the test holds on 127.0.0.1:port (closed by the
// destructor): a port another program has taken.
class HeldPort {
 public:
  explicit HeldPort(int port);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace tarv::testsupport
