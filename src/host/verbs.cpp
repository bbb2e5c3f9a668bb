/*
 * Maps verb names to their handler functions and runs them. One static table serves the membership
 * test, the list of names and both ways of running a verb, so a new verb needs its row here and
 * nothing else in this code but the array size. One way opens a service for the single request,
 * the other works on a service its caller already holds; both hand the params on unparsed.
 */
#include "host/verbs.h"

#include <algorithm>
#include <array>
#include <vector>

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
#include "site/clone.h"
#include "site/lifecycle.h"
#include "site/list.h"
#include "site/service.h"
#include "site/toggle.h"

namespace tarv::host {

namespace {

using pluginapi::Error;

// A verb's handler: the request's service and its raw params in, the result
// JSON or the Error that answers the request out. Null until the verb is
// built, in which case the verb is answered like an unknown method.
using VerbHandler = std::expected<std::string, Error> (*)(site::SiteService& svc, std::string_view params);

// The name carries no plugin prefix; callers strip it before they look a verb up.
struct VerbEntry {
  std::string_view verb;
  VerbHandler handler;
};

// The size must match the rows. Extra rows don't compile, but a size too large leaves entries with
// an empty name and a null handler, and isSiteVerb would then accept an empty verb.
const std::array<VerbEntry, 26>& table() {
  static const std::array<VerbEntry, 26> kT{{
      {"list", site::listHandler},
      {"create", site::createHandler},
      {"delete", site::deleteHandler},
      {"status", site::statusHandler},
      {"get", site::getHandler},
      {"bindSSL", features::bindSSLHandler},
      {"unbindSSL", features::unbindSSLHandler},
      {"setRewrite", features::setRewriteHandler},
      {"getRewrite", features::getRewriteHandler},
      {"setProxy", features::setProxyHandler},
      {"unsetProxy", features::unsetProxyHandler},
      {"setRedirect", features::setRedirectHandler},
      {"unsetRedirect", features::unsetRedirectHandler},
      {"disable", site::disableHandler},
      {"enable", site::enableHandler},
      {"setIndex", features::setIndexHandler},
      {"clone", site::cloneHandler},
      {"setPassword", features::setPasswordHandler},
      {"clearPassword", features::clearPasswordHandler},
      {"traffic", features::trafficHandler},
      {"setPHP", features::setPHPHandler},
      {"unsetPHP", features::unsetPHPHandler},
      {"getPHP", features::getPHPHandler},
      {"rewrite.get", features::customRewriteGetHandler},
      {"rewrite.set", features::customRewriteSetHandler},
      {"rewrite.remove", features::customRewriteRemoveHandler},
  }};
  return kT;
}

// The returned pointer refers to the static table and stays valid for the rest of the process;
// null means the verb is unknown.
const VerbEntry* lookup(std::string_view verb) {
  for (const auto& e : table())
    if (e.verb == verb) return &e;
  return nullptr;
}

}  // namespace

bool isSiteVerb(std::string_view verb) { return lookup(verb) != nullptr; }

// Built once from the table on first use. The views point at string literals, so callers may keep
// them.
const std::vector<std::string_view>& siteVerbs() {
  static const std::vector<std::string_view> kV = [] {
    std::vector<std::string_view> out;
    for (const auto& e : table()) out.push_back(e.verb);
    return out;
  }();
  return kV;
}

std::expected<std::string, pluginapi::Error> handleSiteVerb(std::string_view verb, std::string_view method,
                                                            std::string_view params) {
  const VerbEntry* e = lookup(verb);
  if (!e) return std::unexpected(pluginapi::Error::make("E_NOTFOUND", "未知方法：" + std::string(verb)));
  if (!e->handler) return std::unexpected(pluginapi::Error::make("E_NOTFOUND", "未知方法：" + std::string(method)));
  // A fresh service for every request; its Error answers before the handler runs.
  auto svc = site::openSiteService(settings::readEnvironment());
  // No handler has run at this point, so the error comes from opening the service alone and the
  // params have not been looked at.
  if (!svc) return std::unexpected(svc.error());
  return e->handler(*svc, params);
}

// Opens nothing itself, so a caller can run several verbs on one service. An unknown verb and a
// row without a handler get the same answer.
std::expected<std::string, pluginapi::Error> runSiteVerb(site::SiteService& svc, std::string_view verb,
                                                         std::string_view params) {
  const VerbEntry* e = lookup(verb);
  if (!e || !e->handler) return std::unexpected(pluginapi::Error::make("E_NOTFOUND", "未知方法：" + std::string(verb)));
  return e->handler(svc, params);
}

}  // namespace tarv::host
