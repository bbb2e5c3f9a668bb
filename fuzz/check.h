// The property check every fuzz target uses: a failed property aborts with
// the file and line, which libFuzzer reports as a crash with its input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tarv::fuzz {
inline void checkAt(bool ok, const char* file, int line, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed at %s:%d: %s\n", file, line, what);
  std::abort();
}
}  // namespace tarv::fuzz

#define FUZZ_CHECK(ok) ::tarv::fuzz::checkAt((ok), __FILE__, __LINE__, #ok)
