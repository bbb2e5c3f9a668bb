/*
 * Holds one process-wide table of per-file results behind a single mutex, handing out its contents
 * as shared pointers to const data. A lookup compares or returns the stamp stored with a result,
 * the remember functions replace that result, and the forget functions drop it and move the
 * generation on. Functions that touch the table lock it themselves, and the mutex is not
 * recursive, so code already holding it may call only helpers that take no lock, such as
 * stampSettled and dropEntry.
 */
#include "vhost/memo.h"

#include <time.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "vhost/manifest.h"

namespace tarv::vhost {

namespace {

std::int64_t nanosOf(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

// One remembered vhost; an entry whose facts are gone was dropped (its
// place is kept so that the positions of the others hold).
struct VHostEntry {
  std::string path;
  FileStamp stamp;
  std::shared_ptr<const VHostFacts> facts;
};

struct Memo {
  std::mutex mu;
  // In the order they were remembered, which is the order every check walks
  // the manifest in: a walk finds each entry next to the last one, without
  // hashing its path. The index finds the others.
  std::vector<VHostEntry> vhosts;
  // Maps a path to its index in vhosts. Entries are never erased singly, because that would shift
  // the later ones and leave these indices wrong.
  std::unordered_map<std::string, std::size_t> positions;
  std::size_t live = 0;  // entries with facts
  std::string manifestPath;
  FileStamp manifestStamp;
  std::shared_ptr<const SiteManifest> manifest;
  MemoCounts counts;
  std::int64_t clockOffset = 0;
  std::uint64_t generation = 0;
};

Memo& memo() {
  static Memo* m = new Memo;  // never destroyed: no order of destruction at exit to get wrong
  return *m;
}

}  // namespace

FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::int64_t>(st.st_size);
  s.mtimeNs = nanosOf(st.st_mtim);
  s.ctimeNs = nanosOf(st.st_ctim);
  return s;
}

std::int64_t memoClockNow() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  return nanosOf(t) + m.clockOffset;
}

// The comparison is strict: with recordedAt at 10 s the limit is 8 s, so a time of 7.9 s passes
// and one of exactly 8 s does not. A timestamp ahead of the clock fails too.
bool stampSettled(const FileStamp& stamp, std::int64_t recordedAt) {
  const std::int64_t limit = recordedAt - kRacyWindow.count();
  return stamp.mtimeNs < limit && stamp.ctimeNs < limit;
}

std::optional<RememberedVHost> findRememberedVHost(const std::string& path, std::size_t& cursor) {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  std::size_t at = cursor;
  if (at >= m.vhosts.size() || m.vhosts[at].path != path) {
    auto it = m.positions.find(path);
    if (it == m.positions.end()) return std::nullopt;
    at = it->second;
  }
  // Moves on even when the entry found has lost its facts, so one dropped file does not push the
  // rest of the walk onto the index. An unknown path returns earlier and leaves the cursor alone.
  cursor = at + 1;
  const VHostEntry& e = m.vhosts[at];
  if (!e.facts) return std::nullopt;
  return RememberedVHost{e.stamp, e.facts};
}

void reserveRememberedVHosts(std::size_t n) {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  m.vhosts.reserve(n);
  m.positions.reserve(n);
}

void countMemoHit() {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  ++m.counts.hits;
}

void rememberCurrentVHost(const std::string& path, const FileStamp& stamp, std::int64_t recordedAt,
                          std::shared_ptr<const VHostFacts> facts) {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  const bool settled = stampSettled(stamp, recordedAt);
  auto it = m.positions.find(path);
  if (it == m.positions.end()) {
    // An unsettled file with no entry adds none, so no empty place is created for it.
    if (!settled) return;
    it = m.positions.emplace(path, m.vhosts.size()).first;
    m.vhosts.push_back(VHostEntry{path, {}, nullptr});
  }
  VHostEntry& e = m.vhosts[it->second];
  // Takes the old facts out of the count before they are overwritten; the new ones are added
  // below. Replacing facts with facts thus leaves live unchanged, and losing them lowers it by
  // one.
  m.live -= e.facts ? 1 : 0;
  e.stamp = stamp;
  e.facts = settled ? std::move(facts) : nullptr;
  m.live += e.facts ? 1 : 0;
  if (settled) ++m.counts.remembered;
}

std::shared_ptr<const SiteManifest> findManifest(const std::string& path, const FileStamp& stamp) {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  // The stamp is compared here, under the lock, so the hit is counted here too, without
  // countMemoHit.
  if (!m.manifest || m.manifestPath != path || !(m.manifestStamp == stamp)) return nullptr;
  ++m.counts.hits;
  return m.manifest;
}

void rememberManifest(const std::string& path, const FileStamp& stamp, std::int64_t recordedAt,
                      std::shared_ptr<const SiteManifest> manifest) {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  if (!stampSettled(stamp, recordedAt)) {
    // There is one manifest slot, so this empties it whichever path it held. The old path and
    // stamp may stay, as they are read only while manifest is set.
    m.manifest.reset();
    return;
  }
  m.manifestPath = path;
  m.manifestStamp = stamp;
  m.manifest = std::move(manifest);
  ++m.counts.remembered;
}

namespace {

// Drops one entry, keeping its place (callers hold the lock).
void dropEntry(Memo& m, VHostEntry& e) {
  // Without this check, forgetting the same file twice would lower live twice.
  if (!e.facts) return;
  e.facts.reset();
  --m.live;
}

}  // namespace

void forgetFile(const std::string& path) {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  if (auto it = m.positions.find(path); it != m.positions.end()) dropEntry(m, m.vhosts[it->second]);
  if (m.manifest && m.manifestPath == path) m.manifest.reset();
  // Moves even when nothing was remembered for the path, since a request may still hold its own
  // view of that file.
  ++m.generation;
}

void forgetFilesNamed(std::string_view name) {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  // Matches whole file names only: for "a.conf", "/x/a.conf" has a slash just before the name and
  // matches, while "/x/aa.conf" has an "a" there and does not.
  auto named = [&](const std::string& path) {
    if (!path.ends_with(name)) return false;
    return path.size() == name.size() || path[path.size() - name.size() - 1] == '/';
  };
  for (VHostEntry& e : m.vhosts)
    if (named(e.path)) dropEntry(m, e);
  if (m.manifest && named(m.manifestPath)) m.manifest.reset();
  ++m.generation;
}

void forgetCurrentVHosts() {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  // Entries and index go together, as the index holds positions in the vector.
  m.vhosts.clear();
  m.positions.clear();
  m.live = 0;
  m.manifest.reset();
  ++m.generation;
}

std::uint64_t memoGeneration() {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  return m.generation;
}

MemoCounts memoCounts() {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  MemoCounts c = m.counts;
  c.entries = m.live + (m.manifest ? 1 : 0);
  return c;
}

void setMemoClockOffsetForTesting(std::chrono::nanoseconds offset) {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  m.clockOffset = offset.count();
}

}  // namespace tarv::vhost
