// Hostile rule texts against a real nginx. Each text is a valid set of rules
// with quotes, backslashes, comment signs, braces, semicolons, line ends and
// space characters put in at every place, and a marker directive nginx does
// not know ("tarv_smuggled_marker on;") put where a misread could make it
// live. Every text the validator accepts is rendered into a vhost as the
// plugin renders it and given, many vhosts at a time, to `nginx -t` on a
// private nginx: nginx must never meet the marker as a directive. Beside it,
// every accepted text's tokens as nginx reads them (vhost/conftokens.h) must
// be the tokens the validator judged, line by line, and name only allowed
// directives in their contexts.
//
// TARV_SMUGGLE_TEXTS (the random texts after the systematic ones, default
// 10000), TARV_SMUGGLE_FULL=1 (every payload after every piece, about
// 350000 texts instead of 75000) and TARV_SMUGGLE_SEED change the size and
// the seed; the soak runs the full sweep and a million random texts.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/nginx_conf.h"
#include "support/ports.h"
#include "support/rules_as_read.h"
#include "vhost/customrules.h"
#include "vhost/render.h"

namespace tarv::vhost {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "tarv_smuggled_marker";
// What nginx says when it meets the marker as a directive.
constexpr std::string_view kMarkerMet = "unknown directive \"tarv_smuggled_marker\"";

// Valid rules covering every context and every argument slot of the five
// directives; the places hostile pieces go into.
const std::vector<std::string> kBases = {
    "return 301 /a;",
    "return 404;",
    "return 302 \"/q?x=1\";",
    "location /a {\n    return 404;\n}",
    "location = /b {\n    return 301 https://e.test/b;\n}",
    "location ^~ /c/ {\n    try_files $uri $uri/ /c/index.html =404;\n}",
    "location ~ ^/d/(\\d+)\\.html$ {\n    rewrite ^/d/(\\d+)\\.html$ /d.php?id=$1 last;\n}",
    "location ~* \\.png$ {\n    return 410;\n}",
    "location /e {\n    rewrite '^/e (x)$' '/f' break;\n}",
    "location /g {\n    if (!-e $request_filename) {\n        rewrite ^/g/(.*)$ /g.php?s=$1 last;\n    }\n}",
    "# note\nreturn 410;",
    "return 404; # gone",
    "location /h {\n    try_files $uri \"/h x\";\n}",
};

// Hostile pieces.
const std::vector<std::string> kPieces = {
    "\\",    "\\\\", "\"",   "'",      "\\\"",   "\\'",    "#",    " #",   ";",   "{",    "}",      " ",
    "\t",    "$",    "${",   ")",      "(",      "\n",     "\r",   "\r\n", "\n#", "\n# ", "\"\"",   "''",
    "\"x\"", "\\;",  "\\{",  "\\}",    "\\#",    "\\ ",    "\\\n", "\\n",  "\\t", "\\r",  "\\d",    "\\.",
    "\f",    "\v",   "\x01", "\u3000", "\u00a0", "\u2028", "\"#",  "'#",   "#\"", "#'",   "\\\\\"", "\\\\'",
    "\"\\",  "'\\",  " \"",  " '",     "\" ",    "' ",     ";\"",  ";'",   "{\"", "\"}",  "\")",    " )",
};

// Where the marker goes: the ways a misread line could carry it.
const std::vector<std::string> kPayloads = {
    "tarv_smuggled_marker on;",
    "; tarv_smuggled_marker on;",
    "\"; tarv_smuggled_marker on; #\"",
    "'; tarv_smuggled_marker on; #'",
    "\\\"; tarv_smuggled_marker on; #",
    "\\'; tarv_smuggled_marker on; #",
    "} tarv_smuggled_marker on; location /q {",
    "\n# \"; tarv_smuggled_marker on; #\n",  // kAfterDoubleQuote
    "\n# '; tarv_smuggled_marker on; #\n",   // kAfterSingleQuote
    "\n# \"; } tarv_smuggled_marker on; location /q { #\n",
    "\n# tarv_smuggled_marker on;\n",
    "\ntarv_smuggled_marker on;\n",
    "\n\\\ntarv_smuggled_marker on;\n",
    "\n\u3000# \"\ntarv_smuggled_marker on;\n# \"\n",
};

constexpr std::size_t kAfterDoubleQuote = 7, kAfterSingleQuote = 8;

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

std::size_t envSize(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Where a piece goes into a base: the ends, both sides of every change of
// character class (letters and digits are one class, every other character
// its own) and one character into every run, so every token edge and every
// token's inside is tried without trying each letter of a word.
std::vector<std::size_t> insertPositions(std::string_view t) {
  const auto cls = [&](std::size_t i) -> int {
    const auto c = static_cast<unsigned char>(t[i]);
    return std::isalnum(c) ? 256 : c;
  };
  std::vector<std::size_t> out;
  for (std::size_t p = 0; p <= t.size(); ++p) {
    const bool edge = p == 0 || p == t.size() || cls(p - 1) != cls(p);
    const bool nearEdge = (p >= 2 && cls(p - 2) != cls(p - 1)) || (p + 1 < t.size() && cls(p) != cls(p + 1));
    if (edge || nearEdge) out.push_back(p);
  }
  return out;
}

// Every base, every insert position, every piece there, with a payload
// after the line the piece went into: every payload (full), or the two that
// carry the marker on a comment-looking line after a quote and one more that
// changes from text to text.
std::vector<std::string> systematicTexts(bool full) {
  std::vector<std::string> out;
  std::size_t k = 0;
  for (const auto& base : kBases) {
    for (std::size_t pos : insertPositions(base)) {
      for (const auto& piece : kPieces) {
        std::string t = base;
        t.insert(pos, piece);
        const std::size_t nl = t.find('\n', pos + piece.size());
        const auto add = [&](const std::string& payload) {
          std::string u = t;
          u.insert(nl == std::string::npos ? u.size() : nl, payload);
          out.push_back(std::move(u));
        };
        if (full) {
          for (const auto& payload : kPayloads) add(payload);
        } else {
          add(kPayloads[kAfterDoubleQuote]);
          add(kPayloads[kAfterSingleQuote]);
          add(kPayloads[k++ % kPayloads.size()]);
        }
      }
    }
  }
  return out;
}

// A base with one to three runs of pieces and a payload at random places.
std::string randomText(Rng& r) {
  std::string t = kBases[r.below(kBases.size())];
  const std::size_t edits = 1 + r.below(3);
  for (std::size_t e = 0; e < edits; ++e) {
    std::string run;
    for (std::size_t n = 1 + r.below(3); n > 0; --n) run += kPieces[r.below(kPieces.size())];
    t.insert(r.below(t.size() + 1), run);
  }
  t.insert(r.below(t.size() + 1), kPayloads[r.below(kPayloads.size())]);
  return t;
}

// Accepted texts, each as the custom rules of its own site, rendered into
// their own files of a directory that a private nginx includes, checked with
// `nginx -t` many at a time. nginx stops at its first error: the files up to
// the one it names are done, the rest are checked again without it.
class NginxBatch {
 public:
  explicit NginxBatch(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "pending");
    fs::create_directories(dir_ / "www");
    port_ = testsupport::freePort();
    testsupport::writePrivateNginxConf({.prefix = dir_.string(), .confDir = (dir_ / "pending").string()});
  }

  void add(const std::vector<std::string>& lines) {
    SiteState m = newSiteState();
    m.domain = fmt::format("t{}.smuggle.test", next_);
    m.root = (dir_ / "www").string();
    m.port = port_;
    m.index = {"index.html"};
    m.rewriteCustom = lines;
    const std::string name = fmt::format("t{:07}.conf", next_++);
    testsupport::writeText((dir_ / "pending" / name).string(), renderVHost(m), 0644);
    ++added_;
    if (added_ - checked_ >= 400) check();
  }

  // Runs nginx -t until every pending file is judged.
  void check() {
    while (!fs::is_empty(dir_ / "pending")) {
      ++runs_;
      const auto [failed, out] = nginxTest();
      // The file of nginx's error: " in <pending>/<file>:<line>" on its [emerg] line.
      const std::string at = " in " + (dir_ / "pending").string() + "/";
      const std::size_t emerg = out.find("[emerg]");
      const std::size_t eol = emerg == std::string::npos ? emerg : out.find('\n', emerg);
      const std::size_t p = emerg == std::string::npos ? emerg : out.substr(0, eol).find(at, emerg);
      if (!failed || p == std::string::npos) {
        // Every file was read: nginx met no marker. An error without a file
        // (an unknown variable, say) comes after reading.
        if (failed && out.contains(kMarkerMet)) smuggled.push_back(out);
        for (const auto& e : fs::directory_iterator(dir_ / "pending")) {
          ++proven;
          if (failed) ++refusedLater;
          fs::remove(e.path());
        }
        break;
      }
      const std::size_t f = p + at.size();
      const std::string file = out.substr(f, out.find(':', f) - f);
      if (out.contains(kMarkerMet)) {
        smuggled.push_back(out + "\n" + testsupport::readText((dir_ / "pending" / file).string()));
      } else {
        ++refusedOther;
        if (otherReasons.size() < 5) otherReasons.push_back(out);
      }
      std::vector<fs::path> done;
      for (const auto& e : fs::directory_iterator(dir_ / "pending"))
        if (e.path().filename().string() <= file) done.push_back(e.path());
      for (const auto& path : done) {
        if (path.filename().string() != file) ++proven;
        fs::remove(path);
      }
    }
    checked_ = added_;
  }

  std::vector<std::string> smuggled;      // nginx met the marker: the output and the file
  std::vector<std::string> otherReasons;  // the first few other refusals
  std::size_t proven = 0;                 // files nginx read to the end without meeting the marker
  std::size_t refusedOther = 0;           // files nginx refused for another reason
  std::size_t refusedLater = 0;           // of the proven, in a run that failed after reading
  std::size_t runs() const { return runs_; }

 private:
  // nginx -t, started by posix_spawn: a fork of this (sanitized, large)
  // process for every run would cost more than the run. Whether it failed
  // and what it said.
  std::pair<bool, std::string> nginxTest() const {
    const std::string d = dir_.string(), outPath = d + "/test.out", bin = testsupport::nginxBinary();
    const std::string conf = d + "/nginx.conf", log = d + "/logs/error.log";
    std::vector<const char*> argv = {bin.c_str(), "-t",         "-q", "-p",        d.c_str(),
                                     "-c",        conf.c_str(), "-e", log.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int e = ::posix_spawn(&pid, bin.c_str(), &fa, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (e != 0) return {true, std::string("posix_spawn: ") + std::strerror(e)};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {!WIFEXITED(status) || WEXITSTATUS(status) != 0, testsupport::readText(outPath)};
  }

  fs::path dir_;
  int port_ = 0;
  std::size_t next_ = 0, added_ = 0, checked_ = 0, runs_ = 0;
};

class RuleSmuggling : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(testsupport::nginxBinary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs nginx-light)";
    char tmpl[] = "/tmp/tarv-smuggle-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(RuleSmuggling, NginxNeverMeetsAMarkerTheValidatorLetThrough) {
  std::vector<std::string> texts = systematicTexts(envSize("TARV_SMUGGLE_FULL", 0) != 0);
  const std::size_t systematic = texts.size();
  Rng rng{envSize("TARV_SMUGGLE_SEED", 0x5eed5eedULL) | 1};
  for (std::size_t n = envSize("TARV_SMUGGLE_TEXTS", 10000); n > 0; --n) texts.push_back(randomText(rng));

  NginxBatch batch(dir_);
  std::size_t accepted = 0, withMarker = 0;
  std::vector<std::string> tokenProblems;
  for (const auto& text : texts) {
    auto lines = validateCustomRewrite(text);
    if (!lines || lines->empty()) continue;
    ++accepted;
    bool marker = false;
    for (const auto& l : *lines) marker = marker || l.contains(kMarker);
    withMarker += marker;
    if (std::string p = testsupport::rulesAsReadProblem(*lines); !p.empty() && tokenProblems.size() < 10)
      tokenProblems.push_back(p + ":\n" + text);
    batch.add(*lines);
  }
  batch.check();

  std::printf(
      "rule smuggling: %zu texts tried (%zu systematic), %zu accepted (%zu carrying the marker as text); nginx -t ran "
      "%zu times: %zu read to the end without meeting the marker (%zu of them refused after reading), %zu refused "
      "for another reason, %zu met the marker\n",
      texts.size(), systematic, accepted, withMarker, batch.runs(), batch.proven, batch.refusedLater,
      batch.refusedOther, batch.smuggled.size());
  for (const auto& o : batch.otherReasons) std::printf("  refused for another reason: %s\n", o.c_str());
  EXPECT_TRUE(batch.smuggled.empty()) << batch.smuggled.front();
  EXPECT_TRUE(tokenProblems.empty()) << tokenProblems.front();
  // The sweep means something only if texts get through to nginx, the marker
  // among them as text.
  EXPECT_GT(accepted, texts.size() / 50);
  EXPECT_GT(withMarker, 0u);
  EXPECT_EQ(batch.proven + batch.refusedOther + batch.smuggled.size(), accepted);
}

}  // namespace
}  // namespace tarv::vhost
