#include "vhost/migrate.h"

#include "vhost/store.h"

namespace tarv::vhost {

nlohmann::ordered_json V2UpgradeResult::toJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["total"] = total;
  j["rewritten"] = rewritten;
  j["already_current"] = alreadyCurrent;
  j["disabled"] = disabled;
  j["server_blocks"] = serverBlocks;
  j["test_passed"] = testPassed;
  j["reloaded"] = reloaded;
  j["reverted"] = reverted;
  j["config_valid"] = configValid;
  j["verified"] = verified;
  if (!note.empty()) j["note"] = note;
  return j;
}

void runStoreMigration(vhostStore& store, const nginx::NginxRunner* runner) {
  // A fresh record, then the re-render (upgrade.cpp), which sets upgradeErr
  // when it fails and so closes the gated operations for this request.
  store.upgradeResult = V2UpgradeResult{};
  store.upgradeErr.reset();
  ensureV2Upgrade(store, runner);
}

}  // namespace tarv::vhost
