/*
 * Parses JSON text into a tree and picks typed fields out of it, handing parse failures back as
 * values rather than exceptions. Text goes through parseJSON, and the resulting object then goes
 * to the read functions, which keep three outcomes apart: absent or null, a value, or an error
 * text. The signed integer readers share integerIn for their range check, and type errors get one
 * wording through fieldTypeError and decodeFailure.
 */
#include "pluginapi/json.h"

#include <fmt/format.h>

#include <climits>

#include "pluginapi/text.h"

namespace tarv::pluginapi {

using nlohmann::json;

namespace {

constexpr std::size_t kAnswerErrorLimit = 256;

// The byte at cut is the first one dropped, so a continuation byte there means a character would
// be split. With a 3-byte character at bytes 254 to 256, cut moves from 256 back to 254 and the
// character goes whole; the ellipsis then adds its own bytes on top of the limit.
std::string shorten(std::string s) {
  if (s.size() <= kAnswerErrorLimit) return s;
  std::size_t cut = kAnswerErrorLimit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // keep whole characters
  s.resize(cut);
  return s + "…";
}

// The value of a present, non-null key, or nullptr.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string typeMismatch(std::string_view key, std::string_view name, const json& v, std::string_view want) {
  return fieldTypeError(v.type_name(), name.empty() ? key : name, want);
}

template <typename T>
Field<T> readInteger(const json& obj, std::string_view key, std::string_view name, std::int64_t lo, std::int64_t hi,
                     std::string_view want) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  // The callers pass the bounds of T, so the cast cannot lose bits; a float or an out-of-range
  // number ends in the type error below.
  if (auto i = integerIn(*v, lo, hi)) return static_cast<T>(*i);
  return std::unexpected(typeMismatch(key, name, *v, want));
}

}  // namespace

std::expected<json, std::string> parseJSON(std::string_view text) {
  try {
    if (validUTF8(text)) return json::parse(text);
    return json::parse(repairUTF8(text));
  } catch (const std::exception& e) {  // the parser's errors, and running out of memory
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<json, std::string> parseAnswerJSON(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) return std::unexpected(shorten(std::move(j.error())));
  return j;
}

std::string decodeFailure(std::string_view what, std::string_view into) {
  return fmt::format("{}cannot unmarshal {} into {}", kDecodeFailurePrefix, what, into);
}

std::string fieldTypeError(std::string_view what, std::string_view name, std::string_view want) {
  return decodeFailure(what, fmt::format("field {} of type {}", name, want));
}

std::optional<std::int64_t> integerIn(const json& v, std::int64_t lo, std::int64_t hi) {
  // nlohmann counts unsigned values as integers too, so they are handled first: read as int64,
  // 18446744073709551615 would turn into -1. A negative hi is ruled out before its cast, which
  // would make it a huge bound.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (hi < 0 || u > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

Field<std::string> readString(const json& obj, std::string_view key, std::string_view name) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return std::unexpected(typeMismatch(key, name, *v, "string"));
  return v->get<std::string>();
}

Field<bool> readBool(const json& obj, std::string_view key, std::string_view name) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) return std::unexpected(typeMismatch(key, name, *v, "bool"));
  return v->get<bool>();
}

Field<int> readInt(const json& obj, std::string_view key, std::string_view name) {
  return readInteger<int>(obj, key, name, INT_MIN, INT_MAX, "int");
}

Field<std::int64_t> readInt64(const json& obj, std::string_view key, std::string_view name) {
  return readInteger<std::int64_t>(obj, key, name, INT64_MIN, INT64_MAX, "int64");
}

Field<std::uint64_t> readUint64(const json& obj, std::string_view key, std::string_view name) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned; this branch takes those that code built
  // from a signed type.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::unexpected(typeMismatch(key, name, *v, "uint64"));
}

}  // namespace tarv::pluginapi
