// site.traffic: a summary of a site's recent requests read from an nginx
// access log in the combined format (requests, bytes, clients, the time
// window, status classes, the busiest paths and clients). The verb only reads
// files: it writes nothing, takes no lock and runs no command. Whatever the
// log is, or is not, the answer is a success with `available` and a reason;
// only bad parameters and an unknown site are errors. The log's reading and
// counting are accesslog.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/accesslog.h"
#include "pluginapi/error.h"
#include "site/service.h"

namespace tarv::features {

using pluginapi::Error;
using pluginapi::Result;

inline constexpr std::int64_t kTrafficDefaultLines = 500;
inline constexpr std::int64_t kTrafficMaxLines = 5000;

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

struct TrafficParams {
  std::string domain;  // trimmed and checked
  std::string logPath;
  std::int64_t lines = 0;
};

// site.traffic's answer: which log was read and what its tail counts.
std::expected<nlohmann::ordered_json, Error> traffic(site::SiteService& svc, const TrafficParams& params);
// {domain, log_path, lines} decoded, and the domain trimmed and checked;
// log_path and lines as given (traffic checks them).
std::expected<TrafficParams, Error> decodeTrafficParams(std::string_view params);
// The verb: decode {domain, log_path, lines}; the result JSON.
std::expected<std::string, Error> trafficHandler(site::SiteService& svc, std::string_view params);

}  // namespace tarv::features
