// Any bytes as the end of an access log: the tail read and its cut line, the
// split into the last lines, and the line analysis. Every line's groups
// equal the submatches RE2 itself gives for the line expression, and the
// summary stays consistent with the lines it was made from.
//
// Input: byte 0 chooses the line limit (1..5101), byte 1 the tail window
// (1..16321 bytes), the rest is the file.
#include <re2/re2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "features/accesslog.h"
#include "pluginapi/frame.h"

using namespace tarv::features;

namespace {
void checkAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at %s:%d\n", __FILE__, line);
  std::abort();
}
#define check(ok) checkAt((ok), __LINE__)

const RE2& reference() {
  static const RE2 kRe = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return RE2(re2::StringPiece(kCombinedLineExpr.data(), kCombinedLineExpr.size()), o);
  }();
  return kRe;
}

std::string_view view(re2::StringPiece p) { return {p.data(), p.size()}; }

// The tail as the rule gives it, computed the plain way.
std::string expectedTail(std::string_view file, std::size_t n) {
  if (file.size() <= n) return std::string(file);
  std::string_view window = file.substr(file.size() - n);
  if (file[file.size() - n - 1] == '\n') return std::string(window);
  const std::size_t lf = window.find('\n');
  return std::string(lf == std::string_view::npos ? window : window.substr(lf + 1));
}

int memfd() {
  static const int fd = ::memfd_create("tarv-fuzz-traffic", MFD_CLOEXEC);
  return fd;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = 1 + static_cast<std::size_t>(data[0]) * 20;
  const std::size_t window = 1 + static_cast<std::size_t>(data[1]) * 64;
  const std::string_view file(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The tail read, through a real (in-memory) regular file.
  const int fd = memfd();
  check(fd >= 0);
  check(::ftruncate(fd, 0) == 0);
  check(::pwrite(fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()));
  auto tail = readLogTail("/proc/self/fd/" + std::to_string(fd), window);
  check(tail.has_value());
  check(*tail == expectedTail(file, window));

  // The split: at most `limit` pieces, none holding a LF, that end the data.
  const auto lines = lastLogLines(*tail, limit);
  check(lines.size() <= limit);
  std::string_view rest = *tail;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    check(lines[i].find('\n') == std::string_view::npos);
    if (i) joined.push_back('\n');
    joined.append(lines[i]);
  }
  check(rest.ends_with(joined));
  check(lines.size() == limit || joined.size() == rest.size());

  // Each line: the same groups as RE2's own submatches.
  std::int64_t matched = 0;
  for (const auto line : lines) {
    re2::StringPiece g[7];
    const bool want =
        reference().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_START, g, 7);
    const auto got = matchCombinedLine(line);
    check(got.has_value() == want);
    if (!got) continue;
    ++matched;
    check(got->ip == view(g[1]) && got->time == view(g[2]) && got->method == view(g[3]) && got->target == view(g[4]) &&
          got->status == view(g[5]) && got->bodySize == view(g[6]));
  }

  // The summary agrees with the lines and its lists keep their order.
  const TrafficSummary s = analyseTrafficLines(lines);
  check(s.parsed == matched);
  check(s.parsed + s.skipped == static_cast<std::int64_t>(lines.size()));
  check(s.bytesSent >= 0);
  check((s.parsed > 0) == !s.windowStart.empty());
  std::int64_t classes = 0;
  for (std::size_t i = 0; i < s.status.size(); ++i) {
    classes += s.status[i].count;
    check(s.status[i].key.size() == 3 && s.status[i].key.ends_with("xx"));
    if (i) check(s.status[i - 1].key < s.status[i].key);
  }
  check(classes == s.parsed);
  for (const auto* list : {&s.topPaths, &s.topIps}) {
    check(list->size() <= kTrafficTopEntries);
    for (std::size_t i = 1; i < list->size(); ++i) {
      const auto &a = (*list)[i - 1], &b = (*list)[i];
      check(a.count > b.count || (a.count == b.count && a.key < b.key));
    }
  }
  check(s.topIps.size() == std::min<std::size_t>(kTrafficTopEntries, static_cast<std::size_t>(s.uniqueIps)));

  // Whatever the bytes, the answer's lists serialise to valid JSON.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& e : s.topPaths) j.push_back({{"path", e.key}, {"count", e.count}});
  for (const auto& e : s.topIps) j.push_back({{"ip", e.key}, {"count", e.count}});
  j.push_back({{"window_start", s.windowStart}, {"window_end", s.windowEnd}});
  const std::string text = tarv::pluginapi::dumpJSON(j);
  check(nlohmann::json::accept(text));
  return 0;
}
