// The store of vhost files: where every file lives and how it is named, the
// manifest of managed sites and the lock that serialises its changes across
// processes, the choice between writing locally and writing through the
// host's root-action channel, and snapshots for undo. The manifest's format
// is manifest.h, the site list's record siteinfo.h, the migration every
// store runs when it is built upgrade.h; the create and delete transactions
// built on the store are in transactions.h. A store is built for every
// request and dropped afterwards.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "nginx/runner.h"
#include "pluginapi/error.h"
#include "settings/environment.h"
#include "settings/settings.h"
#include "vhost/manifest.h"
#include "vhost/memo.h"
#include "vhost/model.h"
#include "vhost/upgraderesult.h"

namespace tarv::vhost {

using pluginapi::Error;
using pluginapi::Fault;
using pluginapi::Result;
using pluginapi::Status;

inline constexpr std::string_view kVHostPrefix = "tarv-site-";
inline constexpr std::string_view kDefaultConfDir = "/etc/nginx/conf.d";

// The saved state of one file for undo.
struct FileSnapshot {
  std::string path;
  std::string data;
  mode_t mode = 0;  // the nine permission bits
  bool existed = false;
  std::optional<struct timespec> modified;  // none: the restore leaves the time as the write makes it

  // Writes the saved bytes back locally (with their permission bits and
  // modification time), or removes the file when it did not exist.
  Status restore() const;
};

using VhostWriter = std::function<Status(std::string_view domain, std::string_view content)>;
using VhostDeleter = std::function<Status(std::string_view domain)>;

struct VHostStore {
  std::string dir;           // the conf.d directory the store manages
  VhostWriter writer;        // root-action "vhost-write", or none
  VhostWriter legacyWriter;  // root-action "vhost-write-v1", or none
  VhostDeleter deleter;      // root-action "vhost-delete", or none
  // What the migration made of the files when the store was built
  // (upgrade.h): its failure closes the gated operations.
  StoreUpgrade upgrade;

  // The settings the request loaded (nullopt when they could not be loaded),
  // its environment, and TARV_STATE_DIR trimmed, all taken when the store was built.
  std::optional<settings::PluginSettings> loadedSettings;
  settings::Environment env;
  std::string stateDirEnv;

  bool usesChannel() const { return static_cast<bool>(writer); }
  bool usesDeleteChannel() const { return static_cast<bool>(deleter); }

  // host_conf_dir of the settings; without settings TARV_SITE_CONF_DIR or
  // "/etc/nginx/conf.d".
  std::string vhostDir() const;
  std::string vhostPath(std::string_view domain) const;
  std::string stateDir() const;
  std::string manifestPath() const;
  std::string manifestLockPath() const;
  // The store's own disabled copy (in stateDir).
  std::string disabledPath(std::string_view domain) const;
  // The disabled copy enable and disable use: TARV_STATE_DIR when set, else vhostDir.
  std::string disabledVHostPath(std::string_view domain) const;
  // Where every backup lies, a place nginx never reads (a vhost directory
  // included with "*" would load any file or fail on any directory beside
  // the vhosts): "backups" in TARV_STATE_DIR, else the hidden
  // ".tarv-site-backups" in dir, which no include glob of dir matches (a "*"
  // never matches a leading dot). The manifest and its lock stay in
  // stateDir: other processes find and lock them there.
  std::string backupDir() const;
  // backupDir joined with backupName of the domain and now.
  std::string backupPath(std::string_view domain) const;
  // Writes content atomically to a fresh backupPath (makeBackupDir first);
  // the backup's path.
  Result<std::string> writeBackupFile(std::string_view domain, std::string_view content) const;

  Status writeVHost(std::string_view domain, std::string_view content) const;
  Status writeVHostRaw(std::string_view domain, std::string_view content) const;
  Status restoreVHost(std::string_view domain, std::string_view content) const;
  Status deleteVHost(std::string_view domain) const;

