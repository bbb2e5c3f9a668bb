/*
 * Stores, reads and clears a site's hand-written rewrite lines, and checks that nginx has loaded
 * them. Setting validates the text first, so a rejected text never reaches the site's state; the
 * edit callback then settles clashes over "location /" and replaces the stored lines. Flags
 * declared beside the edit carry what the callback did into the answer's JSON. Only setting passes
 * the dump check to editAndAnswer; removing passes none, and getting reads the state without an
 * edit.
 */
#include "features/customrewrite.h"

#include "base/params.h"
#include "base/strings.h"
#include "features/verb.h"
#include "pluginapi/frame.h"
#include "vhost/customrules.h"

namespace tarv::features {

namespace {

// Searched for byte for byte in the dump, so it must stay identical to the marker line that opens
// the block in the vhost.
constexpr std::string_view kCustomMarker = "# >>> tarv-site:rewrite-custom >>>";

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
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
  // The closing semicolon makes the name match to its end: "server_name a.com;" is not found in
  // "server_name a.com.cn;". The domain must also directly follow the directive and be its last
  // name.
  const std::string name = "server_name " + std::string(domain) + ";";
  if (dump.output.find(name) == std::string::npos)
    return Error::make("E_CONFLICT", "nginx -T 未包含 " + name + "：该站点未被加载，已回滚");
  return std::nullopt;
}

std::expected<std::string, Error> customRewriteSetHandler(site::SiteService& svc, std::string_view params) {
  std::string text;
  auto decoded = site::decodeDomainParams(params, [&](base::ParamsDecoder& d) { d.str("text", text); });
  if (!decoded) return std::unexpected(decoded.error());
  const std::string& domain = *decoded;
  auto lines = vhost::validateCustomRewrite(text);
  if (!lines) return std::unexpected(lines.error());
  if (lines->empty())
    return std::unexpected(Error::make("E_INVALID", "rewrite 文本为空：清空请用 site.rewrite.remove"));
  // Taken from the new lines, not the stored ones, and before the edit, because both callbacks
  // below use it.
  const bool takesRoot = vhost::hasCustomRootLocation(*lines);

  bool proxyCleared = false;
  return editAndAnswer(
      svc, domain,
      [&](vhost::SiteState& m) -> std::optional<Error> {
        // A rewrite template is refused rather than dropped: the caller has to switch it off
        // first. A proxy, below, gives way instead, and the answer reports that as proxy_cleared.
        if (takesRoot && m.rewrite != "none") {
          return Error::make("E_INVALID", "自定义伪静态已含 location /，与模板 " + m.rewrite +
                                              " 的 location / 冲突：请先 site.setRewrite template=none");
        }
        if (takesRoot && m.proxy) {
          m.proxy.reset();
          proxyCleared = true;
        }
        // The new lines replace the earlier block as a whole; nothing is merged or appended.
        m.rewriteCustom = *lines;
        return std::nullopt;
      },
      [&](nlohmann::ordered_json& j, const site::EditOutcome&) {
        // An ordered_json keeps keys in insertion order, so erasing and adding the key again moves
        // it behind those already present. The value is copied first because the erase destroys
        // it.
        const auto path = j["vhost_path"];
        j.erase("vhost_path");
        j["vhost_path"] = path;
        j["lines"] = lines->size();
        // Counts the separating LFs but no trailing one: the lines "ab" and "c" give 4.
        j["bytes"] = joinLines(*lines).size();
        j["root_location"] = takesRoot;
        j["proxy_cleared"] = proxyCleared;
      },
      [&]() { return verifyCustomRewriteLoaded(svc.runner, domain); });
}

std::expected<std::string, Error> customRewriteGetHandler(site::SiteService& svc, std::string_view params) {
  auto domain = site::decodeDomainParams(params);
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
  auto domain = site::decodeDomainParams(params);
  if (!domain) return std::unexpected(domain.error());
  bool removed = false;
  return editAndAnswer(
      svc, *domain,
      [&](vhost::SiteState& m) -> std::optional<Error> {
        // Must be noted before the clear, which would make it false every time. A site without
        // custom lines still succeeds, with removed false.
        removed = !m.rewriteCustom.empty();
        m.rewriteCustom.clear();
        return std::nullopt;
      },
      [&](nlohmann::ordered_json& j, const site::EditOutcome&) { j["removed"] = removed; });
}

}  // namespace tarv::features
