/*
 * Puts a site behind one HTTP upstream or takes it away again. The upstream is parsed before the
 * edit, so a malformed address never touches the site's state. Setting a proxy also switches off
 * the rewrite template, then checks the resulting state for a second "location /"; unsetting
 * removes only the proxy and does not bring the template back.
 */
#include "features/proxy.h"

#include <re2/re2.h>

#include "base/params.h"
#include "base/strings.h"
#include "features/rootlocation.h"
#include "features/verb.h"
#include "pluginapi/frame.h"

namespace tarv::features {

namespace {

const RE2& upstreamRE() {
  // The host must begin and end with a letter or digit, so "a-.b-" fails. The class has no colon,
  // slash, "@" or bracket, which rules out paths, credentials and bracketed IPv6 addresses.
  static const RE2 kRe(R"(^http://([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?):([0-9]{1,5})$)");
  return kRe;
}

Error invalid(std::string_view m) { return Error::make("E_INVALID", std::string(m)); }

}  // namespace

std::expected<std::string, Error> parseUpstream(std::string_view raw) {
  const std::string v(base::trimSpace(raw));
  if (v.empty()) return std::unexpected(invalid("缺少必填字段 upstream"));
  std::string port;
  // The two null arguments skip the host groups; only the third group, the port, is captured.
  if (RE2::FullMatch(v, upstreamRE(), nullptr, nullptr, &port)) {
    int n = 0;  // at most five digits
    // For "8080" n goes 8, 80, 808, 8080. Five digits reach at most 99999, which fits an int, and
    // the range test then refuses values such as 70000.
    for (char c : port) n = n * 10 + (c - '0');
    if (n < 1 || n > 65535) return std::unexpected(invalid("upstream 端口必须在 1..65535"));
    return v;
  }
  // An https address has already failed the expression; this test only gives it a more precise
  // message.
  if (v.starts_with("https://")) return std::unexpected(invalid("upstream 只支持 http://，TLS 终止由站点 SSL 承担"));
  return std::unexpected(invalid("upstream 必须是 http://host:port（host 只允许域名或 IP，禁止路径与凭据）"));
}

std::expected<std::string, Error> setProxyHandler(site::SiteService& svc, std::string_view params) {
  std::string upstreamRaw;
  std::optional<bool> ws;
  auto domain = site::decodeDomainParams(
      params, [&](base::ParamsDecoder& d) { d.str("upstream", upstreamRaw).optBool("ws", ws); });
  if (!domain) return std::unexpected(domain.error());
  auto upstream = parseUpstream(upstreamRaw);
  if (!upstream) return std::unexpected(upstream.error());
  const bool withWS = ws.value_or(false);

  bool rewriteCleared = false;
  return editAndAnswer(
      svc, *domain,
      [&](vhost::SiteState& m) -> std::optional<Error> {
        // Unlike a hand-written root location, a template is dropped without an error, and
        // rewrite_cleared tells the caller.
        if (m.rewrite != "none") {
          m.rewrite = "none";
          rewriteCleared = true;
        }
        // Has to be stored before the check below, which judges the state as it would be with the
        // proxy in place.
        m.proxy = vhost::ProxyState{*upstream, withWS};
        // Hand-written rules may hold "/" already.
        return secondRootLocationErr(m, svc.runner);
      },
      [&](nlohmann::ordered_json& j, const site::EditOutcome&) {
        j["proxy"] = true;
        j["upstream"] = *upstream;
        j["ws"] = withWS;
        j["rewrite_cleared"] = rewriteCleared;
      });
}

std::expected<std::string, Error> unsetProxyHandler(site::SiteService& svc, std::string_view params) {
  auto domain = site::decodeDomainParams(params);
  if (!domain) return std::unexpected(domain.error());
  return editAndAnswer(
      svc, *domain,
      [](vhost::SiteState& m) -> std::optional<Error> {
        // Has no effect on a site without a proxy, so repeating the request succeeds with the same
        // answer.
        m.proxy.reset();
        return std::nullopt;
      },
      [](nlohmann::ordered_json& j, const site::EditOutcome&) { j["proxy"] = false; });
}

}  // namespace tarv::features
