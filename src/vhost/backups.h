// How many backups are kept: every change of a site that replaces or removes
// its vhost (or its password file) leaves a backup in the store's backup
// directory; once a change has succeeded, the site's older backups beyond the
// newest kBackupsKept are removed, per file name, whether the site still
// exists or not. The backup an answer names is never one of them.
#pragma once

#include <cstddef>
#include <string_view>

#include "vhost/store.h"

namespace tarv::vhost {

inline constexpr std::size_t kBackupsKept = 20;

// Removes the domain's backups (of its vhost, and of its password file)
// beyond the newest kBackupsKept of each, never keep. Failures are left for
// the next change to try again.
void pruneBackups(const VHostStore& store, std::string_view domain, std::string_view keep);

}  // namespace tarv::vhost
