#include "vhost/manifest.h"

#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

namespace tarv::vhost {

using nlohmann::json;
using nlohmann::ordered_json;

std::string SiteManifest::encode() const {
  ordered_json j = ordered_json::object();
  j["version"] = version;
  ordered_json s = ordered_json::object();
  for (const auto& [d, p] : sites) s[d] = p;  // std::map: ascending byte order
  j["sites"] = std::move(s);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The manifest read event by event, without building a document: what the
// text says of "version" and "sites", where a later member of the same name
// replaces an earlier one as it would in a parsed document. The verdict is
// given once the whole text has parsed (decodeManifest), so that a syntax
// error anywhere comes before any other complaint.
class ManifestReader final : public nlohmann::json_sax<json> {
 public:
  enum class Version { kAbsent, kInteger, kNotInteger };
  enum class Sites { kAbsent, kObject, kNotObject };

  std::optional<std::string> syntaxError;  // the parser's own text
  bool topIsObject = false;
  Version version = Version::kAbsent;
  bool versionUnsigned = false;
  std::uint64_t versionU = 0;
  std::int64_t versionS = 0;
  Sites sites = Sites::kAbsent;
  std::map<std::string, std::string> entries;  // of the last "sites" object
  std::set<std::string> notStrings;            // its members whose last value is not a string

  bool null() override { return scalar(Kind::kNull); }
  bool boolean(bool) override { return scalar(Kind::kOther); }
  bool number_integer(number_integer_t v) override {
    if (atVersion()) versionS = v, versionUnsigned = false;
    return scalar(Kind::kInteger);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (atVersion()) versionU = v, versionUnsigned = true;
    return scalar(Kind::kInteger);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::kOther); }
  bool string(string_t& v) override {
    if (atSite()) {
      notStrings.erase(site_);
      entries.insert_or_assign(entries.end(), std::move(site_), std::move(v));
      site_.clear();
      return true;
    }
    return scalar(Kind::kOther);
  }
  bool binary(binary_t&) override { return scalar(Kind::kOther); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1 && topIsObject)
      member_ = k == "version" ? Member::kVersion : k == "sites" ? Member::kSites : Member::kOther;
    else if (atSite())
      site_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntaxError = e.what();
    return false;
  }

 private:
  enum class Member { kOther, kVersion, kSites };
  enum class Kind { kNull, kInteger, kOther };

  bool atVersion() const { return depth_ == 1 && topIsObject && member_ == Member::kVersion; }
  // Directly inside the "sites" object: where its members' keys and values stand.
  bool atSite() const { return depth_ == 2 && sitesOpen_; }

  // A value that is no container, at the depth it stands.
  bool scalar(Kind kind) {
    if (depth_ == 1 && topIsObject) {
      if (member_ == Member::kVersion)
        version = kind == Kind::kNull      ? Version::kAbsent
                  : kind == Kind::kInteger ? Version::kInteger
                                           : Version::kNotInteger;
      if (member_ == Member::kSites) setSites(kind == Kind::kNull ? Sites::kAbsent : Sites::kNotObject);
    } else if (atSite()) {
      badSite();
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) {
      topIsObject = object;
    } else if (depth_ == 1 && topIsObject) {
      if (member_ == Member::kVersion) version = Version::kNotInteger;
      if (member_ == Member::kSites) {
        setSites(object ? Sites::kObject : Sites::kNotObject);
        sitesOpen_ = object;
      }
    } else if (atSite()) {
      badSite();
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) sitesOpen_ = false;
    return true;
  }
  void setSites(Sites s) {
    sites = s;
    entries.clear();
    notStrings.clear();
  }
  void badSite() {
    entries.erase(site_);
    notStrings.insert(std::move(site_));
    site_.clear();
  }

  int depth_ = 0;
  Member member_ = Member::kOther;
  bool sitesOpen_ = false;
  std::string site_;  // the member of "sites" whose value comes next
};

}  // namespace

std::expected<SiteManifest, Error> decodeManifest(std::string_view text) {
  auto corrupt = [](std::string why) { return std::unexpected(Error::make("E_INTERNAL", "站点清单损坏: " + why)); };
  ManifestReader r;
  try {
    json::sax_parse(text.begin(), text.end(), &r);
  } catch (const json::exception& e) {
    return corrupt(e.what());
  }
  if (r.syntaxError) return corrupt(*r.syntaxError);
  if (!r.topIsObject) return corrupt("manifest is not a JSON object");
  SiteManifest m;
  m.version = 0;
  if (r.version == ManifestReader::Version::kNotInteger) return corrupt("version is not an integer");
  if (r.version == ManifestReader::Version::kInteger) {
    if (r.versionUnsigned ? r.versionU > INT_MAX : (r.versionS < INT_MIN || r.versionS > INT_MAX))
      return corrupt("version out of range");
    m.version = static_cast<int>(r.versionUnsigned ? static_cast<std::int64_t>(r.versionU) : r.versionS);
  }
  if (r.sites == ManifestReader::Sites::kNotObject) return corrupt("sites is not an object");
  if (!r.notStrings.empty()) return corrupt("sites." + *r.notStrings.begin() + " is not a string");
  m.sites = std::move(r.entries);
  if (m.version != 1) return std::unexpected(Error::make("E_INTERNAL", "不支持的站点清单版本"));
  return m;
}

}  // namespace tarv::vhost
