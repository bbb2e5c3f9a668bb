// The "console" subcommand of tarv-site: a web console over the real plugin,
// through the same host link as `tarv-site call`. It serves one page (the
// site list, a site's verbs as forms drawn from the verb reference, the
// settings form, the traffic charts) and its API on a loopback address;
// every request must carry the random token of the URL printed at start.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvsite {

// Adds `console [--listen HOST:PORT] [--allow-remote] [--plugin PATH]`.
void registerConsole(CLI::App& app);

// "HOST:PORT" with an IPv4 host ("localhost" is 127.0.0.1) and a port
// 0..65535 (0 picks a free one); none when it is not that.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<ListenAddress> parseListenAddress(const std::string& text);
// Whether an IPv4 address lies in 127.0.0.0/8.
bool isLoopback(const std::string& host);

// The files and bytes of the regular files under a directory, counted
// without following links (what a tree copy has written so far).
struct TreeCount {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};
TreeCount countTree(const std::string& dir);

}  // namespace tarvsite