  // After a channel write or delete that timed out, which the host may have
  // carried out or not: puts the old state back through the channel (the
  // previous content written back, or the file deleted when there was none)
  // and gives the note that follows the failure's message.
  struct UnknownOutcomeUndo {
    bool undone = false;
    std::string note;
  };
  UnknownOutcomeUndo undoUnknownOutcome(std::string_view domain, const std::optional<std::string>& previous) const;

  // Runs the action under the exclusive manifest lock (which also excludes
  // other processes). The action's Error, or the store's own. Called again
  // from inside the action (same thread), it runs the inner action at once.
  std::optional<Error> withManifestLock(const std::function<std::optional<Error>()>& action) const;
  // The same for an action with a value: its answer, or the lock's error.
  template <typename T>
  std::expected<T, Error> underManifestLock(const std::function<std::expected<T, Error>()>& action) const {
    std::optional<std::expected<T, Error>> out;
    auto lockErr = withManifestLock([&]() -> std::optional<Error> {
      out = action();
      return std::nullopt;
    });
    if (lockErr) return std::unexpected(*lockErr);
    return std::move(*out);
  }
  std::expected<SiteManifest, Error> loadManifest() const;
  std::expected<SiteManifest, Error> loadManifestUnlocked() const;
  // loadManifestUnlocked, answered by the process's memo while the
  // manifest's stat is the one remembered (shared, never to be changed).
  std::expected<std::shared_ptr<const SiteManifest>, Error> loadManifestRemembered() const;
  // For read-only views (list, get, status): the manifest read when the store
  // was built, else loadManifest. Changes read it under the lock instead.
  std::expected<std::shared_ptr<const SiteManifest>, Error> requestManifest() const;
  // What the check saw of a managed site when the store was built, while
  // nothing has been written since; null otherwise.
  const SeenVHost* seenAtStartOf(std::string_view domain) const;
  // Drops the request's own view of the files (upgrade.manifest,
  // upgrade.seen): every write through the store calls it before writing, and
  // forgets what the process remembers of the file it writes (memo.h).
  void forgetSeen() const;
  // Writes the manifest atomically (callers hold the lock).
  Status writeManifest(const SiteManifest& m) const;
  Status validateManagedPath(std::string_view path) const;
};

// Builds the store of this request from its environment and the settings it
// loaded: the channel functions when a root-action client can be built, the
// directory, then the migration step, which proves a rewrite with the
// request's runner (none: a rewrite is refused). Never fails.
VHostStore openVHostStore(const settings::Environment& env, const std::optional<settings::PluginSettings>& loaded,
                          const nginx::NginxRunner* runner);
// "tarv-site-<domain>.conf.bak.<UTC time stamp with nanoseconds>Z".
std::string backupName(std::string_view domain, std::chrono::system_clock::time_point t);
// "tarv-site-<domain>.conf".
std::string vhostFileName(std::string_view domain);

// Every file write and removal of the plugin's vhost files, copies, backups
// and manifest goes through these two (or the store), which forget what the
// process remembers of that file (memo.h) first.
Status atomicWriteAndForget(const std::string& path, std::string_view content);
// Removes a file; a missing one counts as success.
Status removeFileAndForget(const std::string& path);
// A file's last modification time; none when it cannot be read.
std::optional<struct timespec> modTimeOf(const std::string& path);
// Gives a file an undo put back the modification time it had before the
// change: the running nginx still serves what it held then, and whether a
// site is loaded is read from that time against the start of nginx's
// workers. Best effort: a time that cannot be set only makes the site look
// changed since nginx's last reload.
void keepModTime(const std::string& path, const std::optional<struct timespec>& modified);
// Puts a backup back at target: a rename where it can be made, else (the
// backup on another file system) an atomic write beside the target, after
// which the backup is removed; then gives the target the modification time
// it had before the change (keepModTime).
Status restoreBackup(const std::string& backup, const std::string& target,
                     const std::optional<struct timespec>& modified);
// A channel call that timed out: the host may have carried it out or not.
bool outcomeUnknown(const Fault& f);
Result<FileSnapshot> snapshotFile(const std::string& path);
// The manifest lock's primitives (base/fd.h).
using base::lockExclusive;
using base::unlockFile;

}  // namespace tarv::vhost
