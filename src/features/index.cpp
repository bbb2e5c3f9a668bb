/*
 * Replaces a site's list of index file names with a normalised one. The names are checked before
 * the edit starts, so one bad entry refuses the whole request, and the edit and the answer both
 * use the same normalised list.
 */
#include "features/index.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/params.h"
#include "base/strings.h"
#include "features/verb.h"
#include "pluginapi/frame.h"

namespace tarv::features {

namespace {

const RE2& indexNameRE() {
  static const RE2 kRe(R"(^[A-Za-z0-9._-]+$)");
  return kRe;
}

}  // namespace

std::expected<std::vector<std::string>, Error> normalizeIndexFiles(const std::vector<std::string>& files) {
  if (files.empty()) return std::vector<std::string>{"index.html", "index.htm", "index.php"};
  // The limit applies to the list as sent, before duplicates are dropped: 17 copies of one name
  // are refused.
  if (files.size() > kMaxIndexFiles) return std::unexpected(Error::make("E_INVALID", "index 文件数超过上限 16"));
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (auto why = base::paramTooLong("index 文件名", f)) return std::unexpected(Error::make("E_INVALID", *why));
    const std::string e(base::trimSpace(f));
    // "index index;" reads back as a line without names: the file name of
    // the directive itself would not survive the next request.
    if (e == "index")
      return std::unexpected(Error::make("E_INVALID", "index 文件名非法: index（不得与指令名 index 相同）"));
    // The expression allows dots, so "." and ".." would match it and need their own tests. A slash
    // never matches, which keeps each entry a plain file name.
    if (e.empty() || e == "." || e == ".." || !RE2::FullMatch(e, indexNameRE())) {
      return std::unexpected(
          Error::make("E_INVALID", "index 文件名非法: " + e + "（只允许字母数字与 ._-，且不得为 . / ..）"));
    }
    // Compared after trimming, so " a.php" and "a.php" become one entry, at the place of the
    // first. The comparison is case-sensitive.
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

std::expected<std::string, Error> setIndexHandler(site::SiteService& svc, std::string_view params) {
  std::vector<std::string> files;
  auto domain = site::decodeDomainParams(params, [&](base::ParamsDecoder& d) { d.strList("files", files); });
  if (!domain) return std::unexpected(domain.error());
  auto list = normalizeIndexFiles(files);
  if (!list) return std::unexpected(list.error());
  return editAndAnswer(
      svc, *domain,
      [&](vhost::SiteState& m) -> std::optional<Error> {
        m.index = *list;
        return std::nullopt;
      },
      [&](nlohmann::ordered_json& j, const site::EditOutcome&) { j["index"] = *list; });
}

}  // namespace tarv::features
