// The one rule by which every verb decodes its JSON params, and typed field
// readers for the records it decodes into.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pluginapi/error.h"
#include "pluginapi/json.h"

namespace tarv::base {

using pluginapi::Error;

// Decodes raw params into a record. Absent, empty or null params leave every
// field empty. Anything but a JSON object is refused. Keys the record lacks
// are ignored; a null value leaves its field as it is; a value of the wrong
// JSON type (or an integer out of the field's range) is a decoding failure.
//
//   auto d = ParamsDecoder::open(raw);
//   if (!d) return std::unexpected(d.error());
//   d->str("domain", p.domain).integer("port", p.port);
//   if (auto e = d->error()) return std::unexpected(*e);
class ParamsDecoder {
 public:
  static std::expected<ParamsDecoder, Error> open(std::string_view raw);
  // A decoder over an already-parsed object (for nested records).
  explicit ParamsDecoder(nlohmann::json obj) : obj_(std::move(obj)) {}
  ParamsDecoder() = default;

  ParamsDecoder& str(const char* key, std::string& out);
  ParamsDecoder& optStr(const char* key, std::optional<std::string>& out);
  ParamsDecoder& boolean(const char* key, bool& out);
  ParamsDecoder& optBool(const char* key, std::optional<bool>& out);
  ParamsDecoder& integer(const char* key, std::int64_t& out);
  ParamsDecoder& integer(const char* key, int& out);
  ParamsDecoder& optInt(const char* key, std::optional<std::int64_t>& out);
  ParamsDecoder& optInt(const char* key, std::optional<int>& out);
  ParamsDecoder& strList(const char* key, std::vector<std::string>& out);
  ParamsDecoder& optStrList(const char* key, std::optional<std::vector<std::string>>& out);
  // The JSON value of a key for the caller to decode (nullptr when absent or null).
  const nlohmann::json* value(const char* key) const;
  // Records a failure found by the caller while decoding a nested value.
  void failWith(std::string parserText);

  // The first failure, as "E_INVALID" "params 解析失败: ..." (or the given prefix).
  std::optional<Error> error() const { return err_; }
  void setPrefix(std::string prefix) { prefix_ = std::move(prefix); }

 private:
  const nlohmann::json* find(const char* key) const;
  template <typename T, typename Plain>
  ParamsDecoder& optional(const char* key, std::optional<T>& out, Plain plain);
  // Sets out from a field read by a pluginapi reader; a wrong type is a
  // failure that names the field's type `want`.
  template <typename T>
  ParamsDecoder& take(const char* key, pluginapi::Field<T> field, T& out, std::string_view want);
  void typeError(const char* key, const nlohmann::json& v, std::string_view want);
  nlohmann::json obj_ = nlohmann::json::object();
  std::optional<Error> err_;
  std::string prefix_ = "params 解析失败: ";
};

// Records the keys that every ParamsDecoder of this thread is asked for
// while the probe lives (probes nest; the innermost records). The verb
// reference's test runs each verb's decoder on an empty object under one to
// learn which fields the verb reads: a decoder reads all its fields before
// it checks any of them, so an empty object reaches every field.
class ParamsKeyProbe {
 public:
  ParamsKeyProbe();
  ~ParamsKeyProbe();
  ParamsKeyProbe(const ParamsKeyProbe&) = delete;
  ParamsKeyProbe& operator=(const ParamsKeyProbe&) = delete;

  // The keys in the order first asked for, each once.
  const std::vector<std::string>& keys() const { return keys_; }
  // Records the key with the innermost probe of this thread, if any.
  static void note(const char* key);

 private:
  std::vector<std::string> keys_;
  ParamsKeyProbe* outer_;
};

// The longest value nginx takes as one parameter of a directive: a longer one
// is refused by nginx itself ("too long parameter"). Every free-text value
// that reaches a vhost is held to it.
inline constexpr std::size_t kMaxParamBytes = 4095;
// "%s 超过 4095 字节（nginx 单个参数的上限）" with the name, when the value is
// longer than kMaxParamBytes.
std::optional<std::string> paramTooLong(std::string_view name, std::string_view value);

}  // namespace tarv::base
