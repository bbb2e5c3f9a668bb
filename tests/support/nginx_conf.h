// The configuration of a private nginx: its own prefix (pid, logs, temp
// paths), loopback only, including a vhost directory. Used by the tests that
// run a real nginx and by the benchmarks.
#pragma once

#include <string>

namespace tarv::testsupport {

// "nginx" on PATH, else /usr/sbin/nginx.
std::string nginxBinary();

struct NginxConf {
  std::string prefix;   // pid, logs/, temp/ and nginx.conf lie here
  std::string confDir;  // included as confDir/include
  std::string include = "*.conf";
  std::string accessLog;  // the sites' requests in combined format; "" = off
  int controlPort = 0;    // > 0: a server answering 204 there, not logged
  bool daemonOff = false;
};

// The nginx.conf text: one worker, "user root;" when running as root.
std::string privateNginxConfText(const NginxConf& c);
// Makes prefix/, logs/ and temp/ and writes prefix/nginx.conf; its path.
std::string writePrivateNginxConf(const NginxConf& c);

}  // namespace tarv::testsupport
