// The "root-action" subcommand of tarv-site: serves the stand-in root-action
// endpoint until SIGINT or SIGTERM.
#pragma once

#include <CLI/CLI.hpp>

namespace tarvsite {

// Adds `root-action --socket PATH --dir DIR --token TOKEN [--nginx CMD]` and
// its refusal and test options to the application.
void registerRootAction(CLI::App& app);

}  // namespace tarvsite
