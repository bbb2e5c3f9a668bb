// The store's migration step: bringing every managed vhost to the current
// file format when a store is built (the re-render itself is upgrade.h). A
// failure feeds the fail-closed gate (upgradeErr of the store) that the gated
// store operations honour.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tarv::vhost {

struct vhostStore;
}  // namespace tarv::vhost
namespace tarv::nginx {
struct NginxRunner;
}  // namespace tarv::nginx
namespace tarv::vhost {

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

// The store's migration step, run by every store construction: fills
// upgradeResult and, when the migration fails, upgradeErr (ensureV2Upgrade).
// A rewrite is proven with the runner; without one it is refused.
void runStoreMigration(vhostStore& store, const nginx::NginxRunner* runner);

// The v2 re-render migration proper (upgrade.cpp).
void ensureV2Upgrade(vhostStore& store, const nginx::NginxRunner* runner);

}  // namespace tarv::vhost
