// A private PHP-FPM pool for end-to-end tests: its own configuration, pid
// file, log and Unix socket under a directory of the test, run as the user
// running the test (as root with -R and a pool user of root), stopped by pid.
#pragma once

#include <string>

#include "harness.h"

namespace tarv::e2e {

// The php-fpm program ("php-fpm8.2" on PATH or in /usr/sbin), or "".
std::string fpmBinary();

class PrivateFpm {
 public:
  // dir holds fpm.conf, fpm.pid and fpm.log; the pool listens on socket.
  PrivateFpm(std::string dir, std::string socket);
  ~PrivateFpm();
  PrivateFpm(const PrivateFpm&) = delete;

  // Starts the pool and waits until its socket accepts connections.
  Status start(Millis timeout = Millis(10000));
  void stop();
  const std::string& socket() const { return socket_; }
  std::string log() const;

 private:
  std::string dir_;
  std::string socket_;
  Child child_;
};

}  // namespace tarv::e2e
