/*
 * Decodes a JSON object into the caller's variables through chained readers. The first failure
 * stays in err_, and readers after it leave their outputs alone, so a caller can chain them all
 * and check error() once at the end. Each lookup also reports its key to the thread's innermost
 * ParamsKeyProbe, whether or not decoding has failed.
 */
#include "base/params.h"

#include <algorithm>

#include "base/strings.h"

namespace tarv::base {

using nlohmann::json;

std::optional<std::string> paramTooLong(std::string_view name, std::string_view value) {
  // Counts bytes, not characters: 4095 pass, 4096 do not, and a three-byte UTF-8 character counts
  // as three.
  if (value.size() <= kMaxParamBytes) return std::nullopt;
  return std::string(name) + " 超过 " + std::to_string(kMaxParamBytes) + " 字节（nginx 单个参数的上限）";
}

namespace {
thread_local ParamsKeyProbe* innermostProbe = nullptr;
}  // namespace

ParamsKeyProbe::ParamsKeyProbe() : outer_(innermostProbe) { innermostProbe = this; }

// Restoring outer_ is right only when probes end in the reverse order of their creation, as scoped
// objects do.
ParamsKeyProbe::~ParamsKeyProbe() { innermostProbe = outer_; }

void ParamsKeyProbe::note(const char* key) {
  ParamsKeyProbe* p = innermostProbe;
  // Compares the text of the keys; optional() and the plain reader it calls both note the same
  // key, and it is kept once.
  if (!p || std::find(p->keys_.begin(), p->keys_.end(), key) != p->keys_.end()) return;
  p->keys_.emplace_back(key);
}

std::expected<ParamsDecoder, Error> ParamsDecoder::open(std::string_view raw) {
  raw = trimSpace(raw);
  if (raw.empty() || raw == "null") return ParamsDecoder();
  // Checked before parsing, so [1] gets the message about a JSON object instead of a syntax error.
  if (raw.front() != '{') return std::unexpected(Error::make("E_INVALID", "params 必须是 JSON 对象"));
  auto j = pluginapi::parseJSON(raw);
  if (!j) return std::unexpected(Error::make("E_INVALID", "params 解析失败: " + j.error()));
  if (!j->is_object()) return std::unexpected(Error::make("E_INVALID", "params 必须是 JSON 对象"));
  return ParamsDecoder(std::move(*j));
}

const json* ParamsDecoder::find(const char* key) const {
  // Noted before the err_ check, so a probe learns the keys asked for after a failure too. The
  // pointer returned below leads into obj_ and must not outlive the decoder.
  ParamsKeyProbe::note(key);
  if (err_) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

const json* ParamsDecoder::value(const char* key) const { return find(key); }

void ParamsDecoder::failWith(std::string text) {
  // The prefix is read at the moment of failure, so setPrefix() has to come before the readers.
  if (!err_) err_ = Error::make("E_INVALID", prefix_ + text);
}

void ParamsDecoder::typeError(const char* key, const json& v, std::string_view want) {
  std::string what = v.type_name();
  if (v.is_number()) what = "number " + v.dump();
  failWith(pluginapi::fieldTypeError(what, key, want));
}

template <typename T>
ParamsDecoder& ParamsDecoder::take(const char* key, pluginapi::Field<T> field, T& out, std::string_view want) {
  ParamsKeyProbe::note(key);
  if (err_) return *this;
  if (!field) {
    // The lookup is dereferenced unchecked: this relies on the pluginapi readers failing only for
    // a key that is present.
    typeError(key, *obj_.find(key), want);
  } else if (*field) {
    out = std::move(**field);
  }
  return *this;
}

ParamsDecoder& ParamsDecoder::str(const char* key, std::string& out) {
  return take(key, pluginapi::readString(obj_, key), out, "string");
}

// The optional forms decode like the plain ones and set the field only when
// the key is present, not null, and of the right type.
template <typename T, typename Plain>
ParamsDecoder& ParamsDecoder::optional(const char* key, std::optional<T>& out, Plain plain) {
  if (find(key)) {
    // Decoded into a temporary so that a wrong type leaves out as it was; a present false, 0 or ""
    // still sets it.
    T v{};
    (this->*plain)(key, v);
    if (!err_) out = std::move(v);
  }
  return *this;
}

ParamsDecoder& ParamsDecoder::optStr(const char* key, std::optional<std::string>& out) {
  return optional(key, out,
                  static_cast<ParamsDecoder& (ParamsDecoder::*)(const char*, std::string&)>(&ParamsDecoder::str));
}

ParamsDecoder& ParamsDecoder::boolean(const char* key, bool& out) {
  return take(key, pluginapi::readBool(obj_, key), out, "bool");
}

ParamsDecoder& ParamsDecoder::optBool(const char* key, std::optional<bool>& out) {
  return optional(key, out, &ParamsDecoder::boolean);
}

ParamsDecoder& ParamsDecoder::integer(const char* key, std::int64_t& out) {
  return take(key, pluginapi::readInt64(obj_, key), out, "int64");
}

ParamsDecoder& ParamsDecoder::integer(const char* key, int& out) {
  return take(key, pluginapi::readInt(obj_, key), out, "int");
}

ParamsDecoder& ParamsDecoder::optInt(const char* key, std::optional<std::int64_t>& out) {
  // integer is overloaded, so the cast has to pick the version for this type; the template cannot
  // deduce it from the name.
  return optional(key, out,
                  static_cast<ParamsDecoder& (ParamsDecoder::*)(const char*, std::int64_t&)>(&ParamsDecoder::integer));
}

ParamsDecoder& ParamsDecoder::optInt(const char* key, std::optional<int>& out) {
  return optional(key, out, static_cast<ParamsDecoder& (ParamsDecoder::*)(const char*, int&)>(&ParamsDecoder::integer));
}

ParamsDecoder& ParamsDecoder::strList(const char* key, std::vector<std::string>& out) {
  if (const json* v = find(key)) {
    if (!v->is_array()) {
      typeError(key, *v, "[]string");
      return *this;
    }
    // Filled apart from out, so a bad element halfway leaves the caller's list unchanged.
    std::vector<std::string> items;
    items.reserve(v->size());
    for (const auto& e : *v) {
      // A null element becomes an empty string and keeps its place: ["a", null] gives two items.
      if (e.is_null()) {
        items.emplace_back();
      } else if (e.is_string()) {
        items.push_back(e.get<std::string>());
      } else {
        typeError(key, e, "string");
        return *this;
      }
    }
    out = std::move(items);
  }
  return *this;
}

ParamsDecoder& ParamsDecoder::optStrList(const char* key, std::optional<std::vector<std::string>>& out) {
  return optional(key, out, &ParamsDecoder::strList);
}

}  // namespace tarv::base
