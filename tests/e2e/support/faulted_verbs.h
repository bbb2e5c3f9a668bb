// What the tables of changing verbs under a fault share: the parameters the
// verbs take on the site a.test, the site made while nothing is wrong in the
// sandbox of one table row, and the answer a faulted request must give.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "tls.h"

namespace tarv::e2e {

// The parameters of the verbs on the site a.test.
struct VerbParams {
  Json a;  // {"domain": "a.test"}
  Json ssl, proxy, redirect, rules, php;
  // a with the members of extra added.
  Json with(const Json& extra) const;
};
VerbParams verbParams(const CertPair& cert);

// Calls that set the site up before the faulted request.
using Prep = std::vector<std::pair<std::string, Json>>;

// A self-signed certificate for a.test in the sandbox's certs/.
Result<CertPair> makeSiteCert(const PluginSandbox& sb);

// The site a.test made by a plugin started from opts: its root (www/a.test,
// or roots/a.test in the state directory with rootInState) holding
// index.html, created on unboundPort(1), then the calls of prep; and an empty
// www/n.test for the sites a verb makes.
Status makeSite(const PluginSandbox& sb, const tarvsite::SpawnOptions& opts, bool rootInState, const Prep& prep);

// The answer a request must give.
struct Expect {
  bool ok = false;
  std::string code;
  std::string messageRe;   // matched in full
  std::string hint = "-";  // "-": no detail
};

// The expression matching s as it is.
std::string literalRe(const std::string& s);

// The expectations of want on a. A failure wanted and an ok answer is a
// fatal failure: call it in ASSERT_NO_FATAL_FAILURE.
void expectAnswer(const Answer& a, const Expect& want);

}  // namespace tarv::e2e
