// JSON decoding shared by the root-action client and the container preflight.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tarv::nginx {

// Parses JSON text (invalid UTF-8 replaced first). The error text is kept
// short: the decoder quotes the token it stopped in, which for a cut answer
// can be megabytes long.
std::expected<nlohmann::json, std::string> parseJSONAnswer(std::string_view text);

}  // namespace tarv::nginx
