// The verb reference: every method the plugin answers, with its params
// (type, default, rule), the keys of its answer, its errors and one example.
// Its one source is reference.json beside the verb table, built into the
// binaries that use it; docs/verbs.md, `tarv-site help` and the console's
// forms are drawn from it, and its test holds it to the verb table, to the
// fields each verb's decoder reads and to the plugin's answers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tarv::host {

// The reference with its shared lists resolved: "groups" (id, title,
// about), and "methods", each with "method", "group", "purpose", "params"
// (name, type, required, default, rule, options, multiline, secret),
// "answers" (name, type, about, optional; the edit's keys first where the
// verb edits), "errors" (code, when) and "example" (setup calls, params).
const nlohmann::ordered_json& verbReference();

// The entry of a method, named with or without "site." for a site verb;
// null when there is none.
const nlohmann::ordered_json* referenceEntry(std::string_view method);

// The examples' state directory as written in the reference, and the one the
// renderings print in its place (the README's).
inline constexpr std::string_view kExampleStateDir = "$TARV_STATE_DIR";
inline constexpr std::string_view kShownStateDir = "/tmp/tarv-state";

// An example as one `tarv-site call` command line, setup calls first.
std::string exampleCommand(const nlohmann::ordered_json& entry);

// The whole reference as Markdown (docs/verbs.md).
std::string referenceMarkdown();
// The help of one method, as plain text for a terminal.
std::string methodHelp(const nlohmann::ordered_json& entry);
// Every method, by group, with its one-line purpose.
std::string methodIndex();

}  // namespace tarv::host
