// Parse+render of vhost files (every request of the plugin does this for every
// managed site) and validation of a rewrite text at the size limit.
#include <benchmark/benchmark.h>

#include <string>

#include "vhost/customrules.h"
#include "vhost/parse.h"
#include "vhost/render.h"

using namespace tarv::vhost;

namespace {

// Times the cycle of parsing a rendered site file and rendering it again, its single steps, and
// the rewrite validator. Models and input texts are built before each timed loop, so only the
// calls under test are measured. Two helpers hold the shared loops and take the model as a
// parameter; thin benchmark functions choose the small site or the large one grown from it. The
// validator benchmarks first make sure that their generated text is accepted.
SiteState typicalSite() {
  SiteState m = newSiteState();
  m.domain = "shop.example.com";
  m.root = "/var/www/shop.example.com";
  m.port = 80;
  m.index = {"index.php", "index.html"};
  m.ssl = SslState{"/etc/tarv/certs/shop.example.com/fullchain.pem", "/etc/tarv/certs/shop.example.com/privkey.pem",
                   true, 443};
  m.rewrite = "wordpress";
  m.php = PhpState{"8.3", "/run/php/php8.3-fpm.sock"};
  return m;
}

SiteState largeSite() {
  SiteState m = typicalSite();
  for (int i = 0; i < 32; ++i)
    m.redirects.push_back(
        {"/old/page-" + std::to_string(i) + ".html", "https://shop.example.com/new/page-" + std::to_string(i), 301});
  // The named template gives way to custom lines: 25 groups of 4 lines make the 100 that the
  // benchmark names state.
  m.rewrite = "none";
  for (int i = 0; i < 25; ++i) {
    const std::string n = std::to_string(i);
    m.rewriteCustom.push_back("location ~ ^/legacy" + n + "/(.*)\\.html$ {");
    m.rewriteCustom.push_back("    rewrite ^/legacy" + n + "/(.*)\\.html$ /index.php?page=$1&section=" + n + " last;");
    m.rewriteCustom.push_back("    try_files $uri $uri/ /index.php?$query_string;");
    m.rewriteCustom.push_back("}");
  }
  return m;
}

void parseRender(benchmark::State& state, const SiteState& m) {
  // Rendered once outside the loop, so the input of each parse is the renderer's own output.
  const std::string text = renderVHost(m);
  for (auto _ : state) {
    SiteState back = parseSiteState(m.domain, text, "/var/www/default");
    std::string again = renderVHost(back);
    benchmark::DoNotOptimize(again);
  }
  // Each iteration counts the file size once although the text is both parsed and rendered, so the
  // rate is file bytes per full cycle.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["file_bytes"] = static_cast<double>(text.size());
}

void BM_ParseRenderTypical(benchmark::State& state) { parseRender(state, typicalSite()); }
void BM_ParseRender32Redirects100Custom(benchmark::State& state) { parseRender(state, largeSite()); }

// The same check without building the rendering.
void parseRendersTo(benchmark::State& state, const SiteState& m) {
  const std::string text = renderVHost(m);
  for (auto _ : state) {
    SiteState back = parseSiteState(m.domain, text, "/var/www/default");
    benchmark::DoNotOptimize(rendersTo(back, text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseRendersToTypical(benchmark::State& state) { parseRendersTo(state, typicalSite()); }
void BM_ParseRendersTo32Redirects100Custom(benchmark::State& state) { parseRendersTo(state, largeSite()); }

void BM_Render(benchmark::State& state) {
  const SiteState m = typicalSite();
  for (auto _ : state) benchmark::DoNotOptimize(renderVHost(m));
}
void BM_RendersTo(benchmark::State& state) {
  const SiteState m = typicalSite();
  const std::string text = renderVHost(m);
  for (auto _ : state) benchmark::DoNotOptimize(rendersTo(m, text));
}
void BM_Parse(benchmark::State& state) {
  const std::string text = renderVHost(typicalSite());
  // The domain is written out again here and has to match typicalSite's, whose rendering is the
  // input.
  for (auto _ : state) benchmark::DoNotOptimize(parseSiteState("shop.example.com", text, "/var/www/default"));
}

// 100 lines, just under 32 KiB: 25 groups of a regex location, a rewrite, a
// long comment and the closing brace.
std::string rules32KiB() {
  // The start is 71 bytes long and each appended piece 18, so nine rounds reach 233 and the ending
  // makes 240. The added captures come after the first three, so $1 to $3 keep their meaning.
  std::string regex = "^/catalog/(electronics|books|garden|toys|kitchen)/([a-z0-9-]+)/([0-9]+)";
  while (regex.size() < 230) regex += "/(p|page)-([0-9]+)";
  regex += "\\.html$";
  std::string groups;
  for (int i = 0; i < 25; ++i) {
    groups += "location ~* " + regex + " {\n";
    groups +=
        "    rewrite " + regex + " /index.php?route=catalog&cat=$1&slug=$2&id=$3&n=" + std::to_string(i) + " last;\n";
    // The marker must occur nowhere else in a group, because the loop below puts a comment in
    // place of each one it finds.
    groups += "    # @@\n";
    groups += "}\n";
  }
  // Spread the remaining bytes over the comments as CJK text.
  const std::size_t budget = kCustomRewriteMaxBytes - (groups.size() - 25 * 2) - 1;
  // Integer division rounds down, so the text cannot pass the limit. With a limit of 32768 bytes,
  // the groups without markers take 14340, the budget is 18427 and each comment gets 245
  // characters, which ends at 32714 bytes.
  const std::size_t perComment = budget / 25 / 3;  // characters of 3 bytes each
  std::string comment;
  for (std::size_t i = 0; i < perComment; ++i) comment += "规";
  std::string out;
  // The loop ends when the search finds no further marker; the tail after the last one is copied
  // first.
  for (std::size_t p = 0;;) {
    std::size_t q = groups.find("@@", p);
    if (q == std::string::npos) {
      out += groups.substr(p);
      break;
    }
    out += groups.substr(p, q - p) + comment;
    p = q + 2;
  }
  out.pop_back();  // no final newline: 100 lines
  return out;
}

void BM_ValidateCustomRewrite32KiB(benchmark::State& state) {
  const std::string text = rules32KiB();
  // Tried once before timing, since a refused text would only measure how fast the validator gives
  // up. The line counter below also needs the accepted result.
  auto r = validateCustomRewrite(text);
  if (!r) {
    state.SkipWithError(r.error().message.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(validateCustomRewrite(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["lines"] = static_cast<double>(r->size());
}

// The same size made of directives only (no comment lines): the tokenizer's worst case.
void BM_ValidateCustomRewriteDirectivesOnly(benchmark::State& state) {
  std::string text;
  const std::string regex = "^/" + std::string(250, 'a');
  // Three lines a group give 99 lines, and the number added to the pattern makes each location
  // different.
  for (int i = 0; i < 33; ++i) {
    text += "location ~ " + regex + std::to_string(i) + " {\n";
    text += "    rewrite " + regex + " /" + std::string(200, 'b') + "?x=$1 last;\n";
    text += "}\n";
  }
  text.pop_back();
  auto r = validateCustomRewrite(text);
  if (!r) {
    state.SkipWithError(r.error().message.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(validateCustomRewrite(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(BM_ParseRenderTypical);
BENCHMARK(BM_ParseRender32Redirects100Custom);
BENCHMARK(BM_ParseRendersToTypical);
BENCHMARK(BM_ParseRendersTo32Redirects100Custom);
BENCHMARK(BM_Render);
BENCHMARK(BM_RendersTo);
BENCHMARK(BM_Parse);
BENCHMARK(BM_ValidateCustomRewrite32KiB);
BENCHMARK(BM_ValidateCustomRewriteDirectivesOnly);
BENCHMARK_MAIN();
