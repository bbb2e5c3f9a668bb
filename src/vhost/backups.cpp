#include "vhost/backups.h"

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"

namespace tarv::vhost {

void pruneBackups(const VHostStore& store, std::string_view domain, std::string_view keep) {
  const std::string dir = store.backupDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // The time stamp in a backup's name sorts as the time it was taken.
  const std::string prefixes[] = {vhostFileName(domain) + ".bak.",
                                  std::string(kVHostPrefix) + std::string(domain) + ".htpasswd.bak."};
  std::vector<std::string> groups[2];
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    for (std::size_t g = 0; g < 2; ++g)
      if (name.starts_with(prefixes[g])) groups[g].emplace_back(name);
  }
  ::closedir(d);
  for (auto& names : groups) {
    if (names.size() <= kBackupsKept) continue;
    std::sort(names.begin(), names.end(), std::greater<>());
    for (std::size_t i = kBackupsKept; i < names.size(); ++i) {
      const std::string path = base::joinPath(dir, names[i]);
      if (path != keep) (void)removeFileAndForget(path);
    }
  }
}

}  // namespace tarv::vhost
