// Opening a shared library at its first use (libcurl, libcrypto), so that a
// process that never needs it never maps it. The library stays loaded for
// the life of the process; every failure is a text for the caller's answer.
#pragma once

#include <dlfcn.h>

#include <string>

namespace tarv::base {

// dlopen of `soname`, or nullptr with `why` set to dlerror's text.
inline void* openLibrary(const char* soname, std::string& why) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    why = e ? e : std::string("dlopen ") + soname + " failed";
  }
  return lib;
}

// Binds `out` to the symbol `name` of `lib`; false with `why` set to
// "<libName> lacks <name>" when the library has no such symbol.
template <typename F>
bool bindSymbol(void* lib, const char* libName, const char* name, F& out, std::string& why) {
  void* sym = ::dlsym(lib, name);
  if (!sym) {
    why = std::string(libName) + " lacks " + name;
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace tarv::base
