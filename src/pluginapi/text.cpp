/*
 * Decodes, checks, repairs and quotes UTF-8 one code point at a time. decodeRune is the base: the
 * loops advance by the length it returns and take length 1 on a byte of 0x80 or above as invalid,
 * which is how a bad byte differs from a genuine U+FFFD, whose length is 3. appendUTF8 is the
 * reverse step, and quote asks printableRune which code points may stand unescaped.
 */
#include "pluginapi/text.h"

namespace tarv::pluginapi {

// i must be below s.size(). The lead byte gives the number of continuation bytes and the first
// payload bits, and each further byte adds six: E2 82 AC starts at 2, becomes 0x82, then 0x20AC. A
// failure consumes one byte only, so decoding resumes at the very next byte.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  cp = 0xFFFD;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, min = 0x10000, cp = b0 & 0x07;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  // The sequence takes need + 1 bytes: E2 82 at the end leaves 2 with need 2 and is refused before
  // the loop could read past the view.
  if (s.size() - i <= need) {
    cp = 0xFFFD;
    return 1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Correct bit patterns can still be invalid: E0 80 80 is an overlong zero, ED A0 80 the
  // surrogate U+D800, and F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  return need + 1;
}

bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Fast path over ASCII.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = decodeRune(s, i, cp);
    if (len == 1) return false;
    i += len;
  }
  return true;
}

// The caller must pass a valid code point: a surrogate would be encoded unchecked, into bytes that
// decodeRune refuses.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string repairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = decodeRune(s, i, cp);
    if (len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      appendUTF8(out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool printableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;      // C1 controls and no-break space
  if (r == 0xAD) return false;                   // soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // separators, embedding marks
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // non-characters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The last two code points of every plane are non-characters: 0xFFFE and 0x1FFFF both mask to
  // 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;  // tags, private use planes
  return r <= 0x10FFFF;
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len = decodeRune(s, i, cp);
    if (len == 1 && b >= 0x80) {  // invalid byte
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      ++i;
      continue;
    }
    i += len;
    // Double quote and backslash count as printable, so they must be caught before the
    // printableRune test; each continue here goes on with the next code point of the for loop.
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (printableRune(cp)) {
      appendUTF8(out, cp);
    } else if (cp < 0x80) {
      out += "\\x";
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 15]);
    } else if (cp < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(cp >> sh) & 15]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(cp >> sh) & 15]);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tarv::pluginapi
