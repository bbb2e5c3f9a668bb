/*
 * Connects a site to a PHP-FPM socket, disconnects it, and reports the connection with the sockets
 * detected on the host. Setting resolves version and socket into one choice before the edit, and
 * the edit only stores that choice. Both edits build their PHP keys through phpSetKeys from the
 * state the edit left, so the answer shows what was stored and not what was asked for. Reading
 * changes nothing.
 */
#include "features/php.h"

#include <optional>

#include "base/params.h"
#include "features/rewrite.h"
#include "features/verb.h"
#include "pluginapi/frame.h"

namespace tarv::features {

const std::string_view kPHPUnverifiedHint =
    "宿主上当前看不到该 socket（nginx 在容器内时属正常）；若站点 502，请核对 nginx 侧该路径是否存在、PHP-FPM "
    "是否已启动";

namespace {

// site.setPHP's own keys after the edit's flags: the PHP block the edit left
// and whether its socket could be seen.
void phpSetKeys(nlohmann::ordered_json& j, const site::EditOutcome& done, bool verified, std::string_view source) {
  // A reference into the edit's outcome, empty when the site has no PHP block. The version and
  // socket keys are left out when empty, while php_enabled and php_socket_verified are written
  // every time.
  const auto& php = done.state.php;
  j["php_enabled"] = php.has_value();
  if (const auto v = vhost::versionOrEmpty(php); !v.empty()) j["php_version"] = v;
  if (const auto s = vhost::socketOrEmpty(php); !s.empty()) j["php_socket"] = s;
  // Without a PHP block this is false whatever the caller passes, and neither the source nor the
  // hint is added. That is why unsetPHPHandler can pass false and an empty source.
  j["php_socket_verified"] = php.has_value() && verified;
  if (php && !source.empty()) j["php_socket_source"] = source;
  if (php && !verified) j["php_hint"] = kPHPUnverifiedHint;
}

}  // namespace

nlohmann::ordered_json candidatesJSON(const std::vector<site::FpmCandidate>& c) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& x : c) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    // A candidate without a known version lists its socket alone, so readers must treat "version"
    // as optional.
    if (!x.version.empty()) e["version"] = x.version;
    e["socket"] = x.socket;
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<std::string, Error> setPHPHandler(site::SiteService& svc, std::string_view params) {
  std::string version, socket;
  auto domain = site::decodeDomainParams(
      params, [&](base::ParamsDecoder& d) { d.str("php_version", version).str("socket", socket); });
  if (!domain) return std::unexpected(domain.error());
  // The choice comes first: a refused socket or version touches no file.
  auto choice = site::resolvePHPState(version, socket, svc.effectiveSettings, svc.env);
  if (!choice) return std::unexpected(choice.error());
  // Holds only the version and socket. Whether the socket was verified and where it came from stay
  // in the choice and go into the answer, not into the site's state.
  const vhost::PhpState php{choice->version, choice->socket};
  return editAndAnswer(
      svc, *domain,
      [&](vhost::SiteState& m) -> std::optional<Error> {
        m.php = php;
        return std::nullopt;
      },
      [&](nlohmann::ordered_json& j, const site::EditOutcome& done) {
        phpSetKeys(j, done, choice->verified, choice->source);
      });
}

std::expected<std::string, Error> unsetPHPHandler(site::SiteService& svc, std::string_view params) {
  auto domain = site::decodeDomainParams(params);
  if (!domain) return std::unexpected(domain.error());
  return editAndAnswer(
      svc, *domain,
      [](vhost::SiteState& m) -> std::optional<Error> {
        // Disconnecting a site that has no PHP succeeds unchanged. This test comes before the
        // template test, so such a site is not refused because of its template.
        if (!m.php) return std::nullopt;
        // The template is left in place and the edit refused, since removing PHP beneath it would
        // break the whole site. Setting the template to none first clears the way.
        if (templateNeedsPHP(m.rewrite)) {
          return Error::make("E_INVALID", "当前伪静态模板 " + m.rewrite +
                                              " 依赖 PHP-FPM，关闭 PHP 会让整站 404；请先 "
                                              "site.setRewrite template=none 再关闭 PHP");
        }
        m.php.reset();
        return std::nullopt;
      },
      [](nlohmann::ordered_json& j, const site::EditOutcome& done) { phpSetKeys(j, done, false, ""); });
}

std::expected<std::string, Error> getPHPHandler(site::SiteService& svc, std::string_view params) {
  auto domain = site::decodeDomainParams(params);
  if (!domain) return std::unexpected(domain.error());
  auto read = svc.readSiteState(*domain);
  if (!read) return std::unexpected(read.error());
  // Detection runs on every read, so "available" describes the host now, independently of the
  // socket stored for the site.
  const auto found = site::detectFPMCandidates(svc.env);
  const auto& php = read->state.php;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["domain"] = *domain;
  j["vhost_path"] = svc.store.vhostPath(*domain);
  j["enabled"] = read->enabled;
  j["php_enabled"] = php.has_value();
  if (const auto v = vhost::versionOrEmpty(php); !v.empty()) j["php_version"] = v;
  if (const auto s = vhost::socketOrEmpty(php); !s.empty()) j["php_socket"] = s;
  j["available"] = candidatesJSON(found);
  // The hint appears only when no socket was found and the site has no PHP block. A connected site
  // gets none, even if its socket is not among those detected.
  if (found.empty() && !php) j["hint"] = site::phpNoFPMMessage(svc.env);
  return pluginapi::dumpJSON(j);
}

}  // namespace tarv::features
