#include "vhost/memo.h"

#include <time.h>

#include <mutex>
#include <unordered_map>

#include "vhost/store.h"

namespace tarv::vhost {

namespace {

std::int64_t nanosOf(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

struct Memo {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<FileStamp, std::shared_ptr<const VHostFacts>>> vhosts;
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

bool stampSettled(const FileStamp& stamp, std::int64_t recordedAt) {
  const std::int64_t limit = recordedAt - kRacyWindow.count();
  return stamp.mtimeNs < limit && stamp.ctimeNs < limit;
}

std::shared_ptr<const VHostFacts> findCurrentVHost(const std::string& path, const FileStamp& stamp) {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  auto it = m.vhosts.find(path);
  if (it == m.vhosts.end() || !(it->second.first == stamp)) return nullptr;
  ++m.counts.hits;
  return it->second.second;
}

void rememberCurrentVHost(const std::string& path, const FileStamp& stamp, std::int64_t recordedAt,
                          std::shared_ptr<const VHostFacts> facts) {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  if (!stampSettled(stamp, recordedAt)) {
    m.vhosts.erase(path);
    return;
  }
  m.vhosts.insert_or_assign(path, std::make_pair(stamp, std::move(facts)));
  ++m.counts.remembered;
}

std::shared_ptr<const SiteManifest> findManifest(const std::string& path, const FileStamp& stamp) {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  if (!m.manifest || m.manifestPath != path || !(m.manifestStamp == stamp)) return nullptr;
  ++m.counts.hits;
  return m.manifest;
}

void rememberManifest(const std::string& path, const FileStamp& stamp, std::int64_t recordedAt,
                      std::shared_ptr<const SiteManifest> manifest) {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  if (!stampSettled(stamp, recordedAt)) {
    m.manifest.reset();
    return;
  }
  m.manifestPath = path;
  m.manifestStamp = stamp;
  m.manifest = std::move(manifest);
  ++m.counts.remembered;
}

void forgetCurrentVHosts() {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  m.vhosts.clear();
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
  c.entries = m.vhosts.size() + (m.manifest ? 1 : 0);
  return c;
}

void setMemoClockOffsetForTesting(std::chrono::nanoseconds offset) {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  m.clockOffset = offset.count();
}

}  // namespace tarv::vhost
