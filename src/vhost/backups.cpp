#include "vhost/backups.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/filestep.h"
#include "base/strings.h"
#include "vhost/memo.h"

namespace tarv::vhost {

namespace {

// The names in a directory; none when it cannot be read.
std::vector<std::string> namesIn(const std::string& dir) {
  const base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return {};
  auto names = base::dirNames(fd.get(), dir);
  return names ? std::move(*names) : std::vector<std::string>{};
}

bool isOwnBackupName(std::string_view name) {
  return name.starts_with(kVHostPrefix) && name.find(".bak.") != std::string_view::npos;
}

// The backups an earlier version left in "backups" of the vhost directory,
// moved into to (never over a file there).
void moveEarlierBackups(const VHostStore& store, const std::string& to) {
  const std::string from = base::joinPath(store.dir, kBackupDirName);
  if (base::cleanPath(from) == base::cleanPath(to)) return;
  // A link there is not the plugin's.
  auto st = base::lstatPath(from);
  if (!st || !st->isDir()) return;
  bool moved = false;
  for (const std::string& name : namesIn(from)) {
    if (!isOwnBackupName(name)) continue;
    const std::string src = base::joinPath(from, name);
    const std::string dst = base::joinPath(to, name);
    auto file = base::lstatPath(src);
    if (!file || !file->isRegular() || base::lstatPath(dst)) continue;
    forgetFile(src);
    forgetFile(dst);
    base::fileStep();
    if (::rename(src.c_str(), dst.c_str()) == 0) moved = true;
  }
  if (moved) {
    (void)base::syncDir(to);
    (void)base::syncDir(from);
  }
  base::fileStep();
  if (::rmdir(from.c_str()) == 0) (void)base::syncDir(store.dir);
}

}  // namespace

Status makeBackupDir(const VHostStore& store) {
  const std::string dir = store.backupDir();
  if (auto r = base::mkdirAll(dir, 0700); !r) return r;
  moveEarlierBackups(store, dir);
  return {};
}

void pruneBackups(const VHostStore& store, std::string_view domain, std::string_view keep) {
  const std::string dir = store.backupDir();
  // The time stamp in a backup's name sorts as the time it was taken.
  const std::string prefixes[] = {vhostFileName(domain) + ".bak.",
                                  std::string(kVHostPrefix) + std::string(domain) + ".htpasswd.bak."};
  std::vector<std::string> groups[2];
  for (std::string& name : namesIn(dir)) {
    for (std::size_t g = 0; g < 2; ++g)
      if (name.starts_with(prefixes[g])) {
        groups[g].push_back(std::move(name));
        break;
      }
  }
  for (auto& names : groups) {
    if (names.size() <= kBackupsKept) continue;
    std::sort(names.begin(), names.end(), std::greater<>());
    for (std::size_t i = kBackupsKept; i < names.size(); ++i) {
      const std::string path = base::joinPath(dir, names[i]);
      // An old backup is no part of the change: it goes without a note in
      // the change's record, whose undo never needs it.
      if (path != keep) (void)base::removeFile(path);
    }
  }
}

}  // namespace tarv::vhost
