#include "vhost/parse.h"

#include "base/strings.h"
#include "settings/siteroot.h"

namespace tarv::vhost {

namespace {

// White space removed at both ends, as base::trimSpace does it; the common
// case of ASCII ends is handled here without decoding.
inline bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80))
    return base::trimSpace(s);
  return s;
}

// Blank-separated fields, as base::fields splits them; ASCII text is split
// here into a reused vector.
void splitFields(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  for (unsigned char c : s)
    if (c >= 0x80) {
      out = base::fields(s);
      return;
    }
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && asciiSpace(s[i])) ++i;
    if (i >= s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && !asciiSpace(s[i])) ++i;
    out.push_back(s.substr(start, i - start));
  }
}

constexpr std::string_view kOpenPrefix = "# >>> tarv-site:";
constexpr std::string_view kClosePrefix = "# <<< tarv-site:";

// Calls f for every line of the text, split at each line feed (a final line
// feed gives one last, empty line).
template <class F>
void forEachLine(std::string_view text, F&& f) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    f(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view cutOneSemicolon(std::string_view s) {
  if (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return s;
}

std::string_view trimAll(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal integer, optionally signed; nullopt when the text is not one or
// does not fit.
std::optional<long long> parseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 0x7fffffffLL + 1) return std::nullopt;
  }
  v = neg ? -v : v;
  if (v > 0x7fffffffLL) return std::nullopt;
  return v;
}

std::optional<int> portNumber(std::string_view s) {
  auto v = parseDecimal(s);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<int>(*v);
}

// Per-line rules shared by the whole-text parsers and the single pass of
// parseSiteState. Each takes a trimmed line.

// The port of a plain "listen" line, or 0.
int listenPortOfLine(std::string_view t) {
  if (!t.starts_with("listen ")) return 0;
  std::vector<std::string_view> f;
  splitFields(t, f);
  if (f.size() < 2 || f[1].find("ssl") != std::string_view::npos) return 0;
  return portNumber(cutOneSemicolon(f[1])).value_or(0);
}

// The names of an "index" line; false when it keeps none.
bool indexOfLine(std::string_view t, std::vector<std::string>& out) {
  if (!t.starts_with("index ")) return false;
  out.clear();
  std::vector<std::string_view> fs;
  // One semicolon ends the directive; the renderer writes the names as read.
  splitFields(cutOneSemicolon(t), fs);
  for (auto f : fs) {
    if (!f.empty() && f != "index") out.emplace_back(f);
  }
  return !out.empty();
}

std::optional<std::string_view> rootOfLine(std::string_view t) {
  if (!t.starts_with("root ")) return std::nullopt;
  return cutOneSemicolon(trimSpace(t.substr(5)));
}

std::optional<std::string_view> authOfLine(std::string_view t) {
  constexpr std::string_view kP = "auth_basic_user_file ";
  if (!t.starts_with(kP)) return std::nullopt;
  // Blanks, semicolons and quotes go from both ends together, as the file
  // renders the name bare.
  std::string_view v = t.substr(kP.size());
  for (std::string_view prev; prev.size() != v.size();) {
    prev = v;
    v = trimAll(trimAll(trimSpace(v), ';'), '"');
  }
  return v;
}

// Block markers: the name of an opening marker, or whether a line closes.
std::optional<std::string_view> openMarkerName(std::string_view t) {
  if (t.size() < 16 || !t.starts_with(kOpenPrefix) || !t.ends_with(">>>")) return std::nullopt;
  if (t.size() < kOpenPrefix.size() + 3) return std::nullopt;
  return trimSpace(t.substr(kOpenPrefix.size(), t.size() - kOpenPrefix.size() - 3));
}
bool isCloseMarker(std::string_view t) { return t.size() >= 16 && t.starts_with(kClosePrefix) && t.ends_with("<<<"); }

// The block scanner, one line at a time.
struct BlockScanner {
  std::vector<BlockEntry>& blocks;
  bool open = false;
  void line(std::string_view raw, std::string_view t) {
    if (!t.empty() && t[0] == '#') {
      if (auto name = openMarkerName(t)) {
        blocks.push_back(BlockEntry{*name, {}});
        blocks.back().body.reserve(8);
        open = true;
        return;
      }
      if (isCloseMarker(t)) {
        open = false;
        return;
      }
    }
    if (open) blocks.back().body.push_back(raw);
  }
};

const BlockEntry* firstBlock(const std::vector<BlockEntry>& blocks, std::string_view key) {
  for (const auto& b : blocks)
    if (b.key == key) return &b;
  return nullptr;
}

