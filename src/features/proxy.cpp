#include "features/proxy.h"

#include <re2/re2.h>

#include "base/params.h"
#include "base/strings.h"
#include "features/rootlocation.h"
#include "pluginapi/frame.h"

namespace tarv::features {

namespace {

const RE2& upstreamRE() {
  static const RE2 kRe(R"(^http://([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?):([0-9]{1,5})$)");
  return kRe;
}

Error invalid(std::string_view m) { return Error::make("E_INVALID", std::string(m)); }

}  // namespace

std::expected<std::string, Error> parseUpstream(std::string_view raw) {
  const std::string v(base::trimSpace(raw));
  if (v.empty()) return std::unexpected(invalid("缺少必填字段 upstream"));
  std::string port;
  if (RE2::FullMatch(v, upstreamRE(), nullptr, nullptr, &port)) {
    int n = 0;  // at most five digits
    for (char c : port) n = n * 10 + (c - '0');
    if (n < 1 || n > 65535) return std::unexpected(invalid("upstream 端口必须在 1..65535"));
    return v;
  }
  if (v.starts_with("https://")) return std::unexpected(invalid("upstream 只支持 http://，TLS 终止由站点 SSL 承担"));
  return std::unexpected(invalid("upstream 必须是 http://host:port（host 只允许域名或 IP，禁止路径与凭据）"));
}

std::expected<std::string, Error> setProxyHandler(site::SiteService& svc, std::string_view params) {
  auto d = base::ParamsDecoder::open(params);
  if (!d) return std::unexpected(d.error());
  std::string domain, upstreamRaw;
  std::optional<bool> ws;
  d->str("domain", domain).str("upstream", upstreamRaw).optBool("ws", ws);
  if (auto e = d->error()) return std::unexpected(*e);
  if (auto e = site::validateDomain(domain)) return std::unexpected(*e);
  auto upstream = parseUpstream(upstreamRaw);
  if (!upstream) return std::unexpected(upstream.error());
  const bool withWS = ws.value_or(false);

  bool rewriteCleared = false;
  auto done = svc.applyEditWith(domain,
                                [&](vhost::SiteState& m) -> std::optional<Error> {
                                  if (m.rewrite != "none") {
                                    m.rewrite = "none";
                                    rewriteCleared = true;
                                  }
                                  m.proxy = vhost::ProxyState{*upstream, withWS};
                                  // Hand-written rules may hold "/" already.
                                  return secondRootLocationErr(m, svc.runner);
                                },
                                nullptr, {});
  if (!done) return std::unexpected(done.error());
  auto j = done->result.toJSON();
  j["proxy"] = true;
  j["upstream"] = *upstream;
  j["ws"] = withWS;
  j["rewrite_cleared"] = rewriteCleared;
  return pluginapi::dumpJSON(j);
}

std::expected<std::string, Error> unsetProxyHandler(site::SiteService& svc, std::string_view params) {
  auto d = base::ParamsDecoder::open(params);
  if (!d) return std::unexpected(d.error());
  std::string domain;
  d->str("domain", domain);
  if (auto e = d->error()) return std::unexpected(*e);
  if (auto e = site::validateDomain(domain)) return std::unexpected(*e);
  auto done = svc.applyEditWith(domain,
                                [](vhost::SiteState& m) -> std::optional<Error> {
                                  m.proxy.reset();
                                  return std::nullopt;
                                },
                                nullptr, {});
  if (!done) return std::unexpected(done.error());
  auto j = done->result.toJSON();
  j["proxy"] = false;
  return pluginapi::dumpJSON(j);
}

}  // namespace tarv::features
