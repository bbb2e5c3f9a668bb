#include "vhost/siteinfo.h"

#include "base/files.h"
#include "pluginapi/frame.h"
#include "settings/siteroot.h"
#include "vhost/memo.h"
#include "vhost/parse.h"

namespace tarv::vhost {

const std::string_view kOutsideInstallHint =
    "站点根在安装目录之外：未注入 TARV_INSTALL_DIR 时 /var/www/<domain> 是合法回退默认（ADR-0069）；注入后新站默认 "
    "<install>/sites/<domain>（ADR-0079 R3，受控目录预置），既有站点不自动搬迁。";

namespace {

void appendMember(std::string& out, std::string_view key, bool value) {
  out.append(",\"").append(key).append(value ? "\":true" : "\":false");
}

}  // namespace

void SiteInfo::appendJSON(std::string& out, std::string_view testOutputJSON) const {
  out.append("{\"domain\":");
  pluginapi::appendJSONString(out, domain);
  out.append(",\"vhost_path\":");
  pluginapi::appendJSONString(out, vhostPath);
  appendMember(out, "enabled", enabled);
  appendMember(out, "disabled", disabled);
  appendMember(out, "exists", exists);
  appendMember(out, "test_ok", testOK);
  appendMember(out, "reloaded", reloaded);
  appendMember(out, "test_skipped", testSkipped);
  appendMember(out, "reload_skipped", reloadSkipped);
  if (!testOutputJSON.empty()) out.append(",\"test_output\":").append(testOutputJSON);
  if (outsideInstall) out.append(",\"outside_install\":true");
  if (!outsideInstallHint.empty()) {
    out.append(",\"outside_install_hint\":");
    pluginapi::appendJSONString(out, outsideInstallHint);
  }
  out.push_back('}');
}

std::expected<std::vector<SiteInfo>, Error> listSites(const VHostStore& store) {
  auto m = store.requestManifest();
  if (!m) return std::unexpected(m.error());
  const SiteManifest& manifest = **m;
  // What the check saw when the store was built answers for every site
  // whose disabled copy is the one enable and disable use; the rest are
  // looked at here.
  const bool seenAll = store.upgrade.manifest == *m && store.upgrade.seen.size() == manifest.sites.size() &&
                       store.upgrade.seenGeneration == memoGeneration();
  std::vector<SiteInfo> out;
  out.reserve(manifest.sites.size());
  const std::string install = settings::installRootOf(store.env);
  std::string read;  // a root read here, when the check did not see the file
  std::size_t i = 0;
  for (const auto& [domain, path] : manifest.sites) {
    const SeenVHost* seen = seenAll ? &store.upgrade.seen[i] : nullptr;
    ++i;
    SiteInfo si;
    si.domain = domain;
    si.vhostPath = path;
    std::string_view root;
    if (seen && (!seen->disabled || store.disabledPath(domain) == store.disabledVHostPath(domain))) {
      si.enabled = !seen->disabled;
      si.disabled = seen->disabled;
      if (!seen->disabled) root = seen->facts->rootDirective;
    } else {
      si.enabled = base::exists(path);
      si.disabled = !si.enabled && base::exists(store.disabledVHostPath(domain));
      read.clear();
      if (auto data = base::readFile(path)) read = parseRootDirective(*data);
      root = read;
    }
    si.exists = si.enabled || si.disabled;
    if (settings::rootOutsideInstall(install, root)) {
      si.outsideInstall = true;
      si.outsideInstallHint = std::string(kOutsideInstallHint);
    }
    out.push_back(std::move(si));
  }
  return out;
}

}  // namespace tarv::vhost
