// Where backups lie and how many are kept: every change of a site that
// replaces or removes its vhost (or its password file) leaves a backup in the
// store's backup directory (VHostStore::backupDir); once a change has
// succeeded, the site's older backups beyond the newest kBackupsKept are
// removed, per file name, whether the site still exists or not. The backup an
// answer names is never one of them.
#pragma once

#include <cstddef>
#include <string_view>

#include "pluginapi/error.h"
#include "vhost/store.h"

namespace tarv::vhost {

inline constexpr std::size_t kBackupsKept = 20;
// The backup directory in TARV_STATE_DIR, and where earlier versions put it
// in the vhost directory too.
inline constexpr std::string_view kBackupDirName = "backups";
// The backup directory in the vhost directory without TARV_STATE_DIR.
inline constexpr std::string_view kHiddenBackupDirName = ".tarv-site-backups";

// Makes the store's backup directory (0700), then moves into it the
// plugin's own backups ("tarv-site-*.bak.*", regular files) that an earlier
// version left in "backups" of the vhost directory, where an nginx including
// that directory with "*" fails on the directory itself; that directory is
// removed once it is empty. Nothing else in it is touched. Only the making of
// the directory can fail; a backup that cannot be moved stays for the next
// backup to try again.
Status makeBackupDir(const VHostStore& store);

// Removes the domain's backups (of its vhost, and of its password file)
// beyond the newest kBackupsKept of each, never keep. Failures are left for
// the next change to try again.
void pruneBackups(const VHostStore& store, std::string_view domain, std::string_view keep);

}  // namespace tarv::vhost