bool isVersion(std::string_view s) {
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != dot && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

// The X.Y of a socket file named php[-]X.Y-fpm.sock, or "".
std::string_view versionOfSocketName(std::string_view name) {
  constexpr std::string_view kPre = "php", kSuf = "-fpm.sock";
  if (name.size() <= kPre.size() + kSuf.size() || !name.starts_with(kPre) || !name.ends_with(kSuf)) return {};
  std::string_view mid = name.substr(kPre.size(), name.size() - kPre.size() - kSuf.size());
  if (mid.starts_with('-')) mid.remove_prefix(1);
  return isVersion(mid) ? mid : std::string_view{};
}

}  // namespace

std::vector<BlockEntry> scanBlocks(std::string_view text) {
  std::vector<BlockEntry> blocks;
  BlockScanner s{blocks};
  forEachLine(text, [&](std::string_view raw) { s.line(raw, trimSpace(raw)); });
  return blocks;
}

std::string directiveValue(const std::vector<std::string_view>& body, std::string_view name) {
  for (auto raw : body) {
    const std::string_view t = trimSpace(raw);
    if (t.size() <= name.size() || !t.starts_with(name) || t[name.size()] != ' ') continue;
    // Quotes and blanks go from both ends together: the renderer writes the
    // value bare, so a kept blank or quote would not read back the same.
    std::string_view v = trimSpace(cutOneSemicolon(trimSpace(t.substr(name.size() + 1))));
    for (std::string_view prev; prev.size() != v.size();) {
      prev = v;
      v = trimSpace(trimAll(v, '"'));
    }
    return std::string(v);
  }
  return {};
}

std::string parseRootDirective(std::string_view text) {
  std::optional<std::string_view> root;
  std::vector<BlockEntry> blocks;
  BlockScanner scan{blocks};
  forEachLine(text, [&](std::string_view raw) {
    const std::string_view t = trimSpace(raw);
    if (!root && !(scan.open && blocks.back().key == "rewrite-custom")) root = rootOfLine(t);
    scan.line(raw, t);
  });
  return root ? std::string(*root) : std::string();
}

int parseListenPort(std::string_view text) {
  int port = 0;
  forEachLine(text, [&](std::string_view raw) {
    if (port == 0) port = listenPortOfLine(trimSpace(raw));
  });
  return port;
}

std::vector<std::string> parseIndexDirective(std::string_view text) {
  std::vector<std::string> names;
  bool found = false;
  forEachLine(text, [&](std::string_view raw) {
    if (!found) found = indexOfLine(trimSpace(raw), names);
  });
  if (!found) names.clear();
  return names;
}

std::optional<AuthState> parseAuthState(std::string_view text) {
  std::string_view candidate;
  forEachLine(text, [&](std::string_view raw) {
    if (auto v = authOfLine(trimSpace(raw))) candidate = *v;
  });
  if (candidate.empty()) return std::nullopt;
  return AuthState{std::string(candidate)};
}

int parseSSLListenPort(const std::vector<std::string_view>& body) {
  for (auto raw : body) {
    const std::string_view t = trimSpace(raw);
    if (!t.starts_with("listen ")) continue;
    std::vector<std::string_view> f;
    splitFields(t, f);
    bool ssl = false;
    for (std::size_t i = 1; i < f.size() && !ssl; ++i) ssl = cutOneSemicolon(f[i]) == "ssl";
    if (!ssl || f.size() < 2) continue;
    if (auto p = portNumber(cutOneSemicolon(f[1]))) return *p;
  }
  return 0;
}

std::optional<SslState> parseSSLState(const std::vector<BlockEntry>& blocks) {
  const BlockEntry* b = firstBlock(blocks, "ssl");
  if (!b) return std::nullopt;
  SslState s;
  s.certPath = directiveValue(b->body, "ssl_certificate");
  s.keyPath = directiveValue(b->body, "ssl_certificate_key");
  if (s.certPath.empty() || s.keyPath.empty()) return std::nullopt;
  const int port = parseSSLListenPort(b->body);
  s.tlsPort = port > 0 ? port : 443;
  s.forceHTTPS = firstBlock(blocks, "http-redirect") != nullptr;
  return s;
}

std::string parseRewriteTemplate(const std::vector<BlockEntry>& blocks) {
  const BlockEntry* b = firstBlock(blocks, "rewrite");
  if (!b) return "none";
  for (auto raw : b->body) {
    const std::string_view t = trimSpace(raw);
    if (!t.starts_with("# template:")) continue;
    if (const RewriteTemplate* tpl = findRewriteTemplate(trimSpace(t.substr(11)))) return std::string(tpl->name);
  }
  return "none";
}

std::vector<std::string> parseCustomRewriteBlock(const std::vector<BlockEntry>& blocks) {
  const BlockEntry* b = firstBlock(blocks, "rewrite-custom");
  if (!b) return {};
  std::size_t first = 0, last = b->body.size();
  while (first < last && trimSpace(b->body[first]).empty()) ++first;
  while (last > first && trimSpace(b->body[last - 1]).empty()) --last;
  std::vector<std::string> lines;
  lines.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    std::string_view l = b->body[i];
    if (l.starts_with("    ")) l.remove_prefix(4);
    lines.emplace_back(trimRightBlanks(l));
  }
  return lines;
}

