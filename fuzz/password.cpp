// Any bytes as a password file and as a password and salt: the first entry
// read is the one a plain reading of the lines gives, and apr1Crypt equals a
// separate implementation of the APR1 MD5-crypt algorithm written here over
// OpenSSL's MD5 digest.
//
// Input: byte 0 splits the rest into password (first part) and salt; the
// whole input is also read as a password file.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "check.h"
#include "site/authfile.h"

using namespace tarv::site;

namespace {

using Block = std::array<unsigned char, 16>;

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { FUZZ_CHECK(ctx_ && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(const void* p, std::size_t n) { FUZZ_CHECK(EVP_DigestUpdate(ctx_, p, n) == 1); }
  void update(std::string_view s) { update(s.data(), s.size()); }
  Block final() {
    Block b{};
    unsigned int n = 0;
    FUZZ_CHECK(EVP_DigestFinal_ex(ctx_, b.data(), &n) == 1 && n == 16);
    return b;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// APR1: MD5-crypt with the magic "$apr1$", 1000 rounds, the crypt base-64
// alphabet and its byte order.
std::string referenceApr1(std::string_view pw, std::string_view salt) {
  constexpr std::string_view magic = "$apr1$";
  constexpr char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (salt.substr(0, magic.size()) == magic) salt = salt.substr(magic.size());
  salt = salt.substr(0, salt.find('$'));
  salt = salt.substr(0, 8);
  if (salt.empty()) salt = "jutmipow";

  Block alt;
  {
    Digest d;
    d.update(pw);
    d.update(salt);
    d.update(pw);
    alt = d.final();
  }
  Block f;
  {
    Digest d;
    d.update(pw);
    d.update(magic);
    d.update(salt);
    std::size_t n = pw.size();
    while (n > 16) {
      d.update(alt.data(), 16);
      n -= 16;
    }
    d.update(alt.data(), n);
    const unsigned char zero = 0;
    for (std::size_t bits = pw.size(); bits > 0; bits >>= 1) {
      if (bits & 1)
        d.update(&zero, 1);
      else
        d.update(pw.data(), 1);
    }
    f = d.final();
  }
  for (int round = 0; round < 1000; ++round) {
    Digest d;
    const bool odd = round % 2 == 1;
    if (odd)
      d.update(pw);
    else
      d.update(f.data(), f.size());
    if (round % 3 != 0) d.update(salt);
    if (round % 7 != 0) d.update(pw);
    if (odd)
      d.update(f.data(), f.size());
    else
      d.update(pw);
    f = d.final();
  }

  std::string out = std::string(magic) + std::string(salt) + "$";
  auto put = [&](unsigned a, unsigned b, unsigned c, int chars) {
    unsigned long v = (static_cast<unsigned long>(a) << 16) | (static_cast<unsigned long>(b) << 8) | c;
    for (int i = 0; i < chars; ++i, v >>= 6) out.push_back(alphabet[v % 64]);
  };
  put(f[0], f[6], f[12], 4);
  put(f[1], f[7], f[13], 4);
  put(f[2], f[8], f[14], 4);
  put(f[3], f[9], f[15], 4);
  put(f[4], f[10], f[5], 4);
  put(0, 0, f[11], 2);
  return out;
}

// The first line (trimmed of white space) that is not empty, not a comment, and
// holds a ":" after at least one byte.
std::optional<AuthEntry> referenceEntry(std::string_view content) {
  std::size_t at = 0;
  while (at <= content.size()) {
    std::size_t end = content.find('\n', at);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(at, end - at);
    at = end + 1;
    line = tarv::base::trimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    return AuthEntry{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(readAuthEntry(all) == referenceEntry(all));

  if (size == 0 || size > 400) return 0;
  const std::string_view rest = all.substr(1);
  const std::size_t cut = std::min<std::size_t>(data[0], rest.size());
  const std::string_view pw = rest.substr(0, cut), salt = rest.substr(cut);
  const std::string h = apr1Crypt(pw, salt);
  FUZZ_CHECK(h == referenceApr1(pw, salt));
  FUZZ_CHECK(h.starts_with("$apr1$") && h.size() <= 6 + 8 + 1 + 22 && h.size() >= 6 + 1 + 1 + 22);
  // A stored hash serves as its own salt.
  FUZZ_CHECK(apr1Crypt(pw, h) == h);
  return 0;
}
