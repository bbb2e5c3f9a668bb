// The "upstream" subcommand of tarv-site: a small loopback HTTP application
// for trying a reverse proxy by hand, in the demo and in tests. It answers
// every request with a fixed body, records each request head it receives,
// and accepts WebSocket handshakes (101, then echoes the bytes it gets).
#pragma once

#include <CLI/CLI.hpp>

namespace tarvsite {

// Adds `upstream --port N [--body TEXT] [--record FILE]` to the application.
void registerUpstream(CLI::App& app);

}  // namespace tarvsite
