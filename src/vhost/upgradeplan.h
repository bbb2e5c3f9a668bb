// The migration's planning half: every site of the manifest is found (its
// live vhost, else its disabled copy), judged (a managed vhost of that
// domain, or a refusal) and rendered again; a file whose rendering differs
// becomes an item of the plan. Planning only reads: the writing half, its
// proof and its rollback are upgrade.h.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vhost/manifest.h"
#include "vhost/memo.h"
#include "vhost/store.h"
#include "vhost/upgraderesult.h"

namespace tarv::vhost {

// One managed site to rewrite.
struct V2UpgradeItem {
  std::string domain;
  std::string path;       // the vhost path
  bool disabled = false;  // the live file is missing; its disabled copy was used
  std::string old;        // the content read
  std::string next;       // the content rendered now
};

// What planning found, site by site, in manifest order.
struct V2UpgradePlan {
  V2UpgradeResult result;            // counted so far; nothing written or tested
  std::vector<V2UpgradeItem> items;  // only the sites to rewrite
  std::vector<SeenVHost> seen;       // every site, in manifest order
};

// Plans a run over the manifest's sites; the refusal of the first site that
// cannot be accounted for ends it (siteWithoutFiles for a site with neither
// file). Files found current are remembered in the memo with their stat.
std::expected<V2UpgradePlan, V2UpgradeOutcome> planV2Upgrade(const VHostStore& store, const SiteManifest& manifest);

}  // namespace tarv::vhost
