// Every example of the verb reference, run as it stands against the plugin
// (mode off, a sandbox state directory holding the reference's fixture):
// its setup calls and the example itself succeed, and the answer has the
// keys the entry documents, no more, and every key it does not call
// optional.
#include <gtest/gtest.h>

#include <set>

#include "host/reference.h"
#include "support/harness.h"

namespace tarv::e2e {
namespace {

// The fixture the reference's examples name, in the sandbox's state directory.
void makeFixture(const PluginSandbox& sb) {
  const std::string s = sb.stateDir();
  makeDirs(s + "/certs");
  writeText(s + "/certs/a.test.crt", "certificate\n");
  writeText(s + "/certs/a.test.key", "key\n");
  makeDirs(s + "/www/a.test");
  writeText(s + "/www/a.test/index.html", "<h1>a.test</h1>\n");
  makeDirs(s + "/logs");
  writeText(s + "/logs/a.test.access.log",
            "127.0.0.1 - - [31/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 12 \"-\" \"curl/7.88\"\n"
            "127.0.0.2 - - [31/Dec/2026:10:00:01 +0000] \"GET /missing HTTP/1.1\" 404 0 \"-\" \"curl/7.88\"\n");
}

// The params with the reference's state directory replaced by the sandbox's.
Json inSandbox(const Json& params, const PluginSandbox& sb) {
  std::string text = params.dump();
  const std::string from(host::kExampleStateDir);
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + sb.stateDir().size()))
    text.replace(at, from.size(), sb.stateDir());
  return Json::parse(text);
}

TEST(ReferenceExamples, EachExampleRunsAndAnswersTheDocumentedKeys) {
  const auto& methods = host::verbReference()["methods"];
  ASSERT_GT(methods.size(), 26u);
  for (const auto& m : methods) {
    const std::string method = m["method"];
    SCOPED_TRACE(method);
    PluginSandbox sb("reference");
    makeFixture(sb);
    auto plugin = startPlugin(sb);
    ASSERT_TRUE(plugin) << plugin.error().text;
    const Json example = m["example"];
    for (const auto& step : example.value("setup", Json::array())) {
      const Answer a = (*plugin)->call(step[0], inSandbox(step[1], sb));
      ASSERT_TRUE(a.ok) << "setup " << step.dump() << ": " << a.str();
    }
    const Answer a = (*plugin)->call(method, inSandbox(example.value("params", Json()), sb));
    ASSERT_TRUE(a.ok) << a.str();
    std::set<std::string> documented, required;
    for (const auto& k : m["answers"]) {
      documented.insert(k["name"].get<std::string>());
      if (!k.value("optional", false)) required.insert(k["name"].get<std::string>());
    }
    for (const auto& k : a.keys()) EXPECT_TRUE(documented.contains(k)) << "undocumented key " << k << ": " << a.raw;
    for (const auto& k : required) EXPECT_TRUE(a.result.contains(k)) << "documented key " << k << " missing: " << a.raw;
  }
}

}  // namespace
}  // namespace tarv::e2e
