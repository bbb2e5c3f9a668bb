// Render and parse against each other over many generated models: parsing a
// rendered model gives the model back except where the file cannot carry a
// value, and rendering is stable after one parse.
#include <gtest/gtest.h>

#include <random>

#include "base/strings.h"
#include "testdata.h"
#include "vhost/customrules.h"
#include "vhost/parse.h"
#include "vhost/render.h"

namespace tarv::vhost {
namespace {

// A seeded generator: failures reproduce with the seed in the trace.
struct ModelGen {
  // The engine yields the same numbers everywhere, but the standard leaves the method of
  // uniform_int_distribution open, so a seed reproduces a model only with the same standard
  // library.
  std::mt19937_64 rng;
  explicit ModelGen(std::uint64_t seed) : rng(seed) {}

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  // Draws from 1 to 100, so chance(5) holds for the five values 1 to 5, chance(0) never holds and
  // chance(100) always does.
  bool chance(int percent) { return uniform(1, 100) <= percent; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    // v must not be empty, or the upper bound would be -1, below the lower one. The result refers
    // into v: a caller that passes a temporary vector has to copy the value within the same
    // expression, as the calls in next() do.
    return v[static_cast<std::size_t>(uniform(0, static_cast<int>(v.size()) - 1))];
  }
  std::string word(int minLen, int maxLen, std::string_view alphabet) {
    std::string s;
    const int n = uniform(minLen, maxLen);
    for (int i = 0; i < n; ++i)
      s.push_back(alphabet[static_cast<std::size_t>(uniform(0, static_cast<int>(alphabet.size()) - 1))]);
    return s;
  }
  // The word may have length 0, so a bare "/" occurs too.
  std::string path(std::string_view alphabet) { return "/" + word(0, 12, alphabet); }

  // Rule texts the validator accepts; the generated custom lines are drawn from them.
  const std::vector<std::vector<std::string>>& snippets() {
    // Built once, on the first call. A text that the validator refuses throws, since skipping it
    // would quietly shrink what the generator covers.
    static const std::vector<std::vector<std::string>> kS = [] {
      const std::vector<std::string> texts = {
          "location / {\n    try_files $uri $uri/ /index.php?$args;\n}",
          "location ^~ / {\n    return 403;\n}",
          "location = / {\n    return 302 /start;\n}",
          "location /api {\n    try_files $uri /index.php;\n}",
          "location ~ ^/a/(.*)$ {\n  if (!-e $request_filename) {\n    rewrite ^/a/(.*)$ /index.php?s=$1 last;\n  }\n}",
          "# a comment line\nreturn 410;",
          "location ~* \\.(png|jpg)$ {\n\n\ttry_files $uri =404;\n}",
          "location /q {\n    rewrite '^/q x$' \"/r\" last;  # trailing comment\n}",
          "# 中文注释",
      };
      std::vector<std::vector<std::string>> out;
      for (const auto& t : texts) {
        auto r = validateCustomRewrite(t);
        if (!r) throw std::runtime_error(r.error().message);
        out.push_back(*r);
      }
      return out;
    }();
    return kS;
  }

