#include "features/accesslog.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>

#include "base/fd.h"

namespace tarv::features {

using pluginapi::Fault;

const std::string_view kCombinedLineExpr = R"re(^(\S+) \S+ \S+ \[([^\]]+)\] "(\S+) ([^"]*?) [^"]*" (\d{3}) (\d+|-))re";

namespace {

// Log lines are bytes, not text: Latin-1 makes every byte one character, so
// \S and the negated classes take any byte that is not their delimiter
// (invalid UTF-8 and NUL included) and \s, \d stay ASCII as in UTF-8 mode.
const RE2& combinedLineRE() {
  static const RE2 kRe = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return RE2(re2::StringPiece(kCombinedLineExpr.data(), kCombinedLineExpr.size()), o);
  }();
  return kRe;
}

// The groups of a text that matches the expression as a whole (the match RE2
// found, from the line's start). The expression fixes every boundary: the
// first three fields end at the first three blanks; the time runs from the
// "[" after the third blank to the first "]"; the method runs from the "\""
// two bytes later to the next blank; the request target is lazy and cannot
// hold a "\"", so it ends at the first blank after the method (a later blank
// would leave the rest of the match unchanged); the body size follows the
// last blank and the status is the three bytes before it.
CombinedLine splitMatch(std::string_view m) {
  CombinedLine c;
  const std::size_t s1 = m.find(' ');
  const std::size_t s2 = m.find(' ', s1 + 1);
  const std::size_t s3 = m.find(' ', s2 + 1);
  const std::size_t timeAt = s3 + 2;
  const std::size_t timeEnd = m.find(']', timeAt);
  const std::size_t methodAt = timeEnd + 3;
  const std::size_t methodEnd = m.find(' ', methodAt);
  const std::size_t targetEnd = m.find(' ', methodEnd + 1);
  const std::size_t bodyAt = m.rfind(' ') + 1;
  c.ip = m.substr(0, s1);
  c.time = m.substr(timeAt, timeEnd - timeAt);
  c.method = m.substr(methodAt, methodEnd - methodAt);
  c.target = m.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  c.status = m.substr(bodyAt - 4, 3);
  c.bodySize = m.substr(bodyAt);
  return c;
}

Fault notRegular(const std::string& path, mode_t mode) {
  std::string_view kind = "非普通文件";
  if (S_ISDIR(mode))
    kind = "目录";
  else if (S_ISFIFO(mode))
    kind = "命名管道";
  else if (S_ISCHR(mode))
    kind = "字符设备";
  else if (S_ISBLK(mode))
    kind = "块设备";
  else if (S_ISSOCK(mode))
    kind = "套接字";
  return Fault::make(path + ": 不是普通文件（" + std::string(kind) + "），不读取");
}

// Counts keys that are views into the log: an open-addressing table sized
// once for the number of lines, so counting allocates nothing per key.
class KeyCounter {
 public:
  explicit KeyCounter(std::size_t expected) : slots_(std::bit_ceil(std::max<std::size_t>(16, expected * 2))) {}

  void add(std::string_view key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(key)&mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.count == 0) {
        s = {key, 1};
        ++distinct_;
        return;
      }
      if (s.key == key) {
        ++s.count;
        return;
      }
    }
  }
  std::int64_t distinct() const { return distinct_; }

  // Greatest count first, equal counts in ascending byte order; the top entries.
  std::vector<TrafficCount> top() const {
    std::vector<Slot> used;
    used.reserve(static_cast<std::size_t>(distinct_));
    for (const Slot& s : slots_)
      if (s.count > 0) used.push_back(s);
    const std::size_t n = std::min(used.size(), kTrafficTopEntries);
    std::partial_sort(
        used.begin(), used.begin() + static_cast<std::ptrdiff_t>(n), used.end(),
        [](const Slot& a, const Slot& b) { return a.count != b.count ? a.count > b.count : a.key < b.key; });
    std::vector<TrafficCount> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back({std::string(used[i].key), used[i].count});
    return out;
  }

 private:
  struct Slot {
    std::string_view key;
    std::int64_t count = 0;
  };
  std::vector<Slot> slots_;
  std::int64_t distinct_ = 0;
};

}  // namespace

