// What the format migration (upgrade.h) gives: the counts and flags of a
// run, a run's outcome, and the one value a store keeps of the run made when
// it was built. Nothing here reads or writes a file.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pluginapi/error.h"
#include "vhost/manifest.h"
#include "vhost/memo.h"

namespace tarv::vhost {

using pluginapi::Error;

// What one migration run did.
struct V2UpgradeResult {
  int total = 0;
  int rewritten = 0;
  int alreadyCurrent = 0;
  int disabled = 0;
  int serverBlocks = 0;
  bool testPassed = false;
  bool reloaded = false;
  bool reverted = false;
  bool configValid = false;
  bool verified = false;
  std::string note;

  nlohmann::ordered_json toJSON() const;
  bool operator==(const V2UpgradeResult&) const = default;
};

// What a run (or a part of it) gives: the result so far and its failure.
struct V2UpgradeOutcome {
  V2UpgradeResult result;
  std::optional<Error> err;
  // The refusal came from a site that had neither file: what another
  // process's delete looks like between its file removal and its manifest
  // write (the run reads without the manifest lock).
  bool siteWithoutFiles = false;
  // A planning-only run found files to rewrite and wrote nothing.
  bool needsWrite = false;
  // What the run saw of each site, in manifest order (a run without error).
  std::vector<SeenVHost> seen;
};

// What a store keeps of the run made when it was built.
struct StoreUpgrade {
  V2UpgradeResult result;
  std::optional<Error> err;  // the migration's failure: gated operations refuse while set
  // After a run without error, the manifest it went by and what it saw of
  // each of its sites (in manifest order); the request's read-only views
  // use them instead of reading the files again. Any write through the
  // store drops both.
  mutable std::shared_ptr<const SiteManifest> manifest;
  mutable std::vector<SeenVHost> seen;
  std::uint64_t seenGeneration = 0;  // memoGeneration when seen was filled
};

// The detail of a migration's Error: {"migration": result, "hint": hint}.
std::string upgradeDetail(const V2UpgradeResult& r, std::string_view hint);
// Refusal before anything was written: "E_CONFLICT" with the fail-closed hint.
V2UpgradeOutcome upgradeFailClosed(std::string message, V2UpgradeResult result);

}  // namespace tarv::vhost
