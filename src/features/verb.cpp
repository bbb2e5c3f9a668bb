#include "features/verb.h"

#include "base/strings.h"
#include "pluginapi/frame.h"

namespace tarv::features {

std::expected<std::string, Error> decodeSiteParams(std::string_view params, const FieldReader& fields,
                                                   DomainText text) {
  auto d = base::ParamsDecoder::open(params);
  if (!d) return std::unexpected(d.error());
  std::string domain;
  d->str("domain", domain);
  if (fields) fields(*d);
  if (auto e = d->error()) return std::unexpected(*e);
  if (text == DomainText::kTrimmed) domain = std::string(base::trimSpace(domain));
  if (auto e = site::validateDomain(domain)) return std::unexpected(*e);
  return domain;
}

std::expected<std::string, Error> editAndAnswer(site::SiteService& svc, std::string_view domain,
                                                const site::EditFunc& edit, const AnswerKeys& keys,
                                                const site::PostTestCheck& check,
                                                const std::vector<site::FailureHint>& hints) {
  auto done = svc.applyEditWith(domain, edit, check, hints);
  if (!done) return std::unexpected(done.error());
  auto j = done->result.toJSON();
  if (keys) keys(j, *done);
  return pluginapi::dumpJSON(j);
}

}  // namespace tarv::features
