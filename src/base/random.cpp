/*
 * Reads bytes from the kernel's random source and writes bytes as hex digits; randomID chains the
 * two, so a failed read comes back as its Fault and not as a short identifier.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace tarv::base {

pluginapi::Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked for, so the loop continues from got.
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pluginapi::Fault::os(errno, "getrandom"));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

pluginapi::Result<std::string> randomID() {
  auto b = randomBytes(16);
  if (!b) return std::unexpected(b.error());
  return hexEncode(*b);
}

}  // namespace tarv::base
