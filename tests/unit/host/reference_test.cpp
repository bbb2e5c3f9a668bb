// The verb reference against what it describes: the verb table, the fields
// each verb's decoder reads, the settings schema and the generated
// docs/verbs.md. (Its examples run against the plugin in the end-to-end
// reference test.)
#include "host/reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/params.h"
#include "host/runtime.h"
#include "host/verbs.h"
#include "settings/settings.h"
#include "site/service.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tarv::host {
namespace {

using nlohmann::ordered_json;

// Gathers the names into a sorted set, so the order of an entry's params plays no part in the
// comparisons made with it.
std::set<std::string> paramNames(const ordered_json& entry) {
  std::set<std::string> out;
  for (const auto& p : entry["params"]) out.insert(p["name"].get<std::string>());
  return out;
}

// Gives {a b} for a set of a and b, and {} for an empty one, so a mismatch message shows the
// difference even when one side has no names.
std::string joined(const std::set<std::string>& s) {
  std::string out;
  for (const auto& k : s) out += (out.empty() ? "" : " ") + k;
  return "{" + out + "}";
}

// Checks both directions: from the verb table to the entries, then from the entries back to
// whatever answers them.
TEST(VerbReference, EveryVerbOfTheTableHasAnEntryAndEveryEntryNamesAMethodThePluginAnswers) {
  for (std::string_view verb : siteVerbs()) {
    const auto* e = referenceEntry("site." + std::string(verb));
    ASSERT_NE(e, nullptr) << "no reference entry for site." << verb;
    EXPECT_EQ((*e)["method"], "site." + std::string(verb));
  }
  base::Logger quiet(base::Level::kError);
  RuntimeConfig cfg;
  cfg.pluginID = "site";
  std::set<std::string> seen;
  for (const auto& m : verbReference()["methods"]) {
    const std::string method = m["method"];
    EXPECT_TRUE(seen.insert(method).second) << method << " has two entries";
    if (method.starts_with("site.")) {
      // substr(5) drops the "site." prefix, so "site.create" is looked up in the table as
      // "create".
      EXPECT_TRUE(isSiteVerb(std::string_view(method).substr(5))) << method << " is not in the verb table";
      continue;
    }
    // A host-control or settings method: the dispatcher answers it (null
    // params change nothing: config.set refuses them).
    pluginapi::Request req;
    req.id = "1";
    req.method = method;
    // Any other error passes here, since refusing empty params still shows that the dispatcher
    // knows the method.
    const auto out = dispatch(req, quiet, cfg);
    EXPECT_FALSE(out.response.error && out.response.error->code == "E_NOTFOUND") << method << " is not answered";
  }
  // The five are the entries outside the site verbs. Adding or removing a host-control or settings
  // method means changing this number along with its entry.
  EXPECT_EQ(seen.size(), siteVerbs().size() + 5);
}

// Each verb runs on an empty object under a key probe: its decoder asks for
// every field it reads and then refuses the missing domain, so nothing is
// written. The fields asked for are the params of its entry.
TEST(VerbReference, EachEntryNamesExactlyTheFieldsItsDecoderReads) {
  testsupport::TempDir tmp("tarv-reference");
  testsupport::makeDirs(tmp / "conf", 0755);
  settings::Environment env;
  env.stateDir = tmp / "state";
  env.hostConfDir = tmp / "conf";
  env.nginxMode = "off";
  auto svc = site::openSiteService(env);
  ASSERT_TRUE(svc) << svc.error().message;
  for (std::string_view verb : siteVerbs()) {
    const auto* e = referenceEntry("site." + std::string(verb));
    ASSERT_NE(e, nullptr) << verb;
    // The probe is not handed to runSiteVerb, so it has to exist before the call. A new one for
    // each verb keeps the keys of one decoder out of the next comparison.
    base::ParamsKeyProbe probe;
    (void)runSiteVerb(*svc, verb, "{}");
    const std::set<std::string> read(probe.keys().begin(), probe.keys().end());
    // Set equality fails both ways: on a field that is read but not documented, and on one that is
    // documented but not read.
    EXPECT_EQ(read, paramNames(*e)) << "site." << verb << ": its decoder reads " << joined(read)
                                    << ", its reference entry names " << joined(paramNames(*e));
  }
}

TEST(VerbReference, ConfigSetNamesTheKeysOfTheSettingsSchema) {
  const auto* e = referenceEntry("config.set");
  ASSERT_NE(e, nullptr);
  // Exactly one param is required here, which is what makes taking params[0] below valid.
  ASSERT_EQ(paramNames(*e), std::set<std::string>{"values"});
  std::vector<std::string> documented;
  for (const auto& f : (*e)["params"][0]["fields"]) documented.push_back(f);
  const ordered_json fields = settings::configSchema()["fields"];
  std::vector<std::string> schema;
  for (const auto& f : fields) schema.push_back(f["key"]);
  // Both sides are vectors, so the documented keys must also follow the schema's order.
  EXPECT_EQ(documented, schema);
}

TEST(VerbReference, EveryEntryIsComplete) {
  // The closed list of type names for params and answer keys. An entry that uses a new type fails
  // until the type is added here.
  const std::set<std::string> types = {"string", "bool", "int", "[]string", "object", "[]object"};
  std::set<std::string> groups;
  for (const auto& g : verbReference()["groups"]) groups.insert(g["id"].get<std::string>());
  for (const auto& m : verbReference()["methods"]) {
    const std::string method = m["method"];
    // value() with a default turns a missing key into an empty string, so an incomplete entry
    // fails its expectation by name and does not throw.
    EXPECT_TRUE(groups.contains(m.value("group", ""))) << method << ": unknown group";
    EXPECT_FALSE(m.value("purpose", "").empty()) << method << ": no purpose";
    EXPECT_TRUE(m.contains("example")) << method << ": no example";
    EXPECT_FALSE(m["answers"].empty()) << method << ": no answer keys";
    for (const auto& p : m["params"]) {
      EXPECT_TRUE(types.contains(p.value("type", ""))) << method << " " << p.dump();
      // An optional param must carry a rule that says what holds when it is left out or how it is
      // limited; a required one may go without.
      EXPECT_TRUE(p.value("required", false) || !p.value("rule", "").empty()) << method << " " << p.dump();
    }
    for (const auto& k : m["answers"]) EXPECT_TRUE(types.contains(k.value("type", ""))) << method << " " << k.dump();
  }
}

TEST(VerbReference, DocsVerbsMdIsTheGeneratedReference) {
  // The path is built from the source directory fixed at compile time, so the test does not depend
  // on where it is started.
  const auto committed = testsupport::readFileOpt(std::string(TARV_SOURCE_DIR) + "/docs/verbs.md");
  ASSERT_TRUE(committed) << "docs/verbs.md is missing";
  // Compared byte for byte. EXPECT_TRUE on the comparison keeps both whole documents out of the
  // failure output.
  EXPECT_TRUE(*committed == referenceMarkdown())
      << "docs/verbs.md differs from the reference: build/tarv-site help --markdown > docs/verbs.md";
}

TEST(VerbReference, HelpOfAMethodShowsItsParamsAndARunnableExample) {
  // Looked up by the bare verb, while the help must show the full name site.bindSSL.
  const auto* e = referenceEntry("bindSSL");
  ASSERT_NE(e, nullptr);
  const std::string help = methodHelp(*e);
  for (const char* part : {"site.bindSSL:", "cert_path", "force_https", "default true", "tls_port", "E_INVALID",
                           "tarv-site call site.create '{\"domain\":\"a.test\"}' site.bindSSL"})
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
  EXPECT_EQ(help.find("$TARV_STATE_DIR"), std::string::npos) << help;
}

}  // namespace
}  // namespace tarv::host
