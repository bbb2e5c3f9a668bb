// The shared steps of a feature verb: decode the params of a verb that names
// a site, and run an edit and answer with its result record followed by the
// verb's own keys. features/index.cpp shows a verb built on them.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/params.h"
#include "pluginapi/error.h"
#include "site/service.h"

namespace tarv::features {

using pluginapi::Error;

// Reads a verb's own fields after "domain".
using FieldReader = std::function<void(base::ParamsDecoder&)>;
// Appends a verb's own keys to the edit's result record.
using AnswerKeys = std::function<void(nlohmann::ordered_json&, const site::EditOutcome&)>;

// How a verb takes the domain it was given: as it is, or with the white
// space around it removed (the password verbs).
enum class DomainText { kExact, kTrimmed };

// The domain of the params, after "domain" and then the fields `fields`
// reads were decoded (the first decoding failure answers) and the domain was
// checked.
std::expected<std::string, Error> decodeSiteParams(std::string_view params, const FieldReader& fields = nullptr,
                                                   DomainText text = DomainText::kExact);

// applyEditWith of the site; the answer is the edit's result record followed
// by the keys `keys` appends, as JSON text.
std::expected<std::string, Error> editAndAnswer(site::SiteService& svc, std::string_view domain,
                                                const site::EditFunc& edit, const AnswerKeys& keys,
                                                const site::PostTestCheck& check = nullptr,
                                                const std::vector<site::FailureHint>& hints = {});

}  // namespace tarv::features
