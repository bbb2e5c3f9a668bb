#include "vhost/render.h"

#include <charconv>

#include "vhost/customrules.h"

namespace tarv::vhost {

namespace {

constexpr std::string_view kIndent = "    ";

// Where the rendered pieces go. Every writing function below takes either
// sink as its template parameter Writer, so that each piece's append or
// comparison is inlined where the piece is written.

// The decimal digits of v.
struct Digits {
  char buf[16];
  std::size_t size;
  explicit Digits(int v) : size(static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)) {}
  std::string_view view() const { return {buf, size}; }
};

// Appends the pieces to the text being built (renderVHost).
struct Appender {
  std::string& out;
  Appender& operator<<(std::string_view s) {
    out.append(s);
    return *this;
  }
  Appender& operator<<(char c) {
    out.push_back(c);
    return *this;
  }
  Appender& operator<<(int v) { return *this << Digits(v).view(); }
};

// Compares the pieces with an expected text (rendersTo); after the first
// difference the rest is not compared.
struct Comparer {
  std::string_view rest;
  bool same = true;
  Comparer& operator<<(std::string_view s) {
    if (same && rest.starts_with(s)) {
      rest.remove_prefix(s.size());
    } else {
      same = false;
    }
    return *this;
  }
  Comparer& operator<<(char c) {
    if (same && !rest.empty() && rest.front() == c) {
      rest.remove_prefix(1);
    } else {
      same = false;
    }
    return *this;
  }
  Comparer& operator<<(int v) { return *this << Digits(v).view(); }
  // Whether every piece matched and the expected text is used up.
  bool matchedAll() const { return same && rest.empty(); }
};

// The constant runs of lines below are joined once per process and written
// as one piece each: line by line they were most of the pieces of a file.

// The lines of a rewrite template (one of rewriteTemplates()), each followed
// by a line feed.
std::string_view templateText(const RewriteTemplate& t) {
  static const std::vector<std::string> kTexts = [] {
    std::vector<std::string> v;
    for (const auto& tpl : rewriteTemplates()) {
      std::string s;
      for (auto l : tpl.lines) (s += l) += '\n';
      v.push_back(std::move(s));
    }
    return v;
  }();
  return kTexts[static_cast<std::size_t>(&t - rewriteTemplates().data())];
}

// The php block's "fastcgi_param" lines.
std::string_view fastcgiParamLines() {
  static const std::string kText = [] {
    std::string s;
    for (auto v : fastcgiParams()) ((s += "        fastcgi_param ") += v) += '\n';
    return s;
  }();
  return kText;
}

// The markers of a block inside the server block. Runs of constant lines
// below are single literals: each piece costs an append, or a comparison in
// rendersTo.
template <class Writer>
void writeOpen(Writer& w, std::string_view name) {
  w << "    # >>> tarv-site:" << name << " >>>\n";
}
template <class Writer>
void writeClose(Writer& w, std::string_view name) {
  w << "    # <<< tarv-site:" << name << " <<<\n";
}

template <class Writer>
void writeHTTPRedirectServer(Writer& w, const SiteState& m) {
  w << "# >>> tarv-site:http-redirect >>>\n"
       "server {\n"
       "    listen "
    << m.port << ";\n";
  w << "    server_name " << m.domain << ";\n";
  w << kIndent << kCoverageLine << '\n';
  const int tls = m.ssl->effectiveTlsPort();
  if (tls == 443) {
    w << "    return 301 https://$host$request_uri;\n";
  } else {
    w << "    return 301 https://$host:" << tls << "$request_uri;\n";
  }
  w << "}\n"
       "# <<< tarv-site:http-redirect <<<\n";
}

template <class Writer>
void writeSSLBlock(Writer& w, const SslState& s) {
  writeOpen(w, "ssl");
  w << "    listen " << s.effectiveTlsPort() << " ssl;\n";
  w << "    ssl_certificate \"" << s.certPath << "\";\n";
  w << "    ssl_certificate_key \"" << s.keyPath << "\";\n";
  w << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
       "    ssl_ciphers "
       "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-"
       "SHA384;\n"
       "    ssl_prefer_server_ciphers on;\n"
       "    ssl_session_cache shared:SSL:10m;\n"
       "    ssl_session_timeout 1d;\n";
  writeClose(w, "ssl");
}

template <class Writer>
void writeCustomRewriteBlock(Writer& w, const std::vector<std::string>& lines) {
  writeOpen(w, "rewrite-custom");
  for (const auto& l : lines) w << kIndent << l << '\n';
  writeClose(w, "rewrite-custom");
}

template <class Writer>
void writeAuthBlock(Writer& w, const SiteState& m) {
  writeOpen(w, "auth");
  w << "    auth_basic \"tarv site " << m.domain << "\";\n";
  w << "    auth_basic_user_file " << m.auth->hashFile << ";\n";
  writeClose(w, "auth");
}

template <class Writer>
void writeProxyBlock(Writer& w, const ProxyState& p) {
  writeOpen(w, "proxy");
  if (p.ws) w << "    # ws: 1\n";
  w << "    location / {\n"
       "        proxy_pass "
    << p.upstream
    << ";\n"
       "        proxy_set_header Host $host;\n"
       "        proxy_set_header X-Real-IP $remote_addr;\n"
       "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
       "        proxy_set_header X-Forwarded-Proto $scheme;\n";
  if (p.ws) {
    w << "        proxy_http_version 1.1;\n"
         "        proxy_set_header Upgrade $http_upgrade;\n"
         "        proxy_set_header Connection \"upgrade\";\n";
  }
  w << "    }\n";
  writeClose(w, "proxy");
}

template <class Writer>
void writeRewriteBlock(Writer& w, const std::string& name) {
  writeOpen(w, "rewrite");
  w << "    # template: " << name << '\n';
  if (const RewriteTemplate* t = findRewriteTemplate(name)) w << templateText(*t);
  writeClose(w, "rewrite");
}

template <class Writer>
void writeContentBlock(Writer& w, const SiteState& m) {
  if (m.proxy) {
    writeProxyBlock(w, *m.proxy);
  } else if (m.rewrite != "none") {
    writeRewriteBlock(w, m.rewrite);
  } else if (!m.rewriteCustom.empty() && hasCustomRootLocation(m.rewriteCustom)) {
    // The hand-written lines already serve "/".
  } else {
    w << "    location / {\n"
         "        try_files $uri $uri/ =404;\n"
         "    }\n";
  }
}

template <class Writer>
void writePHPBlock(Writer& w, const PhpState& p) {
  writeOpen(w, "php");
  if (!p.version.empty()) w << "    # version: " << p.version << '\n';
  w << "    location ~ \\.php$ {\n"
       "        try_files $uri =404;\n"
       "        fastcgi_pass unix:"
    << p.socket
    << ";\n"
       "        fastcgi_index index.php;\n"
    << fastcgiParamLines();
  w << "    }\n";
  writeClose(w, "php");
}

template <class Writer>
void writeRedirectBlock(Writer& w, const std::string& fromPath, const std::string& toURL, int code) {
  w << "    # >>> tarv-site:redirect:" << fromPath << " >>>\n";
  w << "    location = " << fromPath << " {\n";
  w << "        return " << code << ' ' << toURL << ";\n";
  w << "    }\n"
       "    # <<< tarv-site:redirect:"
    << fromPath << " <<<\n";
}

std::size_t estimateSize(const SiteState& m) {
  std::size_t n = 640 + 3 * m.domain.size() + m.root.size();
  if (m.ssl) n += 560 + m.ssl->certPath.size() + m.ssl->keyPath.size();
  if (m.ssl && m.ssl->forceHTTPS) n += 240;
  for (const auto& l : m.rewriteCustom) n += l.size() + 5;
  if (m.auth) n += 140 + m.auth->hashFile.size();
  if (m.proxy) n += 420 + m.proxy->upstream.size();
  if (m.rewrite != "none") n += 900;
  if (m.php) n += 1100 + m.php->socket.size();
  for (const auto& r : m.redirects) n += 150 + 3 * r.fromPath.size() + r.toURL.size();
  return n;
}

}  // namespace

