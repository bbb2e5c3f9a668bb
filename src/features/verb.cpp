/*
 * Runs a site edit and turns its outcome into JSON text, passing a failed edit's error on
 * unchanged.
 */
#include "features/verb.h"

#include "pluginapi/frame.h"

namespace tarv::features {

std::expected<std::string, Error> editAndAnswer(site::SiteService& svc, std::string_view domain,
                                                const site::EditFunc& edit, const AnswerKeys& keys,
                                                const site::PostTestCheck& check,
                                                const std::vector<site::FailureHint>& hints) {
  auto done = svc.applyEditWith(domain, edit, check, hints);
  if (!done) return std::unexpected(done.error());
  auto j = done->result.toJSON();
  // The edit is done by now, so values its callback captured are ready for the answer.
  if (keys) keys(j, *done);
  return pluginapi::dumpJSON(j);
}

}  // namespace tarv::features
