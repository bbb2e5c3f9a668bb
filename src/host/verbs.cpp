#include "host/verbs.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tarv::host {

namespace {

// A verb's handler; null until the verb is built, in which case the verb is
// answered like an unknown method.
using verbHandler = std::expected<std::string, pluginapi::Error> (*)(std::string_view params);

struct verbEntry {
  std::string_view verb;
  verbHandler handler;
};

const std::array<verbEntry, 26>& table() {
  static const std::array<verbEntry, 26> t{{
      {"list", nullptr},          {"create", nullptr},       {"delete", nullptr},
      {"status", nullptr},        {"get", nullptr},          {"bindSSL", nullptr},
      {"unbindSSL", nullptr},     {"setRewrite", nullptr},   {"getRewrite", nullptr},
      {"setProxy", nullptr},      {"unsetProxy", nullptr},   {"setRedirect", nullptr},
      {"unsetRedirect", nullptr}, {"disable", nullptr},      {"enable", nullptr},
      {"setIndex", nullptr},      {"clone", nullptr},        {"setPassword", nullptr},
      {"clearPassword", nullptr}, {"traffic", nullptr},      {"setPHP", nullptr},
      {"unsetPHP", nullptr},      {"getPHP", nullptr},       {"rewrite.get", nullptr},
      {"rewrite.set", nullptr},   {"rewrite.remove", nullptr},
  }};
  return t;
}

const verbEntry* lookup(std::string_view verb) {
  for (const auto& e : table())
    if (e.verb == verb) return &e;
  return nullptr;
}

}  // namespace

bool isSiteVerb(std::string_view verb) { return lookup(verb) != nullptr; }

const std::vector<std::string_view>& siteVerbs() {
  static const std::vector<std::string_view> v = [] {
    std::vector<std::string_view> out;
    for (const auto& e : table()) out.push_back(e.verb);
    return out;
  }();
  return v;
}

std::expected<std::string, pluginapi::Error> handleSiteVerb(std::string_view verb, std::string_view method,
                                                            std::string_view params) {
  const verbEntry* e = lookup(verb);
  if (!e) return std::unexpected(pluginapi::Error::make("E_NOTFOUND", "未知方法：" + std::string(verb)));
  if (!e->handler) return std::unexpected(pluginapi::Error::make("E_NOTFOUND", "未知方法：" + std::string(method)));
  return e->handler(params);
}

}  // namespace tarv::host
