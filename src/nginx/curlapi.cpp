#include "nginx/curlapi.h"

#include <dlfcn.h>

#include <mutex>

namespace tarv::nginx {

namespace {

struct loaded {
  curlAPI api{};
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

loaded load() {
  loaded l;
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    l.why = e ? e : "dlopen libcurl.so.4 failed";
    return l;
  }
  curlAPI& a = l.api;
  l.ok = bind(lib, "curl_global_init", a.global_init, l.why) && bind(lib, "curl_easy_init", a.easy_init, l.why) &&
         bind(lib, "curl_easy_cleanup", a.easy_cleanup, l.why) &&
         bind(lib, "curl_easy_reset", a.easy_reset, l.why) &&
         bind(lib, "curl_easy_setopt", a.easy_setopt, l.why) &&
         bind(lib, "curl_easy_perform", a.easy_perform, l.why) &&
         bind(lib, "curl_easy_getinfo", a.easy_getinfo, l.why) &&
         bind(lib, "curl_easy_strerror", a.easy_strerror, l.why) &&
         bind(lib, "curl_slist_append", a.slist_append, l.why) &&
         bind(lib, "curl_slist_free_all", a.slist_free_all, l.why);
  if (l.ok && a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.ok = false;
    l.why = "curl_global_init failed";
  }
  return l;
}

}  // namespace

const curlAPI* loadCurl(std::string* why) {
  static const loaded l = load();  // the library stays loaded for the process
  if (!l.ok) {
    if (why) *why = l.why;
    return nullptr;
  }
  return &l.api;
}

}  // namespace tarv::nginx
