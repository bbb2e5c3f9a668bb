/*
 * Adds, replaces and removes a site's redirect rules, with from_path as the key. Both verbs pass
 * the path through validateFromPath, so it is compared in the same trimmed form in which it was
 * stored. Target and code are checked before the edit; the limit on the number of rules can only
 * be checked inside it, where the current list is known. The edit callbacks leave the resulting
 * count in a local for the answer.
 */
#include "features/redirect.h"

#include <re2/re2.h>

#include "base/params.h"
#include "base/strings.h"
#include "features/verb.h"
#include "pluginapi/frame.h"

namespace tarv::features {

namespace {

const RE2& fromPathRE() {
  // Admits no blanks, quotes, semicolons, braces, "$" or "?", so a path cannot end an nginx
  // directive or bring in a variable.
  static const RE2 kRe(R"(^/[A-Za-z0-9._~/-]*$)");
  return kRe;
}

const RE2& toURLRE() {
  static const RE2 kRe(R"(^(https?://|/)[A-Za-z0-9._~:/?&=%-]*$)");
  return kRe;
}

Error invalid(std::string_view m) { return Error::make("E_INVALID", std::string(m)); }

}  // namespace

std::expected<std::string, Error> validateFromPath(std::string_view raw) {
  const std::string v(base::trimSpace(raw));
  if (v.empty()) return std::unexpected(invalid("缺少必填字段 from_path"));
  // Measured in bytes after trimming, so surrounding blanks do not count towards the limit.
  if (v.size() > 256) return std::unexpected(invalid("from_path 超过 256 字符"));
  if (!RE2::FullMatch(v, fromPathRE()))
    return std::unexpected(invalid("from_path 必须以 / 开头，仅允许字母数字与 ._~/-"));
  // Refused anywhere in the path, not only as a whole segment: "/a..b" fails as well as "/a/../b".
  if (v.find("..") != std::string::npos) return std::unexpected(invalid("from_path 不允许包含 .."));
  return v;
}

std::expected<std::string, Error> validateToURL(std::string_view raw) {
  const std::string v(base::trimSpace(raw));
  if (v.empty()) return std::unexpected(invalid("缺少必填字段 to_url"));
  if (v.size() > 512) return std::unexpected(invalid("to_url 超过 512 字符"));
  // Needed besides the expression, which would accept "//host" as a "/" followed by allowed
  // characters. Browsers read that form as another host, not as a path on this site.
  if (v.starts_with("//")) return std::unexpected(invalid("to_url 不允许协议相对地址（//host）"));
  if (!RE2::FullMatch(v, toURLRE()))
    return std::unexpected(invalid("to_url 只允许 http:// 或 https:// 开头，或以 / 开头的站内路径"));
  return v;
}

std::expected<std::string, Error> setRedirectHandler(site::SiteService& svc, std::string_view params) {
  std::string fromRaw, toRaw;
  int code = 0;
  auto domain = site::decodeDomainParams(
      params, [&](base::ParamsDecoder& d) { d.str("from_path", fromRaw).str("to_url", toRaw).integer("code", code); });
  if (!domain) return std::unexpected(domain.error());
  auto from = validateFromPath(fromRaw);
  if (!from) return std::unexpected(from.error());
  auto to = validateToURL(toRaw);
  if (!to) return std::unexpected(to.error());
  // A missing code leaves the initial 0, so it becomes a permanent redirect; an explicit 0 is
  // treated the same way.
  if (code == 0) code = 301;
  if (code != 301 && code != 302) return std::unexpected(invalid("code 只允许 301 或 302"));

  const vhost::RedirectRule rule{*from, *to, code};
  std::size_t count = 0;
  return editAndAnswer(
      svc, *domain,
      [&](vhost::SiteState& m) -> std::optional<Error> {
        bool replaced = false;
        // Runs through the whole list without stopping, so if several rules share the path, each
        // is overwritten. A replaced rule keeps its position.
        for (auto& r : m.redirects) {
          if (r.fromPath != rule.fromPath) continue;
          r = rule;
          replaced = true;
        }
        if (!replaced) {
          // Applies only to a new path: with 32 rules stored, changing an existing one still
          // works.
          if (m.redirects.size() >= kMaxRedirects) return invalid("重定向条数已达上限 32，请先 unsetRedirect 清理");
          m.redirects.push_back(rule);
        }
        // Taken after the change, so the answer's "redirects" includes the new rule.
        count = m.redirects.size();
        return std::nullopt;
      },
      [&](nlohmann::ordered_json& j, const site::EditOutcome&) {
        j["from_path"] = rule.fromPath;
        j["to_url"] = rule.toURL;
        j["code"] = rule.code;
        j["redirects"] = count;
      });
}

std::expected<std::string, Error> unsetRedirectHandler(site::SiteService& svc, std::string_view params) {
  std::string fromRaw;
  auto domain = site::decodeDomainParams(params, [&](base::ParamsDecoder& d) { d.str("from_path", fromRaw); });
  if (!domain) return std::unexpected(domain.error());
  auto from = validateFromPath(fromRaw);
  if (!from) return std::unexpected(from.error());

  bool removed = false;
  std::size_t count = 0;
  return editAndAnswer(
      svc, *domain,
      [&](vhost::SiteState& m) -> std::optional<Error> {
        // erase_if returns how many rules it removed, and all with this path go. An unknown path
        // is no error: the answer has removed false and the count unchanged.
        removed = std::erase_if(m.redirects, [&](const vhost::RedirectRule& r) { return r.fromPath == *from; }) > 0;
        count = m.redirects.size();
        return std::nullopt;
      },
      [&](nlohmann::ordered_json& j, const site::EditOutcome&) {
        j["from_path"] = *from;
        j["removed"] = removed;
        j["redirects"] = count;
      });
}

}  // namespace tarv::features
