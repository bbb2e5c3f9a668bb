// The format migration ("v2 upgrade"): every time a store is built, each
// managed vhost (live, or its disabled copy) is parsed and rendered again
// (upgradeplan.h); files whose rendering differs are rewritten and the result
// is proven with nginx (test, coverage of the fixed include line in the dump,
// reload). All or nothing: when a site cannot be accounted for nothing is
// written, and a failure after writing restores the old contents. The run
// gives the store one value (StoreUpgrade) whose error closes the gated
// operations ("fail-closed").
//
// When every file is current a run only reads and compares: no write, no
// nginx command, no runner built.
#pragma once

#include <string>
#include <vector>

#include "base/log.h"
#include "nginx/runner.h"
#include "pluginapi/error.h"
#include "vhost/manifest.h"
#include "vhost/store.h"
#include "vhost/upgradeplan.h"
#include "vhost/upgraderesult.h"

namespace tarv::vhost {

// The store's migration step, run by every store construction (store.h's
// openVHostStore): reads the manifest (remembered while its stat is
// unchanged), decides under the manifest lock when anything is to be
// written, and gives what the store keeps. A rewrite is proven with the
// runner; without one it is refused.
StoreUpgrade runStoreUpgrade(const VHostStore& store, const nginx::NginxRunner* runner);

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

// The migration's own logger: standard error with a fixed info threshold that
// TARV_LOG_LEVEL does not change.
const base::Logger& upgradeLogger();
// Redirects the migration's records (tests); fd < 0 restores standard error.
void setUpgradeLogFd(int fd);

}  // namespace tarv::vhost