std::optional<ProxyState> parseProxyState(const std::vector<BlockEntry>& blocks) {
  const BlockEntry* b = firstBlock(blocks, "proxy");
  if (!b) return std::nullopt;
  ProxyState p;
  p.upstream = directiveValue(b->body, "proxy_pass");
  if (p.upstream.empty()) return std::nullopt;
  for (auto raw : b->body)
    if (trimSpace(raw) == "# ws: 1") p.ws = true;
  return p;
}

std::vector<RedirectRule> parseRedirectRules(const std::vector<BlockEntry>& blocks) {
  std::vector<RedirectRule> rules;
  std::vector<std::string_view> f;
  for (const auto& b : blocks) {
    if (!b.key.starts_with("redirect:")) continue;
    const std::string ret = directiveValue(b.body, "return");
    splitFields(ret, f);
    if (f.size() != 2) continue;
    const auto code = parseDecimal(f[0]);
    if (!code) continue;
    rules.push_back(RedirectRule{std::string(b.key.substr(9)), std::string(f[1]), static_cast<int>(*code)});
  }
  return rules;
}

std::optional<PhpState> parsePHPState(const std::vector<BlockEntry>& blocks) {
  const BlockEntry* b = firstBlock(blocks, "php");
  if (!b) return std::nullopt;
  const std::string pass = directiveValue(b->body, "fastcgi_pass");
  if (!pass.starts_with("unix:") || pass.size() <= 5) return std::nullopt;
  PhpState p;
  p.socket = pass.substr(5);
  for (auto raw : b->body) {
    const std::string_view t = trimSpace(raw);
    if (!t.starts_with("# version:")) continue;
    const std::string_view offer = trimSpace(t.substr(10));
    if (isVersion(offer)) p.version = std::string(offer);
  }
  if (p.version.empty()) p.version = std::string(versionOfSocketName(base::baseName(p.socket)));
  return p;
}

std::string stripComments(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 1);
  forEachLine(bytes, [&](std::string_view raw) {
    const std::string_view t = trimSpace(raw);
    if (!t.empty() && t[0] == '#') return;
    out.append(raw);
    out.push_back('\n');
  });
  return out;
}

namespace {

// One pass over the text: the plain directives and the blocks together.
SiteState parseWith(std::string_view domain, std::string_view text, const std::string_view* givenRoot) {
  SiteState m;
  m.domain = std::string(domain);
  std::optional<std::string_view> root;
  bool indexFound = false;
  int port = 0;
  std::optional<std::string_view> auth;
  std::vector<BlockEntry> blocks;
  BlockScanner scan{blocks};
  forEachLine(text, [&](std::string_view raw) {
    const std::string_view t = trimSpace(raw);
    // The hand-written rules are the user's lines, not the server's own
    // directives: a root or index among them is not the site's.
    if (t.empty() || (scan.open && blocks.back().key == "rewrite-custom")) {
      scan.line(raw, t);
      return;
    }
    switch (t[0]) {
      case 'r':
        if (!root) root = rootOfLine(t);
        break;
      case 'i':
        if (!indexFound) indexFound = indexOfLine(t, m.index);
        break;
      case 'l':
        if (port == 0) port = listenPortOfLine(t);
        break;
      case 'a':
        if (auto v = authOfLine(t)) auth = v;
        break;
      default:
        break;
    }
    scan.line(raw, t);
  });

  if (root && !root->empty()) {
    m.root = std::string(*root);
  } else {
    m.root = givenRoot ? std::string(*givenRoot) : settings::defaultSiteRoot(settings::readEnvironment(), domain).first;
  }
  if (!indexFound) m.index = {"index.html", "index.htm", "index.php"};
  m.port = port > 0 ? port : 80;
  m.ssl = parseSSLState(blocks);
  m.rewrite = parseRewriteTemplate(blocks);
  m.rewriteCustom = parseCustomRewriteBlock(blocks);
  m.proxy = parseProxyState(blocks);
  // A proxy takes "/" in place of a template (the renderer writes only the
  // proxy), so a hand-edited file with both reads as what it will become.
  if (m.proxy) m.rewrite = "none";
  m.redirects = parseRedirectRules(blocks);
  if (auth && !auth->empty()) m.auth = AuthState{std::string(*auth)};
  m.php = parsePHPState(blocks);
  return m;
}

}  // namespace

SiteState parseSiteState(std::string_view domain, std::string_view text) { return parseWith(domain, text, nullptr); }

SiteState parseSiteState(std::string_view domain, std::string_view text, std::string_view defaultRoot) {
  return parseWith(domain, text, &defaultRoot);
}

}  // namespace tarv::vhost
