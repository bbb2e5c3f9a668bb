#include "vhost/upgraderesult.h"

#include "pluginapi/frame.h"

namespace tarv::vhost {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kFailClosedHint = "无法确认全部已管理 vhost；为避免半升级，已拒绝重渲染（未写盘）";

}  // namespace

nlohmann::ordered_json V2UpgradeResult::toJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["total"] = total;
  j["rewritten"] = rewritten;
  j["already_current"] = alreadyCurrent;
  j["disabled"] = disabled;
  j["server_blocks"] = serverBlocks;
  j["test_passed"] = testPassed;
  j["reloaded"] = reloaded;
  j["reverted"] = reverted;
  j["config_valid"] = configValid;
  j["verified"] = verified;
  if (!note.empty()) j["note"] = note;
  return j;
}

std::string upgradeDetail(const V2UpgradeResult& r, std::string_view hint) {
  ordered_json d = ordered_json::object();
  d["migration"] = r.toJSON();
  d["hint"] = std::string(hint);
  return pluginapi::dumpJSON(d);
}

V2UpgradeOutcome upgradeFailClosed(std::string message, V2UpgradeResult result) {
  result.reverted = true;
  Error e{"E_CONFLICT", std::move(message), upgradeDetail(result, kFailClosedHint)};
  return {std::move(result), std::move(e)};
}

}  // namespace tarv::vhost
