#include "features/traffic.h"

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
#include "base/files.h"
#include "base/params.h"
#include "base/strings.h"
#include "pluginapi/frame.h"

namespace tarv::features {

using nlohmann::ordered_json;
using pluginapi::Fault;

const std::string_view kCombinedLineExpr = R"re(^(\S+) \S+ \S+ \[([^\]]+)\] "(\S+) ([^"]*?) [^"]*" (\d{3}) (\d+|-))re";

namespace {

constexpr std::string_view kPathRefused = "log_path 只允许 /var/log 或插件数据目录内的日志文件";
constexpr std::string_view kNoLogHint =
    "没有读到站点访问日志：优先在 vhost 里加 access_log /var/log/nginx/<domain>.access.log; "
    "若日志已存在但插件读不到（日志常为 root:adm 0640），请给插件用户读权限或把日志放到插件数据目录，再用 log_path "
    "指定。";
constexpr std::string_view kSkippedHint = "部分行不是 nginx combined 格式，已跳过（skipped 字段如实计数）。";
constexpr std::string_view kNoEntriesHint =
    "日志文件存在，但没有可解析的 nginx combined 格式行；确认 access_log 使用默认 log_format。";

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

ordered_json countsJSON(const std::vector<TrafficCount>& counts, const char* key) {
  ordered_json arr = ordered_json::array();
  for (const auto& c : counts) {
    ordered_json e = ordered_json::object();
    e[key] = c.key;
    e["count"] = c.count;
    arr.push_back(std::move(e));
  }
  return arr;
}

}  // namespace

std::int64_t effectiveTrafficLines(std::int64_t requested) {
  if (requested < 1) return kTrafficDefaultLines;
  return std::min(requested, kTrafficMaxLines);
}

bool trafficPathAllowed(std::string_view path, std::string_view dataDir) {
  const std::string clean = base::cleanPath(path);
  if (clean.empty() || clean.front() != '/' || clean.find("..") != std::string::npos) return false;
  if (clean.starts_with("/var/log/")) return true;
  const std::string_view dir = base::trimSpace(dataDir);
  return !dir.empty() && clean.starts_with(base::cleanPath(dir) + "/");
}

bool trafficLogReachable(std::string_view path, std::string_view dataDir) {
  const std::string clean = base::cleanPath(path);
  const std::string real = base::resolvedPath(clean);
  if (real == clean) return true;
  const std::string_view dir = base::trimSpace(dataDir);
  for (const std::string& allowed :
       {base::resolvedPath("/var/log"), dir.empty() ? std::string() : base::resolvedPath(base::cleanPath(dir))}) {
    if (!allowed.empty() && real != allowed && base::pathWithin(real, allowed)) return true;
  }
  return false;
}

std::string accessLogFromVHost(std::string_view vhostText) {
  for (auto line : base::split(vhostText, '\n')) {
    const auto f = base::fields(line);
    if (f.size() < 2 || f[0] != "access_log") continue;
    std::string_view v = f[1];
    const auto trimmed = [](char ch) { return ch == '"' || ch == '\'' || ch == ';'; };
    while (!v.empty() && trimmed(v.front())) v.remove_prefix(1);
    while (!v.empty() && trimmed(v.back())) v.remove_suffix(1);
    if (v.empty() || v == "off") continue;
    return std::string(v);
  }
  return "";
}

std::vector<std::string> trafficLogCandidates(std::string_view domain, std::string_view requested,
                                              std::string_view vhostLog) {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  add(std::string(requested));
  add(std::string(vhostLog));
  add("/var/log/nginx/" + std::string(domain) + ".access.log");
  add("/var/log/nginx/access.log");
  return out;
}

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

std::expected<ordered_json, Error> traffic(site::SiteService& svc, const TrafficParams& params) {
  const std::string domain(base::trimSpace(params.domain));
  if (auto e = site::validateDomain(domain)) return std::unexpected(*e);
  const std::int64_t lines = effectiveTrafficLines(params.lines);
  const std::string_view requested = base::trimSpace(params.logPath);
  if (!requested.empty() && !trafficPathAllowed(requested, svc.store.stateDirEnv))
    return std::unexpected(Error::make("E_INVALID", std::string(kPathRefused)));
  auto site = svc.readSiteState(domain);
  if (!site) return std::unexpected(site.error());

  // The clean form of the requested path is the one checked and the one
  // opened: "<allowed>/link/../x" names <allowed>/x, not a file beside the
  // link's target.
  const std::string requestedClean = requested.empty() ? std::string() : base::cleanPath(requested);
  const std::string vhostLog = site->enabled ? accessLogFromVHost(site->content) : std::string();
  const std::vector<std::string> tried = trafficLogCandidates(domain, requestedClean, vhostLog);

  std::string reason, logPath, data;
  bool read = false;
  for (const auto& c : tried) {
    if (!trafficLogReachable(c, svc.store.stateDirEnv)) {
      if (reason.empty()) reason = "no_log_file";
      continue;
    }
    auto tail = readLogTail(c, kTrafficTailBytes);
    if (tail) {
      logPath = c;
      data = std::move(*tail);
      read = true;
      break;
    }
    if (tail.error().permissionDenied()) {
      reason = "permission_denied";
      logPath = c;
    } else if (reason.empty()) {
      reason = "no_log_file";
    }
  }

  TrafficSummary s;
  std::string hint;
  if (!read) {
    hint = kNoLogHint;
  } else {
    s = analyseTrafficLines(lastLogLines(data, static_cast<std::size_t>(lines)));
    reason = s.parsed > 0 ? "" : "no_entries";
    hint = s.parsed == 0 ? kNoEntriesHint : s.skipped > 0 ? kSkippedHint : "";
  }

  ordered_json j = ordered_json::object();
  svc.runner.status().appendTo(j);
  j["domain"] = domain;
  j["available"] = s.parsed > 0;
  if (!reason.empty()) j["reason"] = reason;
  if (!logPath.empty()) j["log_path"] = logPath;
  if (!tried.empty()) j["tried"] = tried;
  j["lines"] = lines;
  j["parsed"] = s.parsed;
  j["skipped"] = s.skipped;
  j["total_requests"] = s.parsed;
  j["bytes_sent"] = s.bytesSent;
  j["unique_ips"] = s.uniqueIps;
  if (!s.windowStart.empty()) j["window_start"] = s.windowStart;
  if (!s.windowEnd.empty()) j["window_end"] = s.windowEnd;
  j["status"] = countsJSON(s.status, "class");
  j["top_paths"] = countsJSON(s.topPaths, "path");
  j["top_ips"] = countsJSON(s.topIps, "ip");
  if (!hint.empty()) j["hint"] = hint;
  return j;
}

std::expected<TrafficParams, Error> decodeTrafficParams(std::string_view params) {
  auto d = base::ParamsDecoder::open(params);
  if (!d) return std::unexpected(d.error());
  TrafficParams p;
  d->str("domain", p.domain).str("log_path", p.logPath).integer("lines", p.lines);
  if (auto e = d->error()) return std::unexpected(*e);
  return p;
}

std::expected<std::string, Error> trafficHandler(site::SiteService& svc, std::string_view params) {
  auto p = decodeTrafficParams(params);
  if (!p) return std::unexpected(p.error());
  auto r = traffic(svc, *p);
  if (!r) return std::unexpected(r.error());
  return pluginapi::dumpJSON(*r);
}

}  // namespace tarv::features
