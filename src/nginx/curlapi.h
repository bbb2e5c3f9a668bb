// libcurl, loaded when the first root-action client is made. Most requests
// never talk to the root-action endpoint, and linking libcurl directly would
// make every start of the plugin map and relocate its thirty-odd dependencies.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tarv::nginx {

struct CurlApi {
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL*);
  void (*easyReset)(CURL*);
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  const char* (*easyStrerror)(CURLcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
};

// The loaded library (global initialisation done), or nullptr with the
// loader's reason in `why`. Loaded once per process.
const CurlApi* loadCurl(std::string* why = nullptr);

}  // namespace tarv::nginx
