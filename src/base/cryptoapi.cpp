#include "base/cryptoapi.h"

#include <dlfcn.h>

namespace tarv::base {

namespace {

struct Loaded {
  CryptoApi api{};
  bool ok = false;
  std::string why;
};

template <typename F>
bool bind(void* lib, const char* name, F& out, std::string& why) {
  void* sym = ::dlsym(lib, name);
  if (!sym) {
    why = std::string("libcrypto lacks ") + name;
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

Loaded load() {
  Loaded l;
  void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    l.why = e ? e : "dlopen libcrypto.so.3 failed";
    return l;
  }
  CryptoApi& a = l.api;
  l.ok = bind(lib, "EVP_MD_CTX_new", a.mdCtxNew, l.why) && bind(lib, "EVP_MD_CTX_free", a.mdCtxFree, l.why) &&
         bind(lib, "EVP_md5", a.md5, l.why) && bind(lib, "EVP_DigestInit_ex", a.digestInit, l.why) &&
         bind(lib, "EVP_DigestUpdate", a.digestUpdate, l.why) && bind(lib, "EVP_DigestFinal_ex", a.digestFinal, l.why);
  return l;
}

}  // namespace

const CryptoApi* loadCrypto(std::string* why) {
  static const Loaded kL = load();  // the library stays loaded for the process
  if (!kL.ok) {
    if (why) *why = kL.why;
    return nullptr;
  }
  return &kL.api;
}

}  // namespace tarv::base