std::string openMarker(std::string_view name) { return "# >>> tarv-site:" + std::string(name) + " >>>"; }
std::string closeMarker(std::string_view name) { return "# <<< tarv-site:" + std::string(name) + " <<<"; }

namespace {

template <class Writer>
void writeVHost(Writer& w, const SiteState& m) {
  w << kManagedHeader << m.domain << '\n';
  w << "# 本片段由 site 插件生成；禁止抢占默认站点（红队 R6）。\n";
  const bool forced = m.ssl && m.ssl->forceHTTPS;
  if (forced) writeHTTPRedirectServer(w, m);
  w << "server {\n";
  if (!forced) w << "    listen " << m.port << ";\n";
  w << "    server_name " << m.domain << ";\n";
  if (m.ssl) writeSSLBlock(w, *m.ssl);
  w << kIndent << kCoverageLine << '\n';
  if (!m.rewriteCustom.empty()) writeCustomRewriteBlock(w, m.rewriteCustom);
  w << "    root " << m.root << ";\n";
  if (!m.index.empty()) {
    w << "    index";
    for (const auto& i : m.index) w << ' ' << i;
    w << ";\n";
  }
  if (m.auth && !m.auth->hashFile.empty()) writeAuthBlock(w, m);
  writeContentBlock(w, m);
  if (m.php) writePHPBlock(w, *m.php);
  for (const auto& r : m.redirects) writeRedirectBlock(w, r.fromPath, r.toURL, r.code);
  w << "}\n";
}

}  // namespace

std::string renderVHost(const SiteState& m) {
  std::string out;
  out.reserve(estimateSize(m));
  Appender w{out};
  writeVHost(w, m);
  return out;
}

bool rendersTo(const SiteState& m, std::string_view text) {
  Comparer w{text};
  writeVHost(w, m);
  return w.matchedAll();
}

}  // namespace tarv::vhost
