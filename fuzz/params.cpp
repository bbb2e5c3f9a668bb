// Request params from a hostile host, decoded by each verb's own decoder: the
// first byte picks the verb, the rest is the raw params. A refusal is an
// E_INVALID answer whose message serialises; an accepted record holds only
// values its verb's rules allow, and written back as params it decodes to
// itself (the normalisation is stable). The shared decoding rule is fuzzed
// on its own with every field type.
#include "base/params.h"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "check.h"
#include "features/customrewrite.h"
#include "features/index.h"
#include "features/password.h"
#include "features/php.h"
#include "features/proxy.h"
#include "features/redirect.h"
#include "features/rewrite.h"
#include "features/ssl.h"
#include "features/traffic.h"
#include "pluginapi/frame.h"
#include "settings/environment.h"
#include "settings/settings.h"
#include "site/clone.h"
#include "site/service.h"
#include "vhost/customrules.h"
#include "vhost/transactions.h"

namespace f = tarv::features;
namespace s = tarv::site;
using tarv::pluginapi::Error;
using json = nlohmann::ordered_json;

namespace {

// Runs one decoder per input and checks what it accepts. Most verb functions follow one path:
// decode the raw JSON, stop at a checked refusal, test the accepted values, then write them back
// as JSON or pass them to the same normaliser again and demand an equal result. The small helpers
// at the top serve these functions, and the entry point at the end picks one from a table. No
// state is carried from one input to the next.
bool serialises(const std::string& text) {
  json j = {{"message", text}};
  return nlohmann::json::accept(tarv::pluginapi::dumpJSON(j));
}

// True means the caller must stop, as there is no value to read. The refusal itself is checked
// here, so callers need no error branch of their own.
template <typename T>
bool refused(const std::expected<T, Error>& r) {
  if (r) return false;
  FUZZ_CHECK(r.error().code == "E_INVALID");
  FUZZ_CHECK(!r.error().message.empty() && serialises(r.error().message));
  return true;
}

// validateDomain returns the problem it found, so an empty result is the good case.
void checkDomain(const std::string& d) { FUZZ_CHECK(!s::validateDomain(d).has_value()); }

std::string dump(const json& j) { return tarv::pluginapi::dumpJSON(j); }

// The shared rule over every field type.
void genericDecoder(std::string_view raw) {
  auto d = tarv::base::ParamsDecoder::open(raw);
  if (!d) {
    FUZZ_CHECK(d.error().code == "E_INVALID");
    return;
  }
  std::string domain, root;
  int port = 0;
  // A 64-bit target next to the int port, so that integer() runs with both widths.
  std::int64_t big = 0;
  bool flag = false;
  std::optional<int> optPort;
  std::optional<bool> optFlag;
  std::optional<std::string> optText;
  std::vector<std::string> list;
  std::optional<std::vector<std::string>> optList;
  d->str("domain", domain)
      .str("root", root)
      .integer("port", port)
      .integer("size", big)
      .boolean("force", flag)
      .optInt("https_port", optPort)
      .optBool("ws", optFlag)
      .optStr("php_version", optText)
      .strList("files", list)
      .optStrList("index", optList);
  // The chained calls return the decoder and not a status, so a wrong field shows only here, after
  // the last one.
  if (auto e = d->error()) FUZZ_CHECK(e->code == "E_INVALID" && serialises(e->message));
}

void siteParams(std::string_view raw) {
  auto p = s::parseSiteParams(raw);
  if (refused(p)) return;
  checkDomain(p->domain);
  // An accepted request may leave the flag out or set it to false, but not to true. The flag is
  // therefore not part of the record written back below.
  FUZZ_CHECK(!p->defaultServer.value_or(false));
  json j = {{"domain", p->domain}, {"root", p->root}, {"port", p->port}, {"php_version", p->phpVersion}};
  auto again = s::parseSiteParams(dump(j));
  FUZZ_CHECK(again && again->domain == p->domain && again->root == p->root && again->port == p->port &&
             again->phpVersion == p->phpVersion);
}

void domainParams(std::string_view raw) {
  auto p = s::decodeDomainParams(raw);
  if (refused(p)) return;
  checkDomain(*p);
  auto again = s::decodeDomainParams(dump(json{{"domain", *p}}));
  FUZZ_CHECK(again && *again == *p);
}

// The feature verbs: the shared site decoder with each verb's own fields,
// then the verb's own checks.
void bindSSL(std::string_view raw) {
  // The callback adds these fields to the shared decoder and fills them by reference. Only the
  // certificate path is used afterwards, and the result of its check is ignored: that call just
  // has to return.
  std::string cert, key;
  std::optional<bool> force;
  std::optional<std::int64_t> port;
  auto d = s::decodeDomainParams(raw, [&](tarv::base::ParamsDecoder& p) {
    p.str("cert_path", cert).str("key_path", key).optBool("force_https", force).optInt("tls_port", port);
  });
  if (refused(d)) return;
  checkDomain(*d);
  (void)f::checkCertFile("cert_path", cert);
}

void setRewrite(std::string_view raw) {
  std::string tpl;
  auto d = s::decodeDomainParams(raw, [&](tarv::base::ParamsDecoder& p) { p.str("template", tpl); });
  if (refused(d)) return;
  checkDomain(*d);
  auto n = f::normalizeTemplate(tpl);
  if (refused(n)) return;
  // A normalised name must be a fixed point: normalising it once more changes nothing.
  auto again = f::normalizeTemplate(*n);
  FUZZ_CHECK(again && *again == *n);
}

void setProxy(std::string_view raw) {
  std::string up;
  std::optional<bool> ws;
  auto d = s::decodeDomainParams(raw, [&](tarv::base::ParamsDecoder& p) { p.str("upstream", up).optBool("ws", ws); });
  if (refused(d)) return;
  checkDomain(*d);
  auto u = f::parseUpstream(up);
  if (refused(u)) return;
  FUZZ_CHECK(u->starts_with("http://"));
  // The listed characters could end an nginx directive, open or close a block, or start a quoted
  // string. The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and
  // fail the comparison with the space.
  for (unsigned char c : *u) FUZZ_CHECK(c > ' ' && c != ';' && c != '{' && c != '}' && c != '"');
  auto again = f::parseUpstream(*u);
  FUZZ_CHECK(again && *again == *u);
}

void setRedirect(std::string_view raw) {
  std::string from, to;
  int code = 0;
  auto d = s::decodeDomainParams(
      raw, [&](tarv::base::ParamsDecoder& p) { p.str("from_path", from).str("to_url", to).integer("code", code); });
  if (refused(d)) return;
  checkDomain(*d);
  auto fp = f::validateFromPath(from);
  auto tu = f::validateToURL(to);
  if (refused(fp) || refused(tu)) return;
  // The search is for two dots anywhere, so an accepted path such as /a..b would fail as well, not
  // only one with a parent segment.
  FUZZ_CHECK(fp->starts_with('/') && fp->find("..") == std::string::npos);
  // Pointers let one loop cover both strings without copying them. Only bytes 0x21 to 0x7e pass,
  // which is stricter than for the proxy upstream, where higher bytes are let through.
  for (const auto* v : {&*fp, &*tu})
    for (unsigned char c : *v) FUZZ_CHECK(c > ' ' && c < 0x7f && c != ';' && c != '{' && c != '}' && c != '"');
  auto fp2 = f::validateFromPath(*fp);
  auto tu2 = f::validateToURL(*tu);
  FUZZ_CHECK(fp2 && *fp2 == *fp && tu2 && *tu2 == *tu);
}

void unsetRedirect(std::string_view raw) {
  std::string from;
  auto d = s::decodeDomainParams(raw, [&](tarv::base::ParamsDecoder& p) { p.str("from_path", from); });
  if (refused(d)) return;
  checkDomain(*d);
  auto fp = f::validateFromPath(from);
  if (refused(fp)) return;
  auto again = f::validateFromPath(*fp);
  FUZZ_CHECK(again && *again == *fp);
}

void setIndex(std::string_view raw) {
  std::vector<std::string> files;
  auto d = s::decodeDomainParams(raw, [&](tarv::base::ParamsDecoder& p) { p.strList("files", files); });
  if (refused(d)) return;
  checkDomain(*d);
  auto list = f::normalizeIndexFiles(files);
  if (refused(list)) return;
  FUZZ_CHECK(!list->empty());
  // Trimming each name again must change nothing, so no name keeps outer spaces.
  for (const auto& file : *list) FUZZ_CHECK(!file.empty() && tarv::base::trimSpace(file) == file);
  auto again = f::normalizeIndexFiles(*list);
  FUZZ_CHECK(again && *again == *list);
}

void customRewriteSet(std::string_view raw) {
  std::string text;
  auto d = s::decodeDomainParams(raw, [&](tarv::base::ParamsDecoder& p) { p.str("text", text); });
  if (refused(d)) return;
  checkDomain(*d);
  auto lines = tarv::vhost::validateCustomRewrite(text);
  if (refused(lines)) return;
  FUZZ_CHECK(lines->size() <= tarv::vhost::kCustomRewriteMaxLines);
  std::string joined;
  // Each line gets a newline, the last one too. Lines a and b become "a\nb\n", which must validate
  // to two lines again and not to three.
  for (const auto& l : *lines) joined += l + "\n";
  auto again = tarv::vhost::validateCustomRewrite(joined);
  FUZZ_CHECK(again && *again == *lines);
}

void setPHP(std::string_view raw) {
  // Both values are only decoded; the checks end with the domain.
  std::string version, socket;
  auto d = s::decodeDomainParams(
      raw, [&](tarv::base::ParamsDecoder& p) { p.str("php_version", version).str("socket", socket); });
  if (refused(d)) return;
  checkDomain(*d);
}

// clone checks the names and the root before it reads anything.
void cloneParams(std::string_view raw) {
  auto p = s::decodeCloneParams(raw);
  if (refused(p)) return;
  // The fields are compared as decoded, before the trimming that the name and root checks below
  // apply.
  auto again = s::decodeCloneParams(dump(
      json{{"source_domain", p->source}, {"new_domain", p->target}, {"root", p->root}, {"copy_root", p->copyRoot}}));
  FUZZ_CHECK(again && again->source == p->source && again->target == p->target && again->root == p->root &&
             again->copyRoot == p->copyRoot);
  (void)s::validateDomain(tarv::base::trimSpace(p->source));
  (void)s::validateDomain(tarv::base::trimSpace(p->target));
  const std::string root(tarv::base::trimSpace(p->root));
  // Here true means accepted, the reverse of validateDomain. The properties are asked only of an
  // accepted root: absolute, already in clean form, and made of characters without special meaning
  // in an nginx file, so no space, semicolon, dollar sign, brace or quote.
  if (tarv::vhost::validateRootPath(root)) {
    FUZZ_CHECK(root.starts_with('/') && tarv::base::cleanPath(root) == root);
    FUZZ_CHECK(root.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._/@+-") ==
               std::string::npos);
  }
}

void setPassword(std::string_view raw) {
  auto p = f::decodeSetPasswordParams(raw);
  if (refused(p)) return;
  checkDomain(p->domain);
  // A colon ends the user name in a password file line, so a name containing one would be cut
  // short. The length is counted in bytes.
  FUZZ_CHECK(!p->user.empty() && p->user.size() <= 32 && p->user.find(':') == std::string::npos);
  FUZZ_CHECK(p->password.size() >= f::kMinPasswordBytes && p->password.size() <= f::kMaxPasswordBytes);
  // The explicit length 3 is needed because the set begins with a NUL; taken as a plain C string
  // it would be empty and the check would find nothing.
  FUZZ_CHECK(p->password.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos);
  auto again =
      f::decodeSetPasswordParams(dump(json{{"domain", p->domain}, {"username", p->user}, {"password", p->password}}));
  FUZZ_CHECK(again && again->domain == p->domain && again->user == p->user && again->password == p->password);
}

void clearPassword(std::string_view raw) {
  // No verb fields are added, hence the null callback. The second decode has to use the same
  // trimming mode, or the two results would not be comparable.
  auto p = s::decodeDomainParams(raw, nullptr, s::DomainText::kTrimmed);
  if (refused(p)) return;
  checkDomain(*p);
  auto again = s::decodeDomainParams(dump(json{{"domain", *p}}), nullptr, s::DomainText::kTrimmed);
  FUZZ_CHECK(again && *again == *p);
}

// traffic's decoder trims and checks the domain; the verb checks the line
// count and the log path before it reads.
void traffic(std::string_view raw) {
  auto p = f::decodeTrafficParams(raw);
  if (refused(p)) return;
  auto again = f::decodeTrafficParams(dump(json{{"domain", p->domain}, {"log_path", p->logPath}, {"lines", p->lines}}));
  FUZZ_CHECK(again && again->domain == p->domain && again->logPath == p->logPath && again->lines == p->lines);
  checkDomain(p->domain);
  // Any requested count, zero and negative ones included, must end up between 1 and the maximum.
  // The round trip above compares the count as it was sent.
  const std::int64_t lines = f::effectiveTrafficLines(p->lines);
  FUZZ_CHECK(lines > 0 && lines <= f::kTrafficMaxLines);
  const std::string_view path = tarv::base::trimSpace(p->logPath);
  if (!path.empty() && f::trafficPathAllowed(path, "/srv/tarv-state")) {
    // The prefix is tested on the cleaned path because the raw text can mislead:
    // /var/log/../../etc/passwd begins correctly but cleans to /etc/passwd.
    const std::string clean = tarv::base::cleanPath(path);
    FUZZ_CHECK(clean.find("..") == std::string::npos &&
               (clean.starts_with("/var/log/") || clean.starts_with("/srv/tarv-state/")));
  }
}

// config.set without a state directory: decoded and validated, then refused
// at the save, so nothing is written.
void configSet(std::string_view raw) {
  const tarv::settings::Environment env{};
  auto r = tarv::settings::handleConfigSet(env, raw);
  // Success is a failure of this check: with an empty environment there is no place to save to.
  FUZZ_CHECK(!r.has_value());
  // E_INVALID comes from decoding or validation. The internal error is accepted only with the text
  // about the state directory, so another internal failure still stops the run.
  FUZZ_CHECK(r.error().code == "E_INVALID" ||
             (r.error().code == "E_INTERNAL" && r.error().message.starts_with("保存插件配置失败: TARV_STATE_DIR")));
  FUZZ_CHECK(serialises(r.error().message));
}

// list takes no params; create, delete and status share one decoder; get,
// enable and disable name only a site; the feature verbs share one decoder
// with their own fields; clone, traffic and the password verbs have their own.
// The order is the seed corpus's: each seed's first byte names its verb.
const std::function<void(std::string_view)> kVerbs[] = {
    siteParams,  domainParams, bindSSL,       setRewrite, setProxy, setRedirect,      unsetRedirect, setIndex,
    cloneParams, setPassword,  clearPassword, traffic,    setPHP,   customRewriteSet, configSet,     genericDecoder,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no verb byte, and size - 1 would wrap around. A single byte is enough and
  // gives empty params.
  if (size == 0) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The table has 16 entries, so byte 18 picks index 2, bindSSL. A new entry changes the divisor,
  // and with it the verb for bytes from 16 up, even when it is added at the end.
  kVerbs[data[0] % std::size(kVerbs)](raw);
  return 0;
}
