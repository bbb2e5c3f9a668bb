// libcrypto, loaded when the first hash is made. Only the password verbs
// hash anything, and linking libcrypto directly would make every start of
// the plugin map and relocate it (a millisecond and more than a mebibyte of
// resident memory for a plugin that never sets a password).
#pragma once

#include <openssl/evp.h>

#include <string>

namespace tarv::base {

struct CryptoApi {
  EVP_MD_CTX* (*mdCtxNew)();
  void (*mdCtxFree)(EVP_MD_CTX*);
  const EVP_MD* (*md5)();
  int (*digestInit)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
  int (*digestUpdate)(EVP_MD_CTX*, const void*, size_t);
  int (*digestFinal)(EVP_MD_CTX*, unsigned char*, unsigned int*);
};

// The loaded library, or nullptr with the loader's reason in `why`. Loaded
// once per process.
const CryptoApi* loadCrypto(std::string* why = nullptr);

}  // namespace tarv::base
