// What only the vhost tests share: their fixture files and readable models.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace tarv::vhost::testing {

// Locates and loads the vhost fixtures under the source directory compiled in as TARV_SOURCE_DIR,
// and prints a SiteState when an assertion fails. acceptedRuleFiles goes through fixturePath and
// hands out text, not paths. PrintTo stands in tarv::vhost beside SiteState because GoogleTest
// finds it by argument-dependent lookup.
inline std::string fixturePath(const std::string& rel) {
  return std::string(TARV_SOURCE_DIR) + "/tests/fixtures/vhost/" + rel;
}

using testsupport::readText;

// The accepted rule corpus: file name and text, sorted by name.
inline std::vector<std::pair<std::string, std::string>> acceptedRuleFiles() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator(fixturePath("custom-rewrite-accepted")))
    if (e.path().extension() == ".rules") out.emplace_back(e.path().filename().string(), readText(e.path().string()));
  // directory_iterator gives no fixed order. Pairs compare by file name first, so the corpus comes
  // out the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarv::vhost::testing

#include <ostream>

#include "vhost/model.h"

namespace tarv::vhost {
// Readable models in test failures.
inline void PrintTo(const SiteState& m, std::ostream* os) {
  *os << "{domain=" << m.domain << " root=" << m.root << " port=" << m.port << " index=[";
  for (const auto& i : m.index) *os << i << ",";
  *os << "]";
  // Optional parts are printed only when set, so a site without TLS differs visibly from one whose
  // TLS fields are empty.
  if (m.ssl)
    *os << " ssl={" << m.ssl->certPath << "," << m.ssl->keyPath << ",force=" << m.ssl->forceHTTPS
        << ",tls=" << m.ssl->tlsPort << "}";
  *os << " rewrite=" << m.rewrite;
  if (m.proxy) *os << " proxy={" << m.proxy->upstream << ",ws=" << m.proxy->ws << "}";
  for (const auto& r : m.redirects) *os << " redirect={" << r.fromPath << "," << r.toURL << "," << r.code << "}";
  if (m.auth) *os << " auth={" << m.auth->hashFile << "}";
  *os << " custom=[";
  for (const auto& l : m.rewriteCustom) *os << "\"" << l << "\",";
  *os << "]";
  if (m.php) *os << " php={" << m.php->version << "," << m.php->socket << "}";
  *os << "}";
}
}  // namespace tarv::vhost
