/*
 * Prepares a site and judges the reply for tests that send a request under a fault. verbParams
 * builds the parameters around a certificate from makeSiteCert, makeSite sets the site up through
 * a plugin that ends with the call, and expectAnswer compares the reply.
 */
#include "faulted_verbs.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tarv::e2e {

Json VerbParams::with(const Json& extra) const {
  Json p = a;
  // Works on a copy, and a key already in a is overwritten by the value in extra.
  for (const auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

VerbParams verbParams(const CertPair& cert) {
  VerbParams p;
  // Set first: each with() below copies a, so every set carries the domain.
  p.a = {{"domain", "a.test"}};
  p.ssl = p.with({{"cert_path", cert.certPath}, {"key_path", cert.keyPath}, {"tls_port", unboundPort(3)}});
  p.proxy = p.with({{"upstream", "http://127.0.0.1:9"}});
  p.redirect = p.with({{"from_path", "/go"}, {"to_url", "https://example.com/"}});
  p.rules = p.with({{"text", "location = /old {\n    return 301 /new;\n}"}});
  p.php = p.with({{"socket", "/run/php/php8.2-fpm.sock"}});
  return p;
}

Result<CertPair> makeSiteCert(const PluginSandbox& sb) {
  makeDirs(sb.path("certs"), 0755);
  return makeSelfSigned(sb.path("certs"), "a", "a.test");
}

Status makeSite(const PluginSandbox& sb, const tarvsite::SpawnOptions& opts, bool rootInState, const Prep& prep) {
  const std::string root = rootInState ? sb.stateDir() + "/roots/a.test" : sb.wwwDir() + "/a.test";
  makeDirs(root, 0755);
  writeText(root + "/index.html", "a.test\n", 0644);
  makeDirs(sb.wwwDir() + "/n.test", 0755);
  auto p = Plugin::start(opts);
  if (!p) return pluginapi::fail("start: " + p.error().text);
  Answer c = (*p)->call("site.create", {{"domain", "a.test"}, {"root", root}, {"port", unboundPort(1)}});
  if (!c.ok) return pluginapi::fail("site.create: " + c.str());
  // Runs in order on the same plugin; the first failed call ends the setup.
  for (const auto& [m, params] : prep) {
    Answer a = (*p)->call(m, params);
    if (!a.ok) return pluginapi::fail(m + ": " + a.str());
  }
  return {};
}

std::string literalRe(const std::string& s) { return RE2::QuoteMeta(s); }

void expectAnswer(const Answer& a, const Expect& want) {
  if (want.ok) {
    EXPECT_TRUE(a.ok) << a.str();
    return;
  }
  ASSERT_FALSE(a.ok) << a.str();
  EXPECT_EQ(a.code, want.code) << a.str();
  // The pattern must cover the whole message; fixed text with ( or . needs literalRe.
  EXPECT_TRUE(RE2::FullMatch(a.message, want.messageRe)) << a.message << "\n  want: " << want.messageRe;
  if (want.hint == "-")
    EXPECT_TRUE(a.detail.is_null()) << a.str();
  else
    EXPECT_EQ(a.detail, Json({{"hint", want.hint}})) << a.str();
}

}  // namespace tarv::e2e
