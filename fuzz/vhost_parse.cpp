// Any bytes as a vhost file: the parser never fails and always gives a model
// within its documented ranges, the other readers of vhost text hold up, and
// render, parse, render is a fixed point: the model read from the rendered
// text equals the first (but for a template beside a proxy, see below), and
// renders to the same text; rendersTo agrees with comparing the rendering.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vhost/parse.h"
#include "vhost/render.h"

using namespace tarv::vhost;

namespace {
void checkAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at %s:%d\n", __FILE__, line);
  std::abort();
}
#define check(ok) checkAt((ok), __LINE__)
}  // namespace

// The ranges every parsed model stays within, whatever the text.
void checkModel(const SiteState& m) {
  check(m.domain == "example.com");
  check(!m.root.empty());
  check(m.port >= 1 && m.port <= 65535);
  check(!m.index.empty());
  check(findRewriteTemplate(m.rewrite) != nullptr);
  if (m.ssl)
    check(!m.ssl->certPath.empty() && !m.ssl->keyPath.empty() && m.ssl->tlsPort >= 1 && m.ssl->tlsPort <= 65535);
  if (m.proxy) check(!m.proxy->upstream.empty());
  if (m.auth) check(!m.auth->hashFile.empty());
  if (m.php) check(m.php->socket.size() > 0);
  if (!m.rewriteCustom.empty()) {
    check(!m.rewriteCustom.front().empty() && !m.rewriteCustom.back().empty());
    for (const auto& l : m.rewriteCustom) check(l.find('\n') == std::string::npos);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const SiteState m = parseSiteState("example.com", text, "/var/www/example.com");
  checkModel(m);

  // Deterministic, and the helpers other callers use agree with the parse.
  check(parseSiteState("example.com", text, "/var/www/example.com") == m);
  const std::string root = parseRootDirective(text);
  if (!root.empty()) check(root == m.root);
  check(parsePHPState(scanBlocks(text)) == m.php);
  check(stripComments(text).size() <= text.size() + 1);

  // Render, parse, render: whatever the first parse read, the rendered text
  // parses back to the same model and renders to the same text again.
  const std::string rendered = renderVHost(m);
  check(renderVHost(m) == rendered);
  // The comparison without a rendering agrees with the rendering.
  check(rendersTo(m, rendered));
  check(rendersTo(m, text) == (rendered == text));
  const SiteState back = parseSiteState("example.com", rendered, "/var/www/example.com");
  checkModel(back);
  // The one loss: a hand-written file with both a template and a proxy
  // renders the proxy alone (it takes "/"), so its template reads back as none.
  SiteState rendersAs = m;
  if (m.proxy) rendersAs.rewrite = "none";
  check(back == rendersAs);
  check(renderVHost(back) == rendered);
  return 0;
}
