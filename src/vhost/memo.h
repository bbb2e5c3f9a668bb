// What a plugin process remembers between requests: which vhost files the
// migration check found current, and the manifest it read, each keyed by the
// file's path and what fstatat reports of it (device, inode, size,
// modification and change times in nanoseconds). A later request stats such
// a file instead of reading, parsing and rendering it again; any other stat
// means the file is read again.
//
// A file can change without its stat changing only within one tick of the
// file system's clock, so an entry whose timestamps lie within kRacyWindow of
// the moment it was recorded is never kept (the racy-timestamp rule). A
// write through the store forgets the entry of the file it writes (and a
// write whose file it cannot name, everything); a write by anyone else shows
// in the file's stat. The store itself is still built for every request;
// only this memo outlives it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vhost/model.h"

namespace tarv::vhost {

struct SiteManifest;

// The identity and timestamps of one file as fstatat reports them.
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;

  bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(const struct stat& st);

// What the check learnt from a current vhost, for the request's read-only
// views (the site list and status) and the migration's counts.
struct VHostFacts {
  int serverBlocks = 0;         // lines "server {"
  std::string rootDirective;    // the first root directive's value ("" when absent)
  std::optional<PhpState> php;  // the hookup of its first php block
};

// What the migration check saw of one managed site when the store was built:
// which file it found and what that file says.
struct SeenVHost {
  bool disabled = false;                    // the live file was missing; the disabled copy was used
  std::shared_ptr<const VHostFacts> facts;  // of the file found
};

// Timestamps closer than this to the moment of recording make an entry
// unknown: longer than the coarsest timestamp granularity of the file
// systems conf.d may lie on (two seconds).
inline constexpr std::chrono::nanoseconds kRacyWindow = std::chrono::seconds(2);

// The wall clock in nanoseconds, the clock file timestamps are taken from.
std::int64_t memoClockNow();
// Whether an entry with this stamp, recorded at recordedAt, may be kept:
// both timestamps lie at least kRacyWindow before it.
bool stampSettled(const FileStamp& stamp, std::int64_t recordedAt);

// What the memo holds for a path: the stamp the file was found current with
// and what the check learnt from it. The caller compares the stamp with the
// file's present one, and counts a hit (countMemoHit) when they are equal.
// cursor is the caller's place in the memo, 0 at the start of a walk over
// the manifest: the entry there is tried first, and the cursor moves past
// the entry found, so that a walk in the order of the last one costs no
// hashing.
struct RememberedVHost {
  FileStamp stamp;
  std::shared_ptr<const VHostFacts> facts;
};
std::optional<RememberedVHost> findRememberedVHost(const std::string& path, std::size_t& cursor);
void countMemoHit();
// Makes room for n remembered vhosts, so that a check that remembers them
// one by one does not grow the memo step by step.
void reserveRememberedVHosts(std::size_t n);

// Remembers a current file; a stamp that has not settled is not kept (and
// drops what was remembered for the path).
void rememberCurrentVHost(const std::string& path, const FileStamp& stamp, std::int64_t recordedAt,
                          std::shared_ptr<const VHostFacts> facts);
// The manifest read with exactly this stamp, and its recording (same rule).
std::shared_ptr<const SiteManifest> findManifest(const std::string& path, const FileStamp& stamp);
void rememberManifest(const std::string& path, const FileStamp& stamp, std::int64_t recordedAt,
                      std::shared_ptr<const SiteManifest> manifest);
// Forgets what is remembered of one file (a vhost, a disabled copy or the
// manifest): called by every write through the store before it writes.
void forgetFile(const std::string& path);
// Forgets every file of this name, whatever its directory: a write the host
// makes for the plugin lands in a directory of the host's choosing.
void forgetFilesNamed(std::string_view name);
// Forgets everything.
void forgetCurrentVHosts();
// Counts the calls of the forget functions: a request's own view of the
// files holds while it has not moved.
std::uint64_t memoGeneration();

// Counters for tests: files answered from the memo, and files remembered.
struct MemoCounts {
  std::uint64_t hits = 0;
  std::uint64_t remembered = 0;
  std::size_t entries = 0;
};
MemoCounts memoCounts();
// Tests: the clock the racy rule compares with is moved by this offset.
void setMemoClockOffsetForTesting(std::chrono::nanoseconds offset);

}  // namespace tarv::vhost
