// libcurl, loaded when the first root-action client is made. Most requests
// never talk to the root-action endpoint, and linking libcurl directly would
// make every start of the plugin map and relocate its thirty-odd dependencies.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tarv::nginx {

struct curlAPI {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded library (global initialisation done), or nullptr with the
// loader's reason in `why`. Loaded once per process.
const curlAPI* loadCurl(std::string* why = nullptr);

}  // namespace tarv::nginx
