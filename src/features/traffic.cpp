/*
 * Builds a traffic report from the first readable access log among a few candidates. A requested
 * path is checked as text before the site is read, and each candidate is checked again with its
 * links resolved just before it is opened. A log that can't be read does not stop the search but
 * leaves a reason, which the answer carries when no later log is read. The access log helpers read
 * and count the lines; the code here limits how many are counted and turns the summary into JSON.
 */
#include "features/traffic.h"

#include <algorithm>

#include "base/files.h"
#include "base/params.h"
#include "base/strings.h"

namespace tarv::features {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kPathRefused = "log_path 只允许 /var/log 或插件数据目录内的日志文件";
constexpr std::string_view kNoLogHint =
    "没有读到站点访问日志：优先在 vhost 里加 access_log /var/log/nginx/<domain>.access.log; "
    "若日志已存在但插件读不到（日志常为 root:adm 0640），请给插件用户读权限或把日志放到插件数据目录，再用 log_path "
    "指定。";
constexpr std::string_view kSkippedHint = "部分行不是 nginx combined 格式，已跳过（skipped 字段如实计数）。";
constexpr std::string_view kNoEntriesHint =
    "日志文件存在，但没有可解析的 nginx combined 格式行；确认 access_log 使用默认 log_format。";

// The counts keep the order they arrive in; `key` only names the label field, such as "path" or
// "ip".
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
  // The search for ".." works on the text, not on path components, so a file named a..log is
  // refused too.
  if (clean.empty() || clean.front() != '/' || clean.find("..") != std::string::npos) return false;
  if (clean.starts_with("/var/log/")) return true;
  const std::string_view dir = base::trimSpace(dataDir);
  // The added slash keeps siblings out: with /data/tarv as the directory, /data/tarv-old/x.log
  // does not match. An unset directory allows nothing.
  return !dir.empty() && clean.starts_with(base::cleanPath(dir) + "/");
}

bool trafficLogReachable(std::string_view path, std::string_view dataDir) {
  const std::string clean = base::cleanPath(path);
  const std::string real = base::resolvedPath(clean);
  // An unchanged path has no link in it and passes without a directory check; limiting requested
  // paths to the allowed directories is trafficPathAllowed's part.
  if (real == clean) return true;
  const std::string_view dir = base::trimSpace(dataDir);
  for (const std::string& allowed :
       {base::resolvedPath("/var/log"), dir.empty() ? std::string() : base::resolvedPath(base::cleanPath(dir))}) {
    // The allowed directories are resolved as well, since they may be links themselves. If
    // /var/log led to /data/log, /var/log/nginx/a.log would resolve below /data/log and still
    // pass. The directory itself is not accepted.
    if (!allowed.empty() && real != allowed && base::pathWithin(real, allowed)) return true;
  }
  return false;
}

std::string accessLogFromVHost(std::string_view vhostText) {
  for (auto line : base::split(vhostText, '\n')) {
    const auto f = base::fields(line);
    // A commented-out line does not match, because its first field is "#" or starts with it. A log
    // format after the path is a further field and is ignored.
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
    // A repeat keeps its first place: a vhost that logs to /var/log/nginx/access.log has it tried
    // before the per-domain file, and not again at the end.
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  add(std::string(requested));
  add(std::string(vhostLog));
  add("/var/log/nginx/" + std::string(domain) + ".access.log");
  add("/var/log/nginx/access.log");
  return out;
}

std::expected<ordered_json, Error> traffic(site::SiteService& svc, const TrafficParams& params) {
  const std::string& domain = params.domain;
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
  // The vhost text of a disabled site is not consulted, which leaves the requested path and the
  // two conventional ones.
  const std::string vhostLog = site->enabled ? accessLogFromVHost(site->content) : std::string();
  const std::vector<std::string> tried = trafficLogCandidates(domain, requestedClean, vhostLog);

  std::string reason, logPath, data;
  bool read = false;
  for (const auto& c : tried) {
    if (!trafficLogReachable(c, svc.store.stateDirEnv)) {
      // An unreachable candidate is reported like an absent one, and it never replaces a reason
      // already set.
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
      // A denial outranks absence, whichever comes first. If the site's own log is denied and the
      // shared one is missing, the answer says permission_denied and names the site's log.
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
    // Clears what earlier candidates left: a missing first log no longer matters once the second
    // has been read.
    reason = s.parsed > 0 ? "" : "no_entries";
    hint = s.parsed == 0 ? kNoEntriesHint : s.skipped > 0 ? kSkippedHint : "";
  }

  ordered_json j = ordered_json::object();
  svc.runner.status().appendTo(j);
  j["domain"] = domain;
  // A log that was read but held no parsable line still gives false here, with the reason
  // no_entries.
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
  TrafficParams p;
  auto domain = site::decodeDomainParams(
      params, [&](base::ParamsDecoder& d) { d.str("log_path", p.logPath).integer("lines", p.lines); },
      site::DomainText::kTrimmed);
  if (!domain) return std::unexpected(domain.error());
  p.domain = std::move(*domain);
  return p;
}

std::expected<std::string, Error> trafficHandler(site::SiteService& svc, std::string_view params) {
  auto p = decodeTrafficParams(params);
  if (!p) return std::unexpected(p.error());
  return site::answerText(traffic(svc, *p));
}

}  // namespace tarv::features
