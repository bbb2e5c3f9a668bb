// The shared step of a feature verb: run an edit and answer with its result
// record followed by the verb's own keys. A verb decodes its params with
// site::decodeDomainParams first; features/index.cpp shows a verb built on
// both.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pluginapi/error.h"
#include "site/service.h"

namespace tarv::features {

using pluginapi::Error;

// Appends a verb's own keys to the edit's result record.
using AnswerKeys = std::function<void(nlohmann::ordered_json&, const site::EditOutcome&)>;

// applyEditWith of the site; the answer is the edit's result record followed
// by the keys `keys` appends, as JSON text.
std::expected<std::string, Error> editAndAnswer(site::SiteService& svc, std::string_view domain,
                                                const site::EditFunc& edit, const AnswerKeys& keys,
                                                const site::PostTestCheck& check = nullptr,
                                                const std::vector<site::FailureHint>& hints = {});

}  // namespace tarv::features
