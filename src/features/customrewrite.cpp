#include "features/customrewrite.h"

#include "base/params.h"
#include "base/strings.h"
#include "pluginapi/frame.h"
#include "vhost/customrules.h"

namespace tarv::features {

namespace {

constexpr std::string_view kCustomMarker = "# >>> tarv-site:rewrite-custom >>>";

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::expected<std::string, Error> decodeDomain(std::string_view params) {
  auto d = base::ParamsDecoder::open(params);
  if (!d) return std::unexpected(d.error());
  std::string domain;
  d->str("domain", domain);
  if (auto e = d->error()) return std::unexpected(*e);
  if (auto e = site::validateDomain(domain)) return std::unexpected(*e);
  return domain;
}

}  // namespace

std::optional<Error> verifyCustomRewriteLoaded(const nginx::NginxRunner& runner, std::string_view domain) {
  const auto dump = runner.runDump();
  if (!dump.ran || dump.err || base::trimSpace(dump.output).empty()) return std::nullopt;
  if (dump.output.find(kCustomMarker) == std::string::npos) {
    return Error::make("E_CONFLICT",
                       "nginx -T 未包含伪静态受管块标记 # >>> tarv-site:rewrite-custom "
                       ">>>：配置已写入但未被加载（检查 conf.d 是否被 include、站点是否停用），已回滚");
  }
  const std::string name = "server_name " + std::string(domain) + ";";
  if (dump.output.find(name) == std::string::npos)
    return Error::make("E_CONFLICT", "nginx -T 未包含 " + name + "：该站点未被加载，已回滚");
  return std::nullopt;
}

std::expected<std::string, Error> customRewriteSetHandler(site::SiteService& svc, std::string_view params) {
  auto d = base::ParamsDecoder::open(params);
  if (!d) return std::unexpected(d.error());
  std::string domain, text;
  d->str("domain", domain).str("text", text);
  if (auto e = d->error()) return std::unexpected(*e);
  if (auto e = site::validateDomain(domain)) return std::unexpected(*e);
  auto lines = vhost::validateCustomRewrite(text);
  if (!lines) return std::unexpected(lines.error());
  if (lines->empty())
    return std::unexpected(Error::make("E_INVALID", "rewrite 文本为空：清空请用 site.rewrite.remove"));
  const bool takesRoot = vhost::hasCustomRootLocation(*lines);

  bool proxyCleared = false;
  auto done = svc.applyEditWith(
      domain,
      [&](vhost::SiteState& m) -> std::optional<Error> {
        if (takesRoot && m.rewrite != "none") {
          return Error::make("E_INVALID", "自定义伪静态已含 location /，与模板 " + m.rewrite +
                                              " 的 location / 冲突：请先 site.setRewrite template=none");
        }
        if (takesRoot && m.proxy) {
          m.proxy.reset();
          proxyCleared = true;
        }
        m.rewriteCustom = *lines;
        return std::nullopt;
      },
      [&]() { return verifyCustomRewriteLoaded(svc.runner, domain); }, {});
  if (!done) return std::unexpected(done.error());
  auto j = done->result.toJSON();
  const auto path = j["vhost_path"];
  j.erase("vhost_path");
  j["vhost_path"] = path;
  j["lines"] = lines->size();
  j["bytes"] = joinLines(*lines).size();
  j["root_location"] = takesRoot;
  j["proxy_cleared"] = proxyCleared;
  return pluginapi::dumpJSON(j);
}

std::expected<std::string, Error> customRewriteGetHandler(site::SiteService& svc, std::string_view params) {
  auto domain = decodeDomain(params);
  if (!domain) return std::unexpected(domain.error());
  auto read = svc.readSiteState(*domain);
  if (!read) return std::unexpected(read.error());
  const auto& lines = read->state.rewriteCustom;
  const std::string text = joinLines(lines);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["domain"] = *domain;
  j["vhost_path"] = svc.store.vhostPath(*domain);
  j["text"] = text;
  j["lines"] = lines.size();
  j["bytes"] = text.size();
  j["present"] = !lines.empty();
  j["enabled"] = read->enabled;
  j["root_location"] = vhost::hasCustomRootLocation(lines);
  return pluginapi::dumpJSON(j);
}

std::expected<std::string, Error> customRewriteRemoveHandler(site::SiteService& svc, std::string_view params) {
  auto domain = decodeDomain(params);
  if (!domain) return std::unexpected(domain.error());
  bool removed = false;
  auto done = svc.applyEditWith(*domain,
                                [&](vhost::SiteState& m) -> std::optional<Error> {
                                  removed = !m.rewriteCustom.empty();
                                  m.rewriteCustom.clear();
                                  return std::nullopt;
                                },
                                nullptr, {});
  if (!done) return std::unexpected(done.error());
  auto j = done->result.toJSON();
  j["removed"] = removed;
  return pluginapi::dumpJSON(j);
}

}  // namespace tarv::features
