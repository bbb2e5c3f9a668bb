/*
 * Picks the time limit of a local nginx command from the record earlier runs left, and writes that
 * record. limit() loads the file through readLearnt, multiplies a usable duration by kLimitFactor
 * and words the reason for the message; succeeded() and timedOut() replace the file through
 * keep(). limitAmong() asks several records and takes the longest limit. Nothing is cached in
 * memory, so what one run learnt reaches the next through the file alone.
 */
#include "nginx/timelimit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/tempfiles.h"

namespace tarv::nginx {

using std::chrono::milliseconds;

namespace {

std::string shown(milliseconds d) { return base::formatDuration(d); }

// Bounds learnt values only: a floor above the ceiling still stands, because limit() takes the
// larger of the two.
milliseconds capped(milliseconds d) { return std::min(d, kLimitCeiling); }

// What the file says: a successful run's duration, or the limit a run hit,
// or why it says nothing usable (empty when there is simply no record).
struct Learnt {
  std::optional<milliseconds> lastOk;
  std::optional<milliseconds> timedOut;
  std::string unusable;
};

// A whole number of milliseconds in [low, ceiling], else none.
std::optional<milliseconds> durationIn(const nlohmann::json& j, const char* key, std::int64_t low) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned number beyond the signed range turns negative here, so the lower bound rejects it.
  const auto v = it->get<std::int64_t>();
  if (v < low || v > kLimitCeiling.count()) return std::nullopt;
  return milliseconds(v);
}

Learnt readLearnt(const CommandTimes& t) {
  Learnt l;
  auto text = base::readFile(t.file);
  if (!text) {
    if (!text.error().notExist()) l.unusable = text.error().text;
    return l;
  }
  // Parsing without exceptions: broken text yields a discarded value, which is no object and is
  // reported as such.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) {
    l.unusable = t.file + " 不是 JSON 对象";
    return l;
  }
  // Measured on another command or directory: it tells nothing about this one.
  auto is = [&](const char* key, const std::string& want) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  if (!is("command", t.command) || !is("conf_dir", t.confDir)) return l;
  // keep() writes one of the two keys, and a bad "last_ok_ms" does not fall through to the other.
  // A success may have taken 0 ms, but a limit that was hit must be at least 1.
  if (j.contains("last_ok_ms")) {
    l.lastOk = durationIn(j, "last_ok_ms", 0);
  } else if (j.contains("timed_out_ms")) {
    l.timedOut = durationIn(j, "timed_out_ms", 1);
  }
  if (!l.lastOk && !l.timedOut) l.unusable = t.file + " 中的用时不可信";
  return l;
}

void keep(const CommandTimes& t, const char* key, milliseconds d) {
  if (t.file.empty()) return;
  // Built from nothing rather than merged, so a success erases an earlier time-out and the other
  // way round.
  nlohmann::ordered_json j;
  j["command"] = t.command;
  j["conf_dir"] = t.confDir;
  j[key] = d.count();
  // A write of this file killed outside a change left its temporary file:
  // it goes before the next write.
  (void)base::sweepStaleTempFiles(base::dirName(t.file));
  (void)base::atomicWrite(t.file, j.dump() + "\n");
}

}  // namespace

TimeLimit CommandTimes::limit(milliseconds floor) const {
  TimeLimit out;
  if (file.empty()) {
    out.limit = out.next = floor;
    out.basis = fmt::format("时限固定为 {}（未设置 TARV_STATE_DIR，记不住 nginx 的用时）", shown(floor));
    return out;
  }
  const Learnt l = readLearnt(*this);
  // Three times what was seen, within the floor and the ceiling.
  auto from = [&](milliseconds seen, bool succeeded) {
    const std::string_view what = succeeded ? "上次成功用时" : "上次超时所用时限";
    // With a floor of 20 s, a seen 4 s gives 12 s and the floor wins; 15 s gives 45 s; 250 s gives
    // 750 s, cut to 600 s.
    out.limit = std::max(floor, capped(kLimitFactor * seen));
    if (kLimitFactor * seen > kLimitCeiling) {
      out.basis = fmt::format("时限 {}：{} {} 的 {} 倍超过上限 {}", shown(out.limit), what, shown(seen), kLimitFactor,
                              shown(kLimitCeiling));
    } else if (succeeded) {
      out.basis = fmt::format("时限 {} 取默认 {} 与{} {} 的 {} 倍中的较大者", shown(out.limit), shown(floor), what,
                              shown(seen), kLimitFactor);
    } else {
      out.basis = fmt::format("时限 {} 为{} {} 的 {} 倍", shown(out.limit), what, shown(seen), kLimitFactor);
    }
  };
  if (l.lastOk) {
    from(*l.lastOk, true);
  } else if (l.timedOut) {
    from(*l.timedOut, false);
  } else {
    out.limit = floor;
    out.basis = l.unusable.empty() ? fmt::format("时限为默认的 {}（尚无成功记录）", shown(floor))
                                   : fmt::format("时限为默认的 {}（{}）", shown(floor), l.unusable);
  }
  // Matches what limit() will compute once timedOut() has stored this limit: 45 s leads to 135 s,
  // while 600 s stays at 600 s.
  out.next = std::max(out.limit, capped(kLimitFactor * out.limit));
  return out;
}

void CommandTimes::succeeded(milliseconds took) const { keep(*this, "last_ok_ms", std::max(took, milliseconds(0))); }

// Capped so that durationIn accepts the value when it is read back.
void CommandTimes::timedOut(milliseconds limit) const { keep(*this, "timed_out_ms", capped(limit)); }

// self must be a valid index. On a tie the command's own record stays, and with it a basis that
// names no other command.
TimeLimit limitAmong(const std::vector<CommandTimes>& records, std::size_t self, milliseconds floor) {
  TimeLimit best = records[self].limit(floor);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i == self) continue;
    TimeLimit other = records[i].limit(floor);
    if (other.limit <= best.limit) continue;
    other.basis += fmt::format("（{} 的记录：它与本命令解析同一份配置）", records[i].command);
    best = std::move(other);
  }
  return best;
}

CommandTimes commandTimes(const std::string& stateDir, std::string_view actionID, std::string command,
                          std::string confDir) {
  CommandTimes t;
  if (!stateDir.empty()) t.file = base::joinPath(stateDir, fmt::format("{}-time.json", actionID));
  t.command = std::move(command);
  t.confDir = std::move(confDir);
  return t;
}

}  // namespace tarv::nginx
