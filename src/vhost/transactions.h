// The two operations that change which sites the plugin manages (create, also
// used to re-create a site, and delete) and their undo, built on the store
// (store.h), plus the shared root check.
//
// Ordering rule of every change below: a manifest entry is added only after
// its vhost file is in place and removed before the file goes, so a process
// killed between the two steps leaves at most a vhost file the manifest does
// not name, never an entry without its file.
//
// What went through the root-action channel is undone through the channel:
// the replaced or removed content is remembered (CreateResult::previous,
// DeleteResult::previous) and written back with the channel writer, and a
// newly created file is removed with the channel deleter.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pluginapi/error.h"
#include "vhost/model.h"
#include "vhost/store.h"

namespace tarv::vhost {

// Result of createSite.
struct CreateResult {
  std::string vhostPath;
  std::string backupPath;  // empty when no backup was written
  bool created = false;    // the domain was not managed before
  // The vhost was the plugin's own (its header, this domain) but no manifest
  // entry named it: it was backed up and replaced (created is false, so that
  // an undo puts it back).
  bool takenOver = false;
  // The content the write replaced, when a managed file was there: what a
  // channel undo writes back (no local backup exists in channel mode).
  std::optional<std::string> previous;
  // Its modification time, which an undo gives back.
  std::optional<struct timespec> previousModified;
};

// Result of deleteSiteWithBackup.
struct DeleteResult {
  std::string vhostPath;
  std::string backupPath;  // empty when none was written
  bool deleted = false;    // false when the manifest had no entry
  // The content that was removed, when there was a file: what a channel undo
  // writes back.
  std::optional<std::string> previous;
  // Its modification time, which an undo gives back.
  std::optional<struct timespec> previousModified;
  // The store's disabled copy that was removed, when there was one: what an
  // undo writes back.
  std::optional<std::string> disabledPrevious;
};

// Writes the site's vhost (a managed one is re-rendered from its own model
// with the new root and port) and then its manifest entry, under the
// manifest lock. An empty root takes the default site root, port 0 is 80.
std::expected<CreateResult, Error> createSite(const VHostStore& store, std::string_view domain, std::string_view root,
                                              int port, const std::optional<PhpState>& php);
// The same for a new site whose whole model is given (a clone): the model is
// rendered as it is, under its own domain, root and port; a domain the
// manifest names already is refused ("E_CONFLICT").
std::expected<CreateResult, Error> createSite(const VHostStore& store, const SiteState& model);
// Removes the manifest entry and then the vhost (and its disabled copies),
// keeping a backup; a domain the manifest does not name is left alone
// (deleted false). beforeEntryGoes, when given, removes the site's other
// files once the vhost is backed up and before its entry goes: a delete
// killed after its vhost went has nothing left but to be finished. Its
// error stops the delete; the caller puts back what it removed.
std::expected<DeleteResult, Error> deleteSiteWithBackup(
    const VHostStore& store, std::string_view domain,
    const std::function<std::optional<Error>()>& beforeEntryGoes = {});
// Undo of the two, under the manifest lock; the problems met, joined.
Status rollbackCreate(const VHostStore& store, std::string_view domain, const CreateResult& r);
Status rollbackDelete(const VHostStore& store, std::string_view domain, const DeleteResult& r);

// A site root: absolute, already clean, and made only of ASCII letters,
// digits and . _ / @ + - after the leading "/".
Status validateRootPath(std::string_view root);
// Where a root given for a new site may not be, as written and with its
// links resolved: "/" itself, a system directory (/etc, /proc, /usr, /var/lib,
// ... ) or anything inside one, the store's state directory itself or its
// backups; and an existing root must be a directory. A root that does not
// exist yet is fine. The text follows "root 非法: ".
Status validateRootPlace(const VHostStore& store, std::string_view root);

}  // namespace tarv::vhost
