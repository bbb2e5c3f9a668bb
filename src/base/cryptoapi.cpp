/*
 * Resolves libcrypto's MD5 digest functions at run time into one table that the whole process
 * shares.
 */
#include "base/cryptoapi.h"

#include "base/dynlib.h"

namespace tarv::base {

namespace {

struct Loaded {
  CryptoApi api{};
  bool ok = false;
  std::string why;
};

Loaded load() {
  Loaded l;
  void* lib = base::openLibrary("libcrypto.so.3", l.why);
  if (!lib) return l;
  auto bind = [&](const char* name, auto& out) { return base::bindSymbol(lib, "libcrypto", name, out, l.why); };
  CryptoApi& a = l.api;
  // The chain stops at the first missing symbol, so why names that one and the later pointers stay
  // null.
  l.ok = bind("EVP_MD_CTX_new", a.mdCtxNew) && bind("EVP_MD_CTX_free", a.mdCtxFree) && bind("EVP_md5", a.md5) &&
         bind("EVP_DigestInit_ex", a.digestInit) && bind("EVP_DigestUpdate", a.digestUpdate) &&
         bind("EVP_DigestFinal_ex", a.digestFinal);
  return l;
}

}  // namespace

const CryptoApi* loadCrypto(std::string* why) {
  static const Loaded kL = load();  // the library stays loaded for the process
  // A failed load is kept too: later calls give the same reason without trying again.
  if (!kL.ok) {
    if (why) *why = kL.why;
    return nullptr;
  }
  return &kL.api;
}

}  // namespace tarv::base
