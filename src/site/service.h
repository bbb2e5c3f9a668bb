// The per-request service through which every site verb works, the checks of
// a domain and of the lifecycle parameters, and the edit transaction every
// feature verb goes through (edit.cpp). site.create and site.delete are in
// lifecycle.h.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/params.h"
#include "nginx/command.h"
#include "nginx/runner.h"
#include "pluginapi/error.h"
#include "settings/settings.h"
#include "vhost/model.h"
#include "vhost/store.h"

namespace tarv::site {

using nlohmann::ordered_json;
using pluginapi::Error;

// The parameters of site.create, site.delete and site.status.
struct SiteParams {
  std::string domain;
  std::optional<bool> defaultServer;
  std::string root;
  int port = 0;
  std::string phpVersion;
};

// The common result record of an edit; feature results append their keys.
struct ApplyResult {
  nginx::NginxStatus nginx;
  std::string domain;
  std::string vhostPath;
  bool changed = false;
  bool applied = false;
  bool testPassed = false;
  bool reloaded = false;
  std::string backupPath;
  bool testSkipped = false;
  bool reloadSkipped = false;
  // The reload passed but the plugin could not see nginx take it (omitted otherwise).
  std::string reloadHint;

  ordered_json toJSON() const;
};

// The change an edit makes to the model; an Error aborts before anything is written.
using EditFunc = std::function<std::optional<Error>(vhost::SiteState&)>;
// Runs after a passing (or skipped) test and before the reload.
using PostTestCheck = std::function<std::optional<Error>()>;
// A failure hint: explains a failed test or reload of the edited model, or gives none.
using FailureHint = std::function<std::optional<Error>(const nginx::CommandOutcome&, const vhost::SiteState&)>;

struct EditOutcome {
  ApplyResult result;
  vhost::SiteState state;  // the model after the edit
};

struct SiteStateRead {
  vhost::SiteState state;
  bool enabled = false;  // the active file was read (not the disabled copy)
  std::string content;   // the bytes of the file that was read
};

struct SiteService {
  settings::Environment env;  // read once when the service was built
  vhost::VHostStore store;
  nginx::NginxRunner runner;
  settings::PluginSettings effectiveSettings;  // as made effective by the runner selection

  // The container configuration-directory preflight of this request.
  std::optional<Error> preflightWrite() const;

  // site.create and site.delete (lifecycle.cpp).
  std::expected<ordered_json, Error> create(std::string_view domain, bool defaultServer, std::string_view root,
                                            int port, std::string_view phpVersion);
  std::expected<ordered_json, Error> deleteSite(std::string_view domain);

  std::expected<EditOutcome, Error> applyEditWith(std::string_view domain, const EditFunc& edit,
                                                  const PostTestCheck& check, const std::vector<FailureHint>& hints);
  // applyEditWith's work once the manifest lock is held.
  std::expected<EditOutcome, Error> editManaged(std::string_view domain, const EditFunc& edit,
                                                const PostTestCheck& check, const std::vector<FailureHint>& hints);
  // The local backup of an old vhost ("" in channel mode).
  std::expected<std::string, Error> writeBackup(std::string_view domain, std::string_view old) const;
  Error siteNotFound(std::string_view domain) const;
  std::expected<SiteStateRead, Error> readSiteState(std::string_view domain) const;
};

// Loads the settings once, selects the runner and opens the store (whose
// migration uses that runner), all from the one environment value.
std::expected<SiteService, Error> openSiteService(const settings::Environment& env);
// The same from settings the caller loaded.
std::expected<SiteService, Error> openSiteService(const settings::Environment& env,
                                                  const settings::PluginSettings& loaded);

// The longest domain whose derived file names all fit in 255 bytes.
extern const std::size_t kMaxDomainBytes;
std::optional<Error> validateDomain(std::string_view domain);
std::expected<SiteParams, Error> parseSiteParams(std::string_view raw);
// Reads a verb's own fields after "domain".
using FieldReader = std::function<void(base::ParamsDecoder&)>;
// How a verb takes the domain it was given: as it is, or with the white
// space around it removed (the password verbs and site.traffic).
enum class DomainText { kExact, kTrimmed };
// The params of a verb that names a site: its "domain", after "domain" and
// then the fields `fields` reads were decoded (the first decoding failure
// answers) and the domain was checked. Every handler that takes a "domain"
// decodes it here.
std::expected<std::string, Error> decodeDomainParams(std::string_view raw, const FieldReader& fields = nullptr,
                                                     DomainText text = DomainText::kExact);

// A handler's answer: the verb's record as JSON text, or the verb's Error.
std::expected<std::string, Error> answerText(const std::expected<ordered_json, Error>& record);

// The Error of the first failure hint that gives one (each is handed a copy
// of the model), or none.
std::optional<Error> firstFailureHint(const std::vector<FailureHint>& hints, const nginx::CommandOutcome& outcome,
                                      const vhost::SiteState& state);

// The process-wide edit lock (edits, enable and disable).
std::mutex& editLock();

}  // namespace tarv::site
