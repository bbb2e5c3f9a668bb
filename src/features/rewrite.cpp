/*
 * Stores the name of a rewrite template in a site's model and reads it back. A write is decoded,
 * its name normalised, and only then does the edit callback run, changing the proxy, the PHP state
 * and the template together. Two flags declared before the edit carry what the callback changed
 * into the callback that builds the answer. The read path makes no edit and reports the stored
 * state.
 */
#include "features/rewrite.h"

#include "base/params.h"
#include "base/strings.h"
#include "features/rootlocation.h"
#include "features/verb.h"
#include "pluginapi/frame.h"
#include "site/php.h"

namespace tarv::features {

namespace {

// The names in the order the refusal lists them, with their PHP need.
struct TemplateName {
  std::string_view name;
  bool needsPHP;
};
// normalizeTemplate accepts just these names, so a new template needs a row here. The refusal
// message spells the names out separately and has to change with it.
constexpr TemplateName kTemplateNames[] = {
    {"none", false}, {"wordpress", true}, {"laravel", true}, {"thinkphp", true}, {"discuz", true}, {"nextjs", false},
};

}  // namespace

std::expected<std::string, Error> normalizeTemplate(std::string_view raw) {
  const std::string t = base::toLower(base::trimSpace(raw));
  if (t.empty()) return std::unexpected(Error::make("E_INVALID", "缺少必填字段 template"));
  for (const auto& n : kTemplateNames)
    if (n.name == t) return t;
  return std::unexpected(Error::make("E_INVALID", "template 必须是 none|wordpress|laravel|thinkphp|discuz|nextjs"));
}

// The comparison is exact, so pass a name from normalizeTemplate: "Laravel" would give false, as
// any unknown name does.
bool templateNeedsPHP(std::string_view name) {
  for (const auto& n : kTemplateNames)
    if (n.name == name) return n.needsPHP;
  return false;
}

std::expected<std::string, Error> setRewriteHandler(site::SiteService& svc, std::string_view params) {
  std::string raw;
  auto domain = site::decodeDomainParams(params, [&](base::ParamsDecoder& d) { d.str("template", raw); });
  if (!domain) return std::unexpected(domain.error());
  auto tpl = normalizeTemplate(raw);
  if (!tpl) return std::unexpected(tpl.error());

  bool proxyCleared = false;
  bool phpAuto = false;
  return editAndAnswer(
      svc, *domain,
      [&](vhost::SiteState& m) -> std::optional<Error> {
        // A proxy would compete with the template for "/", so it gives way; this happens for
        // "none" as well.
        if (m.proxy) {
          m.proxy.reset();
          proxyCleared = true;
        }
        // PHP already set on the site is kept as it is. With "laravel" and no PHP state, one is
        // resolved here and php_auto_enabled becomes true.
        if (templateNeedsPHP(*tpl) && !m.php) {
          auto php = site::resolvePHPState("", "", svc.effectiveSettings, svc.env);
          if (!php) {
            return Error::make("E_INVALID", "伪静态模板 " + *tpl + " 需要 PHP-FPM 才能运行；" + php.error().message);
          }
          m.php = vhost::PhpState{php->version, php->socket};
          phpAuto = true;
        }
        m.rewrite = *tpl;
        // Comes last because it judges the finished model, with the proxy gone and the new
        // template in place.
        return secondRootLocationErr(m, svc.runner);
      },
      [&](nlohmann::ordered_json& j, const site::EditOutcome& done) {
        j["template"] = *tpl;
        j["proxy_cleared"] = proxyCleared;
        j["php_enabled"] = done.state.php.has_value();
        j["php_auto_enabled"] = phpAuto;
        if (const std::string v = vhost::versionOrEmpty(done.state.php); !v.empty()) j["php_version"] = v;
      });
}

std::expected<std::string, Error> getRewriteHandler(site::SiteService& svc, std::string_view params) {
  auto domain = site::decodeDomainParams(params);
  if (!domain) return std::unexpected(domain.error());
  auto read = svc.readSiteState(*domain);
  if (!read) return std::unexpected(read.error());
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["domain"] = *domain;
  j["vhost_path"] = svc.store.vhostPath(*domain);
  j["template"] = read->state.rewrite.empty() ? std::string("none") : read->state.rewrite;
  j["enabled"] = read->enabled;
  return pluginapi::dumpJSON(j);
}

}  // namespace tarv::features
