// Loopback ports for the private servers of tests and benchmarks.
#pragma once

namespace tarv::testsupport {

// A free TCP port on 127.0.0.1 (bound to 0 and released again); 0 when none.
int freePort();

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
