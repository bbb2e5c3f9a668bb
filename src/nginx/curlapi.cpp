#include "nginx/curlapi.h"

#include <dlfcn.h>

#include <mutex>

namespace tarv::nginx {

namespace {

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string why;
};

template <typename F>
bool bind(void* lib, const char* name, F& out, std::string& why) {
  void* sym = ::dlsym(lib, name);
  if (!sym) {
    why = std::string("libcurl lacks ") + name;
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

Loaded load() {
  Loaded l;
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    l.why = e ? e : "dlopen libcurl.so.4 failed";
    return l;
  }
  CurlApi& a = l.api;
  l.ok =
      bind(lib, "curl_global_init", a.globalInit, l.why) && bind(lib, "curl_easy_init", a.easyInit, l.why) &&
      bind(lib, "curl_easy_cleanup", a.easyCleanup, l.why) && bind(lib, "curl_easy_reset", a.easyReset, l.why) &&
      bind(lib, "curl_easy_setopt", a.easySetopt, l.why) && bind(lib, "curl_easy_perform", a.easyPerform, l.why) &&
      bind(lib, "curl_easy_getinfo", a.easyGetinfo, l.why) && bind(lib, "curl_easy_strerror", a.easyStrerror, l.why) &&
      bind(lib, "curl_slist_append", a.slistAppend, l.why) && bind(lib, "curl_slist_free_all", a.slistFreeAll, l.why);
  if (l.ok && a.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.ok = false;
    l.why = "curl_global_init failed";
  }
  return l;
}

}  // namespace

const CurlApi* loadCurl(std::string* why) {
  static const Loaded kL = load();  // the library stays loaded for the process
  if (!kL.ok) {
    if (why) *why = kL.why;
    return nullptr;
  }
  return &kL.api;
}

}  // namespace tarv::nginx
