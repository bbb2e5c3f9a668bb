// JSON decoding shared by every layer: the parse that repairs invalid UTF-8
// first, the text of a decoding failure, and readers for the fields of an
// object.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarv::pluginapi {

// Parses JSON text; every byte that does not start a valid UTF-8 sequence
// becomes U+FFFD first. The error is the parser's own text.
std::expected<nlohmann::json, std::string> parseJSON(std::string_view text);
// parseJSON for the answer of another program: the error text is cut to 256
// bytes (whole characters) and "…", since the parser quotes the token it
// stopped in, which for a cut answer can be megabytes long.
std::expected<nlohmann::json, std::string> parseAnswerJSON(std::string_view text);

// How every decoding failure starts.
inline constexpr std::string_view kDecodeFailurePrefix = "json: ";
// "json: cannot unmarshal <what> into <into>".
std::string decodeFailure(std::string_view what, std::string_view into);
// "json: cannot unmarshal <what> into field <name> of type <want>".
std::string fieldTypeError(std::string_view what, std::string_view name, std::string_view want);

// A field of an object: nullopt when the key is absent or null, the value
// when it has the type, else the decoding failure, which names the field
// `name` (the key when empty).
template <typename T>
using Field = std::expected<std::optional<T>, std::string>;

Field<std::string> readString(const nlohmann::json& obj, std::string_view key, std::string_view name = {});
Field<bool> readBool(const nlohmann::json& obj, std::string_view key, std::string_view name = {});
// Integers within the type's range; a float or a value out of range is a
// failure.
Field<int> readInt(const nlohmann::json& obj, std::string_view key, std::string_view name = {});
Field<std::int64_t> readInt64(const nlohmann::json& obj, std::string_view key, std::string_view name = {});
Field<std::uint64_t> readUint64(const nlohmann::json& obj, std::string_view key, std::string_view name = {});

// An integer JSON value within [lo, hi]; nullopt for a float, another type
// or a value out of range.
std::optional<std::int64_t> integerIn(const nlohmann::json& v, std::int64_t lo, std::int64_t hi);

}  // namespace tarv::pluginapi
