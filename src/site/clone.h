// site.clone: a new managed site whose vhost is a copy of an existing site's
// model under a new domain and, optionally, a new document root; with
// copy_root also a copy of the source root's tree (treecopy.h), inside the
// plugin's state directory only, into a root no other managed site uses.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pluginapi/error.h"
#include "site/service.h"
#include "site/treecopy.h"

namespace tarv::site {

// The clone itself (the steps in order; the first failure answers). The two
// domains are checked before anything is read (checkCloneDomains).
std::expected<ordered_json, Error> clone(SiteService& svc, std::string_view sourceDomain, std::string_view newDomain,
                                         std::string_view root, bool copyRoot);
// The domains' own refusals: the source's (with its prefix), the new one's,
// and the two being the same.
std::optional<Error> checkCloneDomains(std::string_view sourceDomain, std::string_view newDomain);

// {source_domain, new_domain, root, copy_root} decoded, as given (clone checks them).
struct CloneParams {
  std::string source;
  std::string target;
  std::string root;
  bool copyRoot = false;
};
std::expected<CloneParams, Error> decodeCloneParams(std::string_view params);

// The verb: decodes {source_domain, new_domain, root, copy_root}, checks the
// domains, and clones under the manifest lock.
std::expected<std::string, Error> cloneHandler(SiteService& svc, std::string_view params);

}  // namespace tarv::site
