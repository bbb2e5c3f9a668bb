// The site list's record: one managed site as the store's files show it
// (which file it has, whether its root lies outside the install directory),
// read from the manifest and, where the migration check saw them, from what
// it saw. site.list (site/list.h) fills in the test and load state.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pluginapi/error.h"
#include "vhost/store.h"

namespace tarv::vhost {

// One managed site as the store lists it; the site list fills the rest.
struct SiteInfo {
  std::string domain;
  std::string vhostPath;
  bool enabled = false;
  bool disabled = false;
  bool exists = false;
  bool testOK = false;
  bool reloaded = false;
  bool testSkipped = false;
  bool reloadSkipped = false;
  bool outsideInstall = false;
  std::string outsideInstallHint;

  // Appends the site's object of the list answer, as dumpJSON writes it;
  // testOutputJSON is its "test_output" as JSON text (the same for every
  // site), empty when it has none.
  void appendJSON(std::string& out, std::string_view testOutputJSON) const;
};

// Every site of the request's manifest (requestManifest), in manifest order;
// the manifest's error when it cannot be read or the migration failed.
std::expected<std::vector<SiteInfo>, Error> listSites(const VHostStore& store);

// The fixed hint of a site whose root lies outside the install directory.
extern const std::string_view kOutsideInstallHint;

}  // namespace tarv::vhost
