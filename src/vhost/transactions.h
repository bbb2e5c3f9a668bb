// The two operations that change which sites the plugin manages (create, also
// used to re-create a site, and delete) and their undo. They are members of
// vhostStore (store.h); this header adds the shared root check.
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

#include <string_view>

#include "pluginapi/error.h"
#include "vhost/store.h"

namespace tarv::vhost {

// A site root: absolute, already clean, and made only of ASCII letters,
// digits and . _ / @ + - after the leading "/".
Status validateRootPath(std::string_view root);

}  // namespace tarv::vhost
