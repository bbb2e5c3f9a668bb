// An nginx access log in the combined format, read and counted: the tail of
// the file (never blocking on a file that is not regular), its last lines,
// each line's fields, and what the lines add up to. site.traffic
// (traffic.h) picks the file and answers with the summary; nothing here
// knows a site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pluginapi/error.h"

namespace tarv::features {

using pluginapi::Result;

inline constexpr std::size_t kTrafficTailBytes = 4194304;  // the last 4 MiB of a log
inline constexpr std::size_t kTrafficTopEntries = 10;

// The expression a log line must match (RE2 syntax, anchored at the start
// only, so referrer and user agent may follow). Groups: 1 client address,
// 2 time, 3 method, 4 request target, 5 status, 6 body size or "-".
extern const std::string_view kCombinedLineExpr;

// The last byteCount bytes of a regular file. When that skipped part of the
// file and the window does not begin a line, the cut first line is dropped
// (up to and including the first LF); a window without any LF is kept whole.
// Anything but a regular file (a FIFO, a device, a directory, also reached
// through a link) is refused without being read, so the call never blocks on
// the file's kind; at most byteCount + 1 bytes are read whatever the size.
Result<std::string> readLogTail(const std::string& path, std::size_t byteCount);

// The pieces to analyse: the data without its trailing LFs, split at LF, the
// last `limit` pieces, in file order. Empty data has no pieces.
std::vector<std::string_view> lastLogLines(std::string_view data, std::size_t limit);

// The groups of one line that matches kCombinedLineExpr (views into the line).
struct CombinedLine {
  std::string_view ip;
  std::string_view time;
  std::string_view method;
  std::string_view target;
  std::string_view status;
  std::string_view bodySize;
  bool operator==(const CombinedLine&) const = default;
};
std::optional<CombinedLine> matchCombinedLine(std::string_view line);

struct TrafficCount {
  std::string key;
  std::int64_t count = 0;
  bool operator==(const TrafficCount&) const = default;
};

// What the analysed lines add up to.
struct TrafficSummary {
  std::int64_t parsed = 0;
  std::int64_t skipped = 0;
  std::int64_t bytesSent = 0;  // saturates at the largest 64-bit value
  std::int64_t uniqueIps = 0;
  std::string windowStart;             // the time of the first matching line, as written
  std::string windowEnd;               // the time of the last matching line
  std::vector<TrafficCount> status;    // "2xx"…, by class name
  std::vector<TrafficCount> topPaths;  // by count (greatest first), then bytes; at most 10
  std::vector<TrafficCount> topIps;
};
TrafficSummary analyseTrafficLines(const std::vector<std::string_view>& lines);

}  // namespace tarv::features
