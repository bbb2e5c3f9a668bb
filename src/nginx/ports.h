// Whether a TCP port a change would have nginx listen on is free for it: a
// port in the kernel's listening tables (/proc/net/tcp, /proc/net/tcp6)
// that no process of the running nginx holds, and that no "listen" of
// nginx's configuration accounts for when the holders cannot be read, is
// taken by another program, and nginx would fail to bind it on reload.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/runner.h"
#include "pluginapi/error.h"

namespace tarv::nginx {

// The socket inodes listening on a port in one /proc/net/tcp{,6} table's
// text: every IPv4 address, and the IPv6 unspecified or IPv4-mapped ones
// (a dual-stack listener there takes the IPv4 port too).
std::vector<std::string> listeningInodes(std::string_view table, int port, bool ipv6);

struct PortHolder {
  pid_t pid = 0;
  std::string name;  // /proc/<pid>/comm
};
// The process holding one of the socket inodes among the pids (all of
// procRoot's when pids is empty); none when no readable one does.
std::optional<PortHolder> findPortHolder(const std::vector<std::string>& inodes, const std::vector<pid_t>& pids,
                                         const std::string& procRoot = "/proc");

// The ports of the "listen" directives of a configuration dump.
std::vector<int> dumpListenPorts(std::string_view dump);

// "E_CONFLICT" naming the port and its holder when another program listens
// on it; none when it is free, this nginx already listens there, or the
// plugin cannot tell which nginx the commands drive (a stand-in's sight, or
// no sight through the root-action channel and a holder named nginx), or,
// with the holder unreadable, the listener goes within two seconds (an nginx
// finishing an earlier reload). Only
// the host's nginx is checked (a container has its own network).
std::optional<Error> busyPortErr(const NginxRunner& runner, int port, std::string_view field);

}  // namespace tarv::nginx
