/*
 * Builds the service a request works through and checks the parameters that name a site. Opening
 * goes in a fixed order: settings are loaded, the runner is selected from them, and the store is
 * opened with that runner; a failed load or selection ends it with an Error. The two parameter
 * readers decode first and validate the domain afterwards, so the domain they return has passed
 * validateDomain.
 */
#include "site/service.h"

#include <re2/re2.h>

#include "base/files.h"
#include "base/filestep.h"
#include "base/params.h"
#include "base/strings.h"
#include "nginx/apply.h"
#include "nginx/preflight.h"
#include "pluginapi/frame.h"
#include "settings/siteroot.h"
#include "site/php.h"
#include "vhost/parse.h"
#include "vhost/transactions.h"

namespace tarv::site {

namespace {

// Needs at least two labels, none starting or ending with a hyphen: "a-b.com" matches, "localhost"
// and "a-.com" do not. It sets no length limit.
const RE2& domainRE() {
  static const RE2 kRe(R"(^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$)");
  return kRe;
}

// A DNS label.
constexpr std::size_t kMaxLabelBytes = 63;

}  // namespace

// The longest name derived from a domain is its backup's,
// "tarv-site-<domain>.conf.bak.<26-byte time stamp>": 46 bytes besides the
// domain, and a file name holds at most 255.
const std::size_t kMaxDomainBytes = 255 - 46;

// ---------------------------------------------------------------------------
// Service

std::expected<SiteService, Error> openSiteService(const settings::Environment& env) {
  auto loaded = settings::loadPluginSettings(env);
  if (!loaded) return std::unexpected(Error::make("E_INTERNAL", "插件配置非法: " + loaded.error().text));
  return openSiteService(env, loaded->settings);
}

std::expected<SiteService, Error> openSiteService(const settings::Environment& env,
                                                  const settings::PluginSettings& loaded) {
  // A test's kill point is taken once, from the first request's environment.
  static const bool kArmed = [&] {
    if (!env.killAtFileStep.empty()) base::armKillAtFileStep(base::trimSpace(env.killAtFileStep));
    return true;
  }();
  (void)kArmed;
  auto built = nginx::loadNginxRunner(env, loaded);
  if (!built) return std::unexpected(built.error());
  SiteService s;
  s.env = env;
  s.runner = std::move(built->runner);
  s.effectiveSettings = std::move(built->effective);
  // The store is opened from the settings as loaded; the ones adjusted by the runner selection
  // serve preflightWrite.
  s.store = vhost::openVHostStore(env, loaded, &s.runner);
  return s;
}

std::optional<Error> SiteService::preflightWrite() const {
  // One channel in use, for writing or for deleting, is enough to set the flag.
  return nginx::preflightWrite(store.dir, store.usesChannel() || store.usesDeleteChannel(), effectiveSettings);
}

std::optional<Error> validateDomain(std::string_view d) {
  auto invalid = [](std::string_view m) { return Error::make("E_INVALID", std::string(m)); };
  if (d.empty()) return invalid("缺少必填字段 domain");
  if (d.size() > 253) return invalid("domain 超过 253 字符");
  // Upper case would fail the pattern too; testing it first gives a more precise message.
  if (base::toLower(d) != d) return invalid("domain 必须为小写");
  if (!RE2::FullMatch(d, domainRE())) return invalid("domain 非法：仅允许小写字母数字、连字符与点，且至少两个标签");
  // The pattern leaves label length open, so a label of 64 letters gets this far and is refused
  // here.
  for (auto label : base::split(d, '.'))
    if (label.size() > kMaxLabelBytes) return invalid("domain 非法：每个标签不能超过 63 字符");
  // This is the limit that finally holds: 255 - 46 = 209. Names of 210 to 253 bytes pass the first
  // length check and stop here.
  if (d.size() > kMaxDomainBytes) return invalid("domain 超过 209 字符（由它派生的文件名不能超过 255 字节）");
  return std::nullopt;
}

std::expected<SiteParams, Error> parseSiteParams(std::string_view raw) {
  auto d = base::ParamsDecoder::open(raw);
  if (!d) return std::unexpected(d.error());
  SiteParams p;
  // One error check after the chain covers all fields. root, port and php_version are only decoded
  // here, not checked for meaning.
  d->str("domain", p.domain)
      .optBool("default_server", p.defaultServer)
      .str("root", p.root)
      .integer("port", p.port)
      .str("php_version", p.phpVersion);
  if (auto e = d->error()) return std::unexpected(*e);
  if (auto e = validateDomain(p.domain)) return std::unexpected(*e);
  // Missing and false both pass; only an explicit true is refused.
  if (p.defaultServer.value_or(false))
    return std::unexpected(Error::make("E_INVALID", "禁止占用 default_server（红队 R6）"));
  return p;
}

std::expected<std::string, Error> decodeDomainParams(std::string_view raw, const FieldReader& fields, DomainText text) {
  auto d = base::ParamsDecoder::open(raw);
  if (!d) return std::unexpected(d.error());
  std::string domain;
  d->str("domain", domain);
  // The verb's fields are read before the domain is validated, so the reader may have filled its
  // targets even when the call then fails.
  if (fields) fields(*d);
  if (auto e = d->error()) return std::unexpected(*e);
  // Trimming has to come before validation, whose pattern refuses white space; the trimmed form is
  // also what the caller gets back.
  if (text == DomainText::kTrimmed) domain = std::string(base::trimSpace(domain));
  if (auto e = validateDomain(domain)) return std::unexpected(*e);
  return domain;
}

std::expected<std::string, Error> answerText(const std::expected<ordered_json, Error>& record) {
  if (!record) return std::unexpected(record.error());
  return pluginapi::dumpJSON(*record);
}

}  // namespace tarv::site
