#include "features/index.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/params.h"
#include "base/strings.h"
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
  if (files.size() > kMaxIndexFiles) return std::unexpected(Error::make("E_INVALID", "index 文件数超过上限 16"));
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (auto why = base::paramTooLong("index 文件名", f)) return std::unexpected(Error::make("E_INVALID", *why));
    const std::string e(base::trimSpace(f));
    // "index index;" reads back as a line without names: the file name of
    // the directive itself would not survive the next request.
    if (e == "index")
      return std::unexpected(Error::make("E_INVALID", "index 文件名非法: index（不得与指令名 index 相同）"));
    if (e.empty() || e == "." || e == ".." || !RE2::FullMatch(e, indexNameRE())) {
      return std::unexpected(
          Error::make("E_INVALID", "index 文件名非法: " + e + "（只允许字母数字与 ._-，且不得为 . / ..）"));
    }
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

std::expected<std::string, Error> setIndexHandler(site::SiteService& svc, std::string_view params) {
  auto d = base::ParamsDecoder::open(params);
  if (!d) return std::unexpected(d.error());
  std::string domain;
  std::vector<std::string> files;
  d->str("domain", domain).strList("files", files);
  if (auto e = d->error()) return std::unexpected(*e);
  if (auto e = site::validateDomain(domain)) return std::unexpected(*e);
  auto list = normalizeIndexFiles(files);
  if (!list) return std::unexpected(list.error());
  auto done = svc.applyEditWith(domain,
                                [&](vhost::SiteState& m) -> std::optional<Error> {
                                  m.index = *list;
                                  return std::nullopt;
                                },
                                nullptr, {});
  if (!done) return std::unexpected(done.error());
  auto j = done->result.toJSON();
  j["index"] = *list;
  return pluginapi::dumpJSON(j);
}

}  // namespace tarv::features
