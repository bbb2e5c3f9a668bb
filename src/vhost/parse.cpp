#include "vhost/parse.h"

#include "base/strings.h"
#include "settings/siteroot.h"
#include "vhost/render.h"

namespace tarv::vhost {

namespace {

// ' ', '\t', '\n', '\v', '\f' or '\r' (the last five are consecutive codes).
inline bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// White space removed at both ends, as base::trimSpace does it; the common
// case of ASCII ends is handled here without decoding. Every line of a file
// goes through here once, so it stays small enough to inline.
inline std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  // Indentation comes in runs of four blanks: skipped four at a time, the
  // loop ends after one or two steps instead of four or eight.
  while (e - b >= 4 && s.substr(b, 4) == "    ") b += 4;
  while (b < e && asciiSpace(s[b])) ++b;
  while (e > b && asciiSpace(s[e - 1])) --e;
  s = s.substr(b, e - b);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80))
    return base::trimSpace(s);
  return s;
}

// True when every byte of s is ASCII.
bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Calls f for each blank-separated field of s, as base::fields splits them,
// until f returns false. ASCII text is split here, without storing the fields.
template <class F>
void forEachField(std::string_view s, F&& f) {
  if (!isASCII(s)) {
    for (auto field : base::fields(s))
      if (!f(field)) return;
    return;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && asciiSpace(s[i])) ++i;
    if (i >= s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && !asciiSpace(s[i])) ++i;
    if (!f(s.substr(start, i - start))) return;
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

// Per-line rules shared by the whole-text parsers, the block readers and the
// single pass of parseSiteState. Each takes a trimmed line.

// The port of a plain "listen" line, or 0.
int listenPortOfLine(std::string_view t) {
  if (!t.starts_with("listen ")) return 0;
  int port = 0;
  int n = 0;
  forEachField(t, [&](std::string_view f) {
    if (++n < 2) return true;
    if (f.find("ssl") == std::string_view::npos) port = portNumber(cutOneSemicolon(f)).value_or(0);
    return false;
  });
  return port;
}

// The port of a "listen" line that names "ssl" among its parameters, or 0.
int sslListenPortOfLine(std::string_view t) {
  if (!t.starts_with("listen ")) return 0;
  std::string_view second;
  bool ssl = false;
  int n = 0;
  forEachField(t, [&](std::string_view f) {
    ++n;
    if (n == 2) second = f;
    if (n >= 2) ssl = cutOneSemicolon(f) == "ssl";
    return !ssl;
  });
  if (!ssl) return 0;
  return portNumber(cutOneSemicolon(second)).value_or(0);
}

// The names of an "index" line; false when it keeps none.
bool indexOfLine(std::string_view t, std::vector<std::string>& out) {
  if (!t.starts_with("index ")) return false;
  out.clear();
  // One semicolon ends the directive; the renderer writes the names as read.
  forEachField(cutOneSemicolon(t), [&](std::string_view f) {
    if (!f.empty() && f != "index") out.emplace_back(f);
    return true;
  });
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

// The value of a line that starts with `name` and a blank, without one
// trailing ";" and without double quotes at its ends; nullopt for any other line.
std::optional<std::string_view> directiveValueOfLine(std::string_view t, std::string_view name) {
  if (t.size() <= name.size() || !t.starts_with(name) || t[name.size()] != ' ') return std::nullopt;
  // Quotes and blanks go from both ends together: the renderer writes the
  // value bare, so a kept blank or quote would not read back the same.
  std::string_view v = trimSpace(cutOneSemicolon(trimSpace(t.substr(name.size() + 1))));
  for (std::string_view prev; prev.size() != v.size();) {
    prev = v;
    v = trimSpace(trimAll(v, '"'));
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

// Where a line stands among the managed blocks: an opening marker starts a
// block (ending any open one), a closing marker ends the open block whatever
// its name, and every other line belongs to the open block, if any.
enum class LineKind { kOpenMarker, kCloseMarker, kBody, kOutside };

struct BlockCursor {
  bool open = false;
  std::string_view key;      // of the block opened last
  bool customRules = false;  // key is "rewrite-custom"
  LineKind step(std::string_view t) {
    if (!t.empty() && t[0] == '#') {
      if (auto name = openMarkerName(t)) {
        key = *name;
        customRules = key == "rewrite-custom";
        open = true;
        return LineKind::kOpenMarker;
      }
      if (isCloseMarker(t)) {
        open = false;
        return LineKind::kCloseMarker;
      }
    }
    return open ? LineKind::kBody : LineKind::kOutside;
  }
  bool inCustomRules() const { return open && customRules; }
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

// Block readers: what the body of one kind of block says, read one trimmed
// line at a time. The step functions feed them a scanned block's body; the
// single pass of parseSiteState feeds them the lines as it meets them, so
// that no body is stored. The views point into the text.

struct SslReader {
  std::optional<std::string_view> cert, key;  // from the first line naming each
  int port = 0;                               // of the first "listen ... ssl" line with a port
  void line(std::string_view t) {
    if (!cert) cert = directiveValueOfLine(t, "ssl_certificate");
    if (!key) key = directiveValueOfLine(t, "ssl_certificate_key");
    if (port == 0) port = sslListenPortOfLine(t);
  }
  std::optional<SslState> state(bool forceHTTPS) const {
    if (!cert || cert->empty() || !key || key->empty()) return std::nullopt;
    return SslState{std::string(*cert), std::string(*key), forceHTTPS, port > 0 ? port : 443};
  }
};

struct TemplateReader {
  const RewriteTemplate* found = nullptr;  // named by the first "# template:" line that names one
  void line(std::string_view t) {
    if (!found && t.starts_with("# template:")) found = findRewriteTemplate(trimSpace(t.substr(11)));
  }
  std::string name() const { return found ? std::string(found->name) : "none"; }
};

struct ProxyReader {
  std::optional<std::string_view> upstream;  // from the first "proxy_pass" line
  bool ws = false;
  void line(std::string_view t) {
    if (!upstream) upstream = directiveValueOfLine(t, "proxy_pass");
    if (t == "# ws: 1") ws = true;
  }
  std::optional<ProxyState> state() const {
    if (!upstream || upstream->empty()) return std::nullopt;
    return ProxyState{std::string(*upstream), ws};
  }
};

struct PhpReader {
  std::optional<std::string_view> pass;  // from the first "fastcgi_pass" line
  std::string_view version;              // of the last "# version:" line with one
  void line(std::string_view t) {
    if (!pass) pass = directiveValueOfLine(t, "fastcgi_pass");
    if (t.starts_with("# version:")) {
      const std::string_view offer = trimSpace(t.substr(10));
      if (isVersion(offer)) version = offer;
    }
  }
  std::optional<PhpState> state() const {
    if (!pass || !pass->starts_with("unix:") || pass->size() <= 5) return std::nullopt;
    PhpState p;
    p.socket = std::string(pass->substr(5));
    p.version = std::string(version.empty() ? versionOfSocketName(base::baseName(p.socket)) : version);
    return p;
  }
};

// A "redirect:<path>" block: its rule comes from its first "return" line.
struct RedirectReader {
  std::string_view fromPath;
  bool done = false;
  void line(std::string_view t, std::vector<RedirectRule>& rules) {
    if (done) return;
    const auto ret = directiveValueOfLine(t, "return");
    if (!ret) return;
    done = true;
    std::string_view f[2];
    int n = 0;
    forEachField(*ret, [&](std::string_view field) {
      if (n < 2) f[n] = field;
      return ++n <= 2;
    });
    if (n != 2) return;
    const auto code = parseDecimal(f[0]);
    if (code) rules.push_back(RedirectRule{std::string(fromPath), std::string(f[1]), static_cast<int>(*code)});
  }
};

// The hand-written rules of a "rewrite-custom" body: blank lines dropped at
// both ends, the server block's indentation and trailing blanks cut.
std::vector<std::string> customRulesOf(const std::vector<std::string_view>& body) {
  std::size_t first = 0, last = body.size();
  while (first < last && trimSpace(body[first]).empty()) ++first;
  while (last > first && trimSpace(body[last - 1]).empty()) --last;
  std::vector<std::string> lines;
  lines.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    std::string_view l = body[i];
    if (l.starts_with("    ")) l.remove_prefix(4);
    lines.emplace_back(trimRightBlanks(l));
  }
  return lines;
}

template <class Reader>
Reader readBody(const std::vector<std::string_view>& body) {
  Reader r;
  for (auto raw : body) r.line(trimSpace(raw));
  return r;
}

}  // namespace

std::vector<BlockEntry> scanBlocks(std::string_view text) {
  std::vector<BlockEntry> blocks;
  BlockCursor cursor;
  forEachLine(text, [&](std::string_view raw) {
    switch (cursor.step(trimSpace(raw))) {
      case LineKind::kOpenMarker:
        blocks.push_back(BlockEntry{cursor.key, {}});
        break;
      case LineKind::kBody:
        blocks.back().body.push_back(raw);
        break;
      default:
        break;
    }
  });
  return blocks;
}

std::string directiveValue(const std::vector<std::string_view>& body, std::string_view name) {
  for (auto raw : body)
    if (auto v = directiveValueOfLine(trimSpace(raw), name)) return std::string(*v);
  return {};
}

std::string parseRootDirective(std::string_view text) {
  std::optional<std::string_view> root;
  BlockCursor cursor;
  forEachLine(text, [&](std::string_view raw) {
    const std::string_view t = trimSpace(raw);
    if (!root && !cursor.inCustomRules()) root = rootOfLine(t);
    cursor.step(t);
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

int parseSSLListenPort(const std::vector<std::string_view>& body) { return readBody<SslReader>(body).port; }

std::optional<SslState> parseSSLState(const std::vector<BlockEntry>& blocks) {
  const BlockEntry* b = firstBlock(blocks, "ssl");
  if (!b) return std::nullopt;
  return readBody<SslReader>(b->body).state(firstBlock(blocks, "http-redirect") != nullptr);
}

std::string parseRewriteTemplate(const std::vector<BlockEntry>& blocks) {
  const BlockEntry* b = firstBlock(blocks, "rewrite");
  return b ? readBody<TemplateReader>(b->body).name() : "none";
}

std::vector<std::string> parseCustomRewriteBlock(const std::vector<BlockEntry>& blocks) {
  const BlockEntry* b = firstBlock(blocks, "rewrite-custom");
  return b ? customRulesOf(b->body) : std::vector<std::string>{};
}

std::optional<ProxyState> parseProxyState(const std::vector<BlockEntry>& blocks) {
  const BlockEntry* b = firstBlock(blocks, "proxy");
  return b ? readBody<ProxyReader>(b->body).state() : std::nullopt;
}

std::vector<RedirectRule> parseRedirectRules(const std::vector<BlockEntry>& blocks) {
  std::vector<RedirectRule> rules;
  for (const auto& b : blocks) {
    if (!b.key.starts_with("redirect:")) continue;
    RedirectReader r{b.key.substr(9)};
    for (auto raw : b.body) r.line(trimSpace(raw), rules);
  }
  return rules;
}

std::optional<PhpState> parsePHPState(const std::vector<BlockEntry>& blocks) {
  const BlockEntry* b = firstBlock(blocks, "php");
  return b ? readBody<PhpReader>(b->body).state() : std::nullopt;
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

// ---------------------------------------------------------------------------
// Content predicates

int countDirectiveLines(std::string_view text, std::string_view directive) {
  int n = 0;
  if (trimSpace(directive) != directive || directive.empty()) {
    // A line can only equal such a directive line in full; take every line
    // (a final line feed ends the last line and starts none).
    if (text.empty()) return 0;
    if (text.back() == '\n') text.remove_suffix(1);
    forEachLine(text, [&](std::string_view line) {
      if (trimSpace(line) == directive) ++n;
    });
    return n;
  }
  // A line that trims to the directive contains it: look only at the lines
  // that hold an occurrence.
  std::size_t at = 0;
  while ((at = text.find(directive, at)) != std::string_view::npos) {
    const std::size_t nl = text.rfind('\n', at);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (trimSpace(text.substr(begin, end - begin)) == directive) ++n;
    at = end;
  }
  return n;
}

int countServerBlocks(std::string_view content) { return countDirectiveLines(content, "server {"); }

bool hasManagedHeader(std::string_view domain, std::string_view content) {
  const std::string_view first = trimSpace(content.substr(0, content.find('\n')));
  return first.size() == kManagedHeader.size() + domain.size() && first.starts_with(kManagedHeader) &&
         first.substr(kManagedHeader.size()) == domain;
}

bool isManagedVHostContent(std::string_view domain, std::string_view content) {
  return hasManagedHeader(domain, content) && countServerBlocks(content) >= 1;
}

namespace {

// parseSiteState's single pass. Each line is trimmed once, then read for the
// plain directives and by the reader of the block it stands in. Only the first
// block of each name is read, except for redirects, where every block gives a
// rule: the same model as the step functions give over scanBlocks' blocks.
enum class Reading { kNothing, kSsl, kTemplate, kCustomRules, kLaterCustomRules, kProxy, kRedirect, kPhp };

struct SinglePass {
  std::vector<std::string>& index;  // the model's, filled by the first index line that names some
  // The plain directives.
  std::optional<std::string_view> root;
  bool indexFound = false;
  int port = 0;
  std::optional<std::string_view> auth;
  // The blocks.
  Reading now = Reading::kNothing;  // whose body the current line belongs to
  bool seenSsl = false, seenTemplate = false, seenCustomRules = false, seenProxy = false, seenPhp = false;
  bool forceHTTPS = false;  // an "http-redirect" block is present
  SslReader ssl;
  TemplateReader tpl;
  std::vector<std::string_view> customRules;
  ProxyReader proxy;
  PhpReader php;
  RedirectReader redirect;
  std::vector<RedirectRule> redirects;

  void line(std::string_view raw) {
    const std::string_view t = trimSpace(raw);
    if (t.empty()) {
      // Blank lines say nothing, but they are among the hand-written lines.
      if (now == Reading::kCustomRules) customRules.push_back(raw);
      return;
    }
    if (t[0] == '#' && marker(t)) return;
    switch (now) {
      // The hand-written rules are the user's lines, not the server's own
      // directives: a root or index among them is not the site's.
      case Reading::kCustomRules:
        customRules.push_back(raw);
        return;
      case Reading::kLaterCustomRules:
        return;
      case Reading::kNothing:
        break;
      case Reading::kSsl:
        ssl.line(t);
        break;
      case Reading::kTemplate:
        tpl.line(t);
        break;
      case Reading::kProxy:
        proxy.line(t);
        break;
      case Reading::kRedirect:
        redirect.line(t, redirects);
        break;
      case Reading::kPhp:
        php.line(t);
        break;
    }
    plainDirective(t);
  }

  void plainDirective(std::string_view t) {
    switch (t[0]) {
      case 'r':
        if (!root) root = rootOfLine(t);
        break;
      case 'i':
        if (!indexFound) indexFound = indexOfLine(t, index);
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
  }

  // Whether a comment line is a block marker; an opening marker chooses the
  // reader of the lines that follow.
  bool marker(std::string_view t) {
    if (auto name = openMarkerName(t)) {
      now = opened(*name);
      return true;
    }
    if (isCloseMarker(t)) {
      now = Reading::kNothing;
      return true;
    }
    return false;
  }

  Reading opened(std::string_view key) {
    auto first = [](bool& seen, Reading r) {
      if (seen) return Reading::kNothing;
      seen = true;
      return r;
    };
    if (key == "ssl") return first(seenSsl, Reading::kSsl);
    if (key == "rewrite") return first(seenTemplate, Reading::kTemplate);
    if (key == "rewrite-custom")
      return seenCustomRules ? Reading::kLaterCustomRules : first(seenCustomRules, Reading::kCustomRules);
    if (key == "proxy") return first(seenProxy, Reading::kProxy);
    if (key == "php") return first(seenPhp, Reading::kPhp);
    if (key == "http-redirect") forceHTTPS = true;
    if (key.starts_with("redirect:")) {
      redirect = RedirectReader{key.substr(9)};
      return Reading::kRedirect;
    }
    return Reading::kNothing;
  }
};

// The model of the text. A missing root is givenRoot when one is given, else
// the default site root under env.
SiteState parseWith(std::string_view domain, std::string_view text, const std::string_view* givenRoot,
                    const settings::Environment* env) {
  SiteState m;
  m.domain = std::string(domain);
  SinglePass pass{m.index};
  forEachLine(text, [&](std::string_view raw) { pass.line(raw); });

  if (pass.root && !pass.root->empty()) {
    m.root = std::string(*pass.root);
  } else {
    m.root = givenRoot ? std::string(*givenRoot) : settings::defaultSiteRoot(*env, domain).first;
  }
  if (!pass.indexFound) m.index = {"index.html", "index.htm", "index.php"};
  m.port = pass.port > 0 ? pass.port : 80;
  m.ssl = pass.ssl.state(pass.forceHTTPS);
  m.rewrite = pass.tpl.name();
  m.rewriteCustom = customRulesOf(pass.customRules);
  m.proxy = pass.proxy.state();
  m.redirects = std::move(pass.redirects);
  if (pass.auth && !pass.auth->empty()) m.auth = AuthState{std::string(*pass.auth)};
  m.php = pass.php.state();
  return m;
}

}  // namespace

SiteState parseSiteState(std::string_view domain, std::string_view text, const settings::Environment& env) {
  return parseWith(domain, text, nullptr, &env);
}

SiteState parseSiteState(std::string_view domain, std::string_view text, std::string_view defaultRoot) {
  return parseWith(domain, text, &defaultRoot, nullptr);
}

}  // namespace tarv::vhost
