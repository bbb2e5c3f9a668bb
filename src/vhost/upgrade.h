// The format migration ("v2 upgrade"): every time a store is built, each
// managed vhost (live, or its disabled copy) is parsed and rendered again;
// files whose rendering differs are rewritten and the result is proven with
// nginx (test, coverage of the fixed include line in the dump, reload). All
// or nothing: when a site cannot be accounted for nothing is written, and a
// failure after writing restores the old contents. A failure is stored in the
// store's upgradeErr, which closes the gated operations ("fail-closed").
//
// When every file is current a run only reads and compares: no write, no
// nginx command, no runner built.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "nginx/runner.h"
#include "pluginapi/error.h"
#include "vhost/memo.h"

namespace tarv::vhost {

using pluginapi::Error;

struct VHostStore;
struct SiteManifest;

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

// The store's migration step, run by every store construction: a fresh
// upgradeResult, then ensureV2Upgrade, which sets upgradeErr when the
// migration fails. A rewrite is proven with the runner; without one it is
// refused.
void runStoreUpgrade(VHostStore& store, const nginx::NginxRunner* runner);

// The migration proper: reads the manifest (remembered while its stat is
// unchanged), decides under the manifest lock when anything is to be
// written, and records the outcome in the store.
void ensureV2Upgrade(VHostStore& store, const nginx::NginxRunner* runner);

// The first line of every vhost the plugin writes, followed by the domain.
inline constexpr std::string_view kManagedHeader = "# tarv-plugin-site managed vhost for ";
// The line every server block of the current format carries.
inline constexpr std::string_view kCoverageLine = "include /etc/nginx/conf.d/tarv-waf-*.inc;";

// One managed site during a run.
struct V2UpgradeItem {
  std::string domain;
  std::string path;       // the vhost path
  bool disabled = false;  // the live file is missing; its disabled copy was used
  std::string old;        // the content read
  std::string next;       // the content rendered now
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

// The migration proper, given the manifest read by the caller; a rewrite is
// proven with the runner (none: refused before anything is written). With
// mayWrite false it stops before the first write and reports needsWrite
// instead.
V2UpgradeOutcome runV2UpgradeFromManifest(const VHostStore& store, const SiteManifest& manifest,
                                          const nginx::NginxRunner* runner, bool mayWrite = true);
// Restores the written items (in reverse order) and re-tests; always gives an
// Error with the code and message (plus the restore's own remarks).
V2UpgradeOutcome rollbackV2Upgrade(const VHostStore& store, V2UpgradeResult result,
                                   const std::vector<const V2UpgradeItem*>& written, const nginx::NginxRunner& runner,
                                   std::string code, std::string message);
// Refusal before anything was written: "E_CONFLICT" with the fail-closed hint.
V2UpgradeOutcome upgradeFailClosed(std::string message, V2UpgradeResult result);

// The first line, trimmed, is the header for exactly this domain, and the
// content holds at least one "server {" line.
bool isManagedVHostContent(std::string_view domain, std::string_view content);
// Lines that, trimmed, are exactly "server {".
int countServerBlocks(std::string_view content);
// Lines that, trimmed, equal the directive line exactly.
int countDirectiveLines(std::string_view text, std::string_view directive);

// The migration's own logger: standard error with a fixed info threshold that
// TARV_LOG_LEVEL does not change.
const base::Logger& upgradeLogger();
// Redirects the migration's records (tests); fd < 0 restores standard error.
void setUpgradeLogFd(int fd);

}  // namespace tarv::vhost
