/*
 * Works on text and paths lexically, without touching the file system. Trimming and field
 * splitting share one test for white space, and both hand back views into the caller's buffer,
 * which must outlive them. The path functions other than baseName rest on cleanPath, whose full
 * pass is skipped when a scan shows that nothing would change. The timestamp functions share one
 * conversion to local time and one zone suffix.
 */
#include "base/strings.h"

#include <fmt/format.h>

#include <ctime>

namespace tarv::base {

namespace {
bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Length of a Unicode white-space sequence at s[i] (besides ASCII), 0 if none.
std::size_t unicodeSpaceAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return asciiSpace(static_cast<char>(b)) ? 1 : 0;
  char32_t cp;
  std::size_t len = pluginapi::decodeRune(s, i, cp);
  // UTF-8 has no one-byte character from 0x80 up, so such a byte counts as text and not as a
  // space.
  if (len == 1) return 0;
  if (cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
      cp == 0x202F || cp == 0x205F || cp == 0x3000)
    return len;
  return 0;
}

std::size_t spaceEndingAt(std::string_view s, std::size_t end) {
  // Returns the length of a white-space rune that ends at s[end-1], 0 if none.
  if (end == 0) return 0;
  if (asciiSpace(s[end - 1])) return 1;
  // The non-ASCII spaces tested for take two bytes (U+0085) or three (U+3000). The decoded length
  // must equal len, or the rune would not end exactly at end.
  for (std::size_t len = 2; len <= 3 && len <= end; ++len) {
    if (unicodeSpaceAt(s, end - len) == len) return len;
  }
  return 0;
}
}  // namespace

std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t l = unicodeSpaceAt(s, b);
    if (l == 0) break;
    b += l;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t l = spaceEndingAt(s, e);
    if (l == 0) break;
    e -= l;
  }
  return s.substr(b, e - b);
}

std::string toLower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters lie outside A to Z and pass unchanged, whatever the locale.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t l;
    while (i < s.size() && (l = unicodeSpaceAt(s, i)) > 0) i += l;
    // Trailing white space ends here, without adding an empty field.
    if (i >= s.size()) break;
    std::size_t start = i;
    while (i < s.size() && unicodeSpaceAt(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    // What follows the last separator is a piece even when empty: "" gives one empty piece, and
    // "a//b" split at '/' gives "a", "" and "b".
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

namespace {

// Whether cleanPath would give back p unchanged: no empty, "." or ".."
// element and no trailing slash (the root alone aside). Most paths the
// plugin builds are, and then cost one scan instead of a split.
bool alreadyClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  std::size_t start = p[0] == '/' ? 1 : 0;
  // For "a/b" start takes the values 0, 2 and 4; 4 is past the size 3 and ends the loop.
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view elem = p.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (alreadyClean(p)) return std::string(p);
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." kept for relative paths
  for (auto elem : split(p, '/')) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only an element after the kept ".." run can be cancelled. "a/../../b" drops "a", keeps the
      // second ".." and gives "../b"; in "/../a" nothing lies above the root, so the ".." vanishes
      // and "/a" is left.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  // Reached when a relative path cancels itself out, as "a/.." does.
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // An empty side must not add a slash: "" and "b" would otherwise become "/b", an absolute path.
  // A leading slash in b does not restart the path, so "a" and "/b" give "a/b".
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s.append(a);
  s.push_back('/');
  s.append(b);
  if (alreadyClean(s)) return s;
  return cleanPath(s);
}

bool pathWithin(std::string_view p, std::string_view dir) {
  std::string cp = cleanPath(p), cd = cleanPath(dir);
  if (cp == cd) return true;
  // The root already ends in the slash that the test below expects after the prefix, so it needs
  // its own case.
  if (cd == "/") return cp.size() > 1 && cp[0] == '/';
  // The slash after the prefix keeps the match on an element border: "/a/bc" begins with "/a/b"
  // but does not lie inside it.
  return cp.size() > cd.size() && cp.compare(0, cd.size(), cd) == 0 && cp[cd.size()] == '/';
}

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto pos = p.rfind('/');
  if (pos == std::string_view::npos || p.size() == 1) return p;
  return p.substr(pos + 1);
}

std::string dirName(std::string_view p) {
  auto pos = p.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // The slash stays in the piece so that "/a" gives "/"; without it cleanPath would get "" and
  // answer ".".
  return cleanPath(p.substr(0, pos + 1));
}

namespace {
std::string zoneSuffix(const std::tm& tm) {
  long off = tm.tm_gmtoff;
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, or hours and minutes would each carry it: -12600 gives "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::tm localParts(std::chrono::system_clock::time_point t, long& nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  nanos = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1.5 s
  // splits into -1 and -500000000, and becomes -2 s plus 500000000 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}
}  // namespace

std::string rfc3339Nano(std::chrono::system_clock::time_point t) {
  long nanos;
  std::tm tm = localParts(t, nanos);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // The padding to nine digits keeps the place value: 50000000 ns becomes "050000000" and then
    // ".05", not ".5".
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + zoneSuffix(tm);
}

std::string rfc3339Millis(std::chrono::system_clock::time_point t) {
  long nanos;
  std::tm tm = localParts(t, nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, nanos / 1000000, zoneSuffix(tm));
}

}  // namespace tarv::base
