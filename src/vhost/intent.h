// The intent record: what a change is about to do, kept on stable storage
// before it touches a file, so that a change interrupted at any instant (the
// process killed, the machine stopped) is undone, or finished, by the next
// request of any plugin process.
//
// Every change runs under the manifest lock (VHostStore::withManifestLock),
// one at a time across processes; the outermost locked section is one
// change. Before the section writes, removes or renames a file of a site
// (a vhost, a disabled copy, the manifest, a password file, a copied site
// root), the store's write functions note the file's present state in the
// record "tarv-site-intent.json" of the state directory: the record is
// opened (created, flushed, its directory flushed) with the first note, and
// every later note is appended and flushed before its file is touched. When
// the section ends (after the change's test and reload, and its undo when
// nginx refused it) the record goes. A section that writes nothing writes no
// record.
//
// The record is one line of JSON per item: a head naming the change and the
// tag of its temporary files (base/tempfiles.h), then one entry per file with
// its old bytes. A line cut short by a kill is no entry: its file had not
// been touched yet.
//
// Recovery (recoverInterruptedChange) runs under the lock whenever a
// section starts and finds a record: it puts every noted file back as it
// was (through the root-action channel for a vhost written through it),
// removes the temporary files of the change, tests and reloads nginx, logs
// what it did, and only then removes the record, so that a kill during
// recovery is recovered again. A delete whose vhost is already gone (and
// whose undo had not begun) is finished instead: its remaining files go.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pluginapi/error.h"

namespace tarv::vhost {

using pluginapi::Error;
using pluginapi::Status;

struct VHostStore;

inline constexpr std::string_view kIntentName = "tarv-site-intent.json";

// The record's path in the store's state directory.
std::string intentPath(const VHostStore& store);
// Whether a record is there: one stat, the whole cost of a request when
// nothing was interrupted.
bool intentPending(const VHostStore& store);

// The outermost locked section of this thread starts and ends a change.
void beginChange(const VHostStore& store);
// Removes the record, when the change wrote one.
Status endChange();

// Names the change in its record; only a name given before the first note
// is kept. A change named "delete" is finished rather than undone once its
// vhost is gone.
void nameChange(std::string_view verb, std::string_view domain);
// Notes a local file's present state (its bytes and permission bits, or that
// it does not exist) before the change touches it. Outside a change, and for
// a path noted already, nothing happens.
Status noteFileChange(const std::string& path);
// Notes a vhost before the store writes or removes it: through the channel
// when the store writes through it (undone through the channel), else as a
// local file.
Status noteVHostChange(const VHostStore& store, std::string_view domain);
// Notes a directory the change is about to fill: where nothing is, an undo
// removes it with everything in it; an empty directory there is emptied
// again.
Status noteNewTree(const std::string& path);
// The change is being undone: a record left from here on is undone, never
// finished.
Status noteUndo();

// Undoes or finishes the change a record describes (see above); none when
// there is no record. The caller holds the manifest lock and has not begun
// its own change. An Error when a file could not be put back: the record
// stays for the next request.
std::optional<Error> recoverInterruptedChange(const VHostStore& store);

}  // namespace tarv::vhost
