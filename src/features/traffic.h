// site.traffic: a summary of a site's recent requests read from an nginx
// access log in the combined format (requests, bytes, clients, the time
// window, status classes, the busiest paths and clients). The verb only reads
// files: it writes nothing, takes no lock and runs no command. Whatever the
// log is, or is not, the answer is a success with `available` and a reason;
// only bad parameters and an unknown site are errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pluginapi/error.h"
#include "site/service.h"

namespace tarv::features {

using pluginapi::Error;
using pluginapi::Result;

inline constexpr std::int64_t kTrafficDefaultLines = 500;
inline constexpr std::int64_t kTrafficMaxLines = 5000;
inline constexpr std::size_t kTrafficTailBytes = 4194304;  // the last 4 MiB of a log
inline constexpr std::size_t kTrafficTopEntries = 10;

// The expression a log line must match (RE2 syntax, anchored at the start
// only, so referrer and user agent may follow). Groups: 1 client address,
// 2 time, 3 method, 4 request target, 5 status, 6 body size or "-".
extern const std::string_view kCombinedLineExpr;

// The line limit: 500 below 1, 5000 above 5000.
std::int64_t effectiveTrafficLines(std::int64_t requested);

// Whether a requested log path may be read. Its lexical clean form must begin
// with "/", hold no "..", and begin with "/var/log/" or with the cleaned data
// directory followed by "/" (dataDir: the plugin's state directory, "" when
// it is not set). The file opened afterwards is that clean form.
bool trafficPathAllowed(std::string_view path, std::string_view dataDir);
// Whether a candidate log may be opened at all: no symbolic link in any of
// its components, or its path with every link resolved still inside
// /var/log or the data directory (each resolved the same way). A link placed
// there never leads the report to a file elsewhere.
bool trafficLogReachable(std::string_view path, std::string_view dataDir);

// The access log a vhost names: the value of the first line whose first two
// blank-separated fields are "access_log" and a value other than "off"
// (quotes and ";" removed from both ends), or "".
std::string accessLogFromVHost(std::string_view vhostText);

// The files to try, without repeats and in this order: the requested path (a
// clean form that passed trafficPathAllowed, or ""), the vhost's own log (or
// ""), "/var/log/nginx/<domain>.access.log", "/var/log/nginx/access.log".
std::vector<std::string> trafficLogCandidates(std::string_view domain, std::string_view requested,
                                              std::string_view vhostLog);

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

struct TrafficParams {
  std::string domain;
  std::string logPath;
  std::int64_t lines = 0;
};

// site.traffic: the siteTrafficResult.
std::expected<nlohmann::ordered_json, Error> traffic(site::SiteService& svc, const TrafficParams& params);
// {domain, log_path, lines} decoded, as given (traffic checks them).
std::expected<TrafficParams, Error> decodeTrafficParams(std::string_view params);
// The verb: decode {domain, log_path, lines}; the result JSON.
std::expected<std::string, Error> trafficHandler(site::SiteService& svc, std::string_view params);

}  // namespace tarv::features