Result<std::string> readLogTail(const std::string& path, std::size_t byteCount) {
  if (path.find('\0') != std::string::npos) return pluginapi::fail(Fault::os(EINVAL, "访问日志路径含 NUL 字节"));
  // The kind is checked before the open, so a FIFO or a device is never
  // opened at all, and again on the open descriptor, which is what is read.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pluginapi::fail(Fault::os(errno, path));
  if (!S_ISREG(st.st_mode)) return pluginapi::fail(notRegular(path, st.st_mode));
  const base::UniqueFd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.valid()) return pluginapi::fail(Fault::os(errno, path));
  if (::fstat(f.get(), &st) != 0) return pluginapi::fail(Fault::os(errno, path));
  if (!S_ISREG(st.st_mode)) return pluginapi::fail(notRegular(path, st.st_mode));

  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool cut = size > byteCount;
  // One byte before the window says whether the window begins a line.
  const std::uint64_t from = cut ? size - byteCount - 1 : 0;
  std::optional<Fault> err;
  std::string buf;
  buf.resize_and_overwrite(static_cast<std::size_t>(size - from), [&](char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(f.get(), p + got, n - got, static_cast<off_t>(from + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        err = Fault::os(errno, path);
        break;
      }
      if (r == 0) break;  // the file shrank meanwhile
      got += static_cast<std::size_t>(r);
    }
    return got;
  });
  if (err) return pluginapi::fail(*err);
  if (!cut || buf.empty()) return buf;
  if (buf.front() == '\n') {
    buf.erase(0, 1);
    return buf;
  }
  const std::size_t lf = buf.find('\n');
  buf.erase(0, lf == std::string::npos ? 1 : lf + 1);
  return buf;
}

std::vector<std::string_view> lastLogLines(std::string_view data, std::size_t limit) {
  while (!data.empty() && data.back() == '\n') data.remove_suffix(1);
  std::vector<std::string_view> out;
  if (data.empty() || limit == 0) return out;
  // Walk back over `limit` pieces only; a 4 MiB tail may hold far more lines.
  std::size_t end = data.size();
  while (out.size() < limit) {
    const void* lf = end == 0 ? nullptr : ::memrchr(data.data(), '\n', end);
    const std::size_t start = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data.data()) + 1 : 0;
    out.push_back(data.substr(start, end - start));
    if (start == 0) break;
    end = start - 1;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<CombinedLine> matchCombinedLine(std::string_view line) {
  // RE2 finds whether and where the line matches (its DFA, without the
  // slower submatch engines); the groups follow from the match's bounds.
  re2::StringPiece whole;
  if (!combinedLineRE().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_START, &whole, 1))
    return std::nullopt;
  return splitMatch(std::string_view(whole.data(), whole.size()));
}

TrafficSummary analyseTrafficLines(const std::vector<std::string_view>& lines) {
  TrafficSummary s;
  KeyCounter ips(lines.size()), paths(lines.size());
  std::array<std::int64_t, 10> classes{};
  std::string_view first, last;
  for (const auto line : lines) {
    const auto m = matchCombinedLine(line);
    if (!m) {
      ++s.skipped;
      continue;
    }
    ++s.parsed;
    ips.add(m->ip);
    const std::string_view path = m->target.substr(0, m->target.find('?'));
    if (!path.empty()) paths.add(path);
    ++classes[static_cast<std::size_t>(m->status.front() - '0')];
    std::int64_t size = 0;
    const auto* end = m->bodySize.data() + m->bodySize.size();
    if (m->bodySize != "-" && std::from_chars(m->bodySize.data(), end, size).ec == std::errc{}) {
      s.bytesSent = size > std::numeric_limits<std::int64_t>::max() - s.bytesSent
                        ? std::numeric_limits<std::int64_t>::max()
                        : s.bytesSent + size;
    }
    if (s.parsed == 1) first = m->time;
    last = m->time;
  }
  s.windowStart = std::string(first);
  s.windowEnd = std::string(last);
  for (std::size_t d = 0; d < classes.size(); ++d)
    if (classes[d] > 0) s.status.push_back({std::string(1, static_cast<char>('0' + d)) + "xx", classes[d]});
  s.uniqueIps = ips.distinct();
  s.topPaths = paths.top();
  s.topIps = ips.top();
  return s;
}

}  // namespace tarv::features