  SiteState next() {
    static const std::vector<std::string> kDomains = {"example.com", "a.example.org", "shop.b-c.example.net", "x1.io"};
    // "none" is listed twice to come up in a quarter of the draws; "joomla" is not a known
    // template and exercises that loss.
    static const std::vector<std::string> kTemplates = {"none",     "none",   "wordpress", "laravel",
                                                        "thinkphp", "discuz", "nextjs",    "joomla"};
    // Neither alphabet has a blank, quote or semicolon, which the parser would cut or split at.
    // Those losses would otherwise have to be modelled in expectedAfterParse.
    static constexpr std::string_view kPathChars = "abcxyz019._-/";
    static constexpr std::string_view kUrlChars = "abz09._~:/?&=%-";
    SiteState m = newSiteState();
    m.domain = pick(kDomains);
    m.root = chance(50) ? "/var/www/" + m.domain : "/srv" + path(kPathChars);
    m.port = chance(90) ? pick(std::vector<int>{80, 8080, 1, 65535, uniform(1, 65535)})
                        : pick(std::vector<int>{0, -1, 65536});
    // No names at all in about 15 of 100 models, which the parser answers with its three defaults.
    // The alphabet has no "i", so a word can never be "index", a name the parser passes over.
    const int nIndex = chance(85) ? uniform(1, 3) : 0;
    for (int i = 0; i < nIndex; ++i) m.index.push_back(word(1, 8, "abcxyz019._-"));
    if (chance(40)) {
      SslState s;
      s.certPath = "/etc/ssl" + path(kPathChars) + ".pem";
      s.keyPath = "/etc/ssl" + path(kPathChars) + ".key";
      // The parser cuts quotes from the ends of a path, so this one does not come back.
      if (chance(5)) s.certPath = "\"" + s.certPath;
      s.forceHTTPS = chance(50);
      s.tlsPort = pick(std::vector<int>{0, 443, 8443, 70000, -3, uniform(1, 65535)});
      m.ssl = s;
    }
    m.rewrite = pick(kTemplates);
    if (chance(25))
      m.proxy = ProxyState{"http://" + word(1, 10, "abc019.") + "z:" + std::to_string(uniform(1, 65535)), chance(50)};
    const int nRedirects = chance(40) ? uniform(1, 4) : 0;
    for (int i = 0; i < nRedirects; ++i) {
      std::string to = chance(50) ? "https://" + word(1, 8, "abc") + ".example.com" + path(kUrlChars) : path(kUrlChars);
      m.redirects.push_back({path("abcxyz019._~-/"), to, pick(std::vector<int>{301, 302, 307, 308})});
    }
    if (chance(30)) m.auth = AuthState{chance(10) ? "" : "/var/lib/tarv/tarv-site-" + m.domain + ".htpasswd"};
    if (chance(35)) {
      for (int i = uniform(1, 3); i > 0; --i)
        for (const auto& l : pick(snippets())) m.rewriteCustom.push_back(l);
      // These three add what the parser trims: blank lines at the ends and blanks behind a line.
      // At least one snippet was added before, so front() has a line to work on.
      if (chance(15)) m.rewriteCustom.insert(m.rewriteCustom.begin(), "");
      if (chance(15)) m.rewriteCustom.push_back("  ");
      if (chance(15)) m.rewriteCustom.front() += " \t";
    }
    if (chance(35)) {
      static const std::vector<std::string> kSockets = {"/run/php/php8.3-fpm.sock", "/run/php/php-7.4-fpm.sock",
                                                        "/run/php/php-fpm.sock", "/var/run/fpm/www.sock"};
      m.php = PhpState{pick(std::vector<std::string>{"", "8.2", "8.3", "7.4"}), pick(kSockets)};
    }
    return m;
  }
};

// Cuts spaces and tabs only, and returns a view into the caller's string, which has to outlive it.
std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The model a rendered file gives back: the documented losses, nothing else.
SiteState expectedAfterParse(SiteState m, std::string_view defaultRoot) {
  // A proxy hides the template, and an unknown name is not recognised when read.
  if (m.proxy || !findRewriteTemplate(m.rewrite)) m.rewrite = "none";
  if (m.index.empty()) m.index = {"index.html", "index.htm", "index.php"};
  if (m.auth && m.auth->hashFile.empty()) m.auth.reset();
  // An out-of-range port is not found; the next listen line is then the TLS one, if any.
  if (m.port < 1 || m.port > 65535) m.port = m.ssl ? m.ssl->effectiveTlsPort() : 80;
  if (m.ssl) {
    m.ssl->tlsPort = m.ssl->effectiveTlsPort();
    // Cuts quotes at both ends only, as the parser does; one inside the path would stay.
    const auto unquote = [](std::string& s) {
      while (!s.empty() && s.front() == '"') s.erase(0, 1);
      while (!s.empty() && s.back() == '"') s.pop_back();
    };
    unquote(m.ssl->certPath);
    unquote(m.ssl->keyPath);
  }
  if (m.php && m.php->version.empty()) {
    const std::string_view base = base::baseName(m.php->socket);
    // These are the only versions that occur in the generator's socket names. A new versioned
    // socket there needs its version here too.
    for (std::string v : {"8.3", "7.4"})
      if (base == "php" + v + "-fpm.sock" || base == "php-" + v + "-fpm.sock") m.php->version = v;
  }
  std::vector<std::string> lines;
  // Trailing blanks go first, then the blank lines at both ends; those between other lines are
  // kept.
  for (const auto& l : m.rewriteCustom) lines.emplace_back(trimRightBlanks(l));
  while (!lines.empty() && base::trimSpace(lines.front()).empty()) lines.erase(lines.begin());
  while (!lines.empty() && base::trimSpace(lines.back()).empty()) lines.pop_back();
  m.rewriteCustom = lines;
  if (m.root.empty()) m.root = std::string(defaultRoot);
  return m;
}

TEST(RoundTrip, GeneratedModels) {
  constexpr std::uint64_t kSeed = 20240611;
  constexpr int kModels = 20000;
  // One generator runs through the whole loop, so model i depends on the draws for the models
  // before it, and repeating a failure means running from the start.
  ModelGen gen(kSeed);
  int exact = 0;
  for (int i = 0; i < kModels; ++i) {
    const SiteState m = gen.next();
    const std::string text = renderVHost(m);
    const std::string defaultRoot = "/var/www/" + m.domain;
    const SiteState back = parseSiteState(m.domain, text, defaultRoot);
    const SiteState want = expectedAfterParse(m, defaultRoot);
    // Stops at the first mismatch, and prints the rendered text beside the seed and the index.
    ASSERT_EQ(back, want) << "seed " << kSeed << " model " << i << "\n" << text;
    const std::string again = renderVHost(back);
    // Parsing once reaches the fixed point: the re-rendered text parses and renders to itself.
    ASSERT_EQ(renderVHost(parseSiteState(m.domain, again, defaultRoot)), again) << "model " << i;
    // And a model that survives the trip unchanged renders to the same bytes.
    if (want == m) {
      // Counted so that the byte comparison is known to have run often: more than 5000 of the
      // 20000 models are required below.
      ++exact;
      ASSERT_EQ(again, text) << "model " << i;
    }
  }
  EXPECT_GT(exact, kModels / 4) << "the generator should mostly produce models the file carries exactly";
}

// The losses that do change the bytes on the second render, each on its own.
TEST(RoundTrip, RenderingChangesOnlyForTheDocumentedLosses) {
  SiteState base = newSiteState();
  base.domain = "example.com";
  base.root = "/var/www/example.com";
  base.port = 80;
  base.index = {"index.html"};
  struct Tc {
    std::string name;
    // A plain function pointer is enough, because none of the lambdas captures anything.
    void (*change)(SiteState&);
    // Whether rendering the parsed model gives the first text again.
    bool sameBytes;
  };
  // The bytes stay the same where the renderer already treats the lost value like its replacement:
  // a TLS port of 0 is written as 443 and read back as 443. They change where the parser supplies
  // a value that the first text did not have, such as the three default index names or the version
  // 8.3 taken from the socket name.
  const std::vector<Tc> cases = {
      {"template beside a proxy",
       [](SiteState& m) {
         m.rewrite = "wordpress";
         m.proxy = ProxyState{"http://a:1", false};
       },
       true},
      {"auth without a file", [](SiteState& m) { m.auth = AuthState{""}; }, true},
      {"TLS port out of range",
       [](SiteState& m) {
         m.ssl = SslState{"/c", "/k", true, 0};
       },
       true},
      {"unknown template", [](SiteState& m) { m.rewrite = "joomla"; }, false},
      {"empty index", [](SiteState& m) { m.index.clear(); }, false},
      {"version from the socket name",
       [](SiteState& m) {
         m.php = PhpState{"", "/run/php/php8.3-fpm.sock"};
       },
       false},
      {"port out of range", [](SiteState& m) { m.port = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SiteState m = base;
    c.change(m);
    const std::string text = renderVHost(m);
    const SiteState back = parseSiteState(m.domain, text, "/var/www/example.com");
    // Each change must really be lost on the way; a model that came back whole would say nothing
    // about losses.
    EXPECT_NE(back, m);
    EXPECT_EQ(renderVHost(back) == text, c.sameBytes);
  }
}

}  // namespace
}  // namespace tarv::vhost
