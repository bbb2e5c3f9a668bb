/*
 * Loads libcurl at run time, binds the functions the plugin calls into one table and initialises
 * the library, with the result, good or bad, kept for the life of the process.
 */
#include "nginx/curlapi.h"

#include <mutex>

#include "base/dynlib.h"

namespace tarv::nginx {

namespace {

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string why;
};

Loaded load() {
  Loaded l;
  void* lib = base::openLibrary("libcurl.so.4", l.why);
  if (!lib) return l;
  auto bind = [&](const char* name, auto& out) { return base::bindSymbol(lib, "libcurl", name, out, l.why); };
  CurlApi& a = l.api;
  // The chain stops at the first symbol that cannot be bound, and global initialisation runs only
  // once the whole table is filled.
  l.ok = bind("curl_global_init", a.globalInit) && bind("curl_easy_init", a.easyInit) &&
         bind("curl_easy_cleanup", a.easyCleanup) && bind("curl_easy_reset", a.easyReset) &&
         bind("curl_easy_setopt", a.easySetopt) && bind("curl_easy_perform", a.easyPerform) &&
         bind("curl_easy_getinfo", a.easyGetinfo) && bind("curl_easy_strerror", a.easyStrerror) &&
         bind("curl_slist_append", a.slistAppend) && bind("curl_slist_free_all", a.slistFreeAll);
  if (l.ok && a.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.ok = false;
    l.why = "curl_global_init failed";
  }
  return l;
}

}  // namespace

const CurlApi* loadCurl(std::string* why) {
  // A failed load is remembered too: later calls return the same reason without trying again.
  static const Loaded kL = load();  // the library stays loaded for the process
  if (!kL.ok) {
    if (why) *why = kL.why;
    return nullptr;
  }
  return &kL.api;
}

}  // namespace tarv::nginx
