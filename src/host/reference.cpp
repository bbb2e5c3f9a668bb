/*
 * Turns a built-in JSON text describing the verbs into command-line help and a Markdown page. The
 * text is parsed once, on first use, and resolved so that names of shared lists give way to the
 * lists themselves; lookups and listings read that one result. The renderers walk its groups and
 * methods, and each method's params, answers, errors and example. The example state directory is
 * replaced by the one to show only while printing, so the stored reference keeps the original.
 */
#include "host/reference.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarv::host {

// A const at namespace scope has internal linkage by default; extern lets the text be defined in
// another translation unit.
extern const std::string_view kReferenceText;

namespace {

using nlohmann::ordered_json;

// A list of the reference: given in place, or the name of a shared one.
ordered_json sharedOr(const ordered_json& shared, const ordered_json& v) {
  // With "errors": "common", the result is the list stored under shared.common. An unknown name or
  // a missing value gives an empty array, so callers can iterate without a check.
  if (v.is_string() && shared.contains(v.get<std::string>())) return shared[v.get<std::string>()];
  if (v.is_array()) return v;
  return ordered_json::array();
}

// Gives each method the arrays params, answers and errors. The renderers index these on const
// JSON, where a missing key is not allowed, so they must be handed resolved entries.
ordered_json resolve(const ordered_json& raw) {
  ordered_json out = ordered_json::object();
  for (const char* k : {"title", "about", "fixture", "groups"}) out[k] = raw.value(k, ordered_json());
  const ordered_json shared = raw.value("shared", ordered_json::object());
  ordered_json methods = ordered_json::array();
  for (const auto& m : raw.value("methods", ordered_json::array())) {
    ordered_json e = m;
    ordered_json answers = ordered_json::array();
    const ordered_json a = m.value("answers", ordered_json::object());
    // The object with "base" and "keys" becomes one flat list, the base keys first and the
    // method's own after them.
    if (a.contains("base"))
      for (const auto& k : sharedOr(shared, a["base"])) answers.push_back(k);
    for (const auto& k : sharedOr(shared, a.value("keys", ordered_json()))) answers.push_back(k);
    e["answers"] = std::move(answers);
    e["errors"] = sharedOr(shared, m.value("errors", ordered_json()));
    if (!e.contains("params")) e["params"] = ordered_json::array();
    methods.push_back(std::move(e));
  }
  out["methods"] = std::move(methods);
  return out;
}

// A missing or non-string value reads as "", so the renderers need no check of their own for
// optional text.
std::string str(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string shownStateDir(std::string text) {
  // The search resumes behind the inserted text; otherwise a shown directory containing the
  // example one would be replaced again without end.
  for (std::size_t at = text.find(kExampleStateDir); at != std::string::npos;
       at = text.find(kExampleStateDir, at + kShownStateDir.size()))
    text.replace(at, kExampleStateDir.size(), kShownStateDir);
  return text;
}

// A JSON value for a command line: compact, readable UTF-8.
std::string compact(const ordered_json& v) { return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// A value in single quotes for a POSIX shell.
std::string shellWord(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// "required" wins over a default, and an empty result means optional. Strings are shown without
// quotes, other values as JSON, so 500 prints as 500.
std::string defaultText(const ordered_json& p) {
  if (p.value("required", false)) return "required";
  auto it = p.find("default");
  if (it == p.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return compact(*it);
}

// Joins the parts with the written rule last: options a and b with the rule "lower case" give "one
// of a, b; lower case". Fields, when present, go in front of that.
std::string ruleText(const ordered_json& p) {
  std::string rule = str(p, "rule");
  if (p.contains("options")) {
    std::string opts;
    for (const auto& o : p["options"])
      opts += (opts.empty() ? "" : ", ") + (o.is_string() ? o.get<std::string>() : compact(o));
    rule = "one of " + opts + (rule.empty() ? "" : "; " + rule);
  }
  if (p.contains("fields")) {
    std::string keys;
    for (const auto& f : p["fields"]) keys += (keys.empty() ? "" : ", ") + f.get<std::string>();
    rule = "keys " + keys + (rule.empty() ? "" : "; " + rule);
  }
  return rule;
}

// Markdown table cells hold no line breaks or bars.
std::string cell(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += ' ';
    } else if (c == '|') {
      out += "\\|";
    } else {
      out += c;
    }
  }
  return out;
}

const ordered_json& groupOf(const std::string& id) {
  // Static, so the reference returned for an unknown id stays valid after the call.
  static const ordered_json kNone = ordered_json::object();
  for (const auto& g : verbReference()["groups"])
    if (str(g, "id") == id) return g;
  return kNone;
}

std::string methodMarkdown(const ordered_json& m) {
  std::string out = fmt::format("### `{}`\n\n{}\n\n", str(m, "method"), str(m, "purpose"));
  if (m["params"].empty()) {
    out += "No params.\n\n";
  } else {
    out += "| Param | Type | Default | Rule |\n|---|---|---|---|\n";
    for (const auto& p : m["params"])
      out += fmt::format("| `{}` | {} | {} | {} |\n", str(p, "name"), str(p, "type"), cell(defaultText(p)),
                         cell(shownStateDir(ruleText(p))));
    out += "\n";
  }
  out += "Answers:\n\n| Key | Type | |\n|---|---|---|\n";
  for (const auto& k : m["answers"])
    out += fmt::format("| `{}`{} | {} | {} |\n", str(k, "name"), k.value("optional", false) ? " (may be absent)" : "",
                       str(k, "type"), cell(str(k, "about")));
  out += "\n";
  if (!m["errors"].empty()) {
    out += "Errors:\n\n";
    for (const auto& e : m["errors"]) out += fmt::format("- `{}`: {}\n", str(e, "code"), str(e, "when"));
    out += "\n";
  }
  out += fmt::format("Example:\n\n    {}\n\n", exampleCommand(m));
  return out;
}

// Counts bytes and never cuts: text already at or above the width comes back unchanged.
std::string padded(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

const ordered_json& verbReference() {
  // Read in order (ordered_json): examples print their params as written.
  // The text is built in and checked by the reference's test.
  static const ordered_json kReference = [] {
    // With exceptions off, bad text yields a discarded value, which is not an object, and the
    // fallback with an empty method list is used.
    ordered_json raw = ordered_json::parse(kReferenceText, nullptr, false);
    return raw.is_object() ? resolve(raw) : ordered_json{{"methods", ordered_json::array()}};
  }();
  return kReference;
}

// Both "site.traffic" and "traffic" find the same entry; 5 is the length of "site.". The pointer
// leads into the static reference, so it stays valid and must not be freed. An unknown name gives
// nullptr.
const ordered_json* referenceEntry(std::string_view method) {
  for (const auto& m : verbReference()["methods"]) {
    const std::string name = str(m, "method");
    if (name == method || (name.starts_with("site.") && std::string_view(name).substr(5) == method)) return &m;
  }
  return nullptr;
}

std::string exampleCommand(const ordered_json& entry) {
  std::string out = "tarv-site call";
  const ordered_json ex = entry.value("example", ordered_json::object());
  auto add = [&](const std::string& method, const ordered_json& params) {
    out += " " + method;
    if (!params.is_null()) out += " " + shellWord(shownStateDir(compact(params)));
  };
  // Setup steps are [method, params] pairs and go before the method itself on the same command
  // line, so the example creates the state it needs first. Steps of another shape are skipped.
  for (const auto& step : ex.value("setup", ordered_json::array()))
    if (step.is_array() && step.size() == 2 && step[0].is_string()) add(step[0].get<std::string>(), step[1]);
  add(str(entry, "method"), ex.value("params", ordered_json()));
  return out;
}

std::string referenceMarkdown() {
  const ordered_json& ref = verbReference();
  std::string out = fmt::format("# {}\n\n", str(ref, "title"));
  out +=
      "This file is made from `src/host/reference.json` (`build/tarv-site help --markdown > docs/verbs.md`); "
      "a test fails when the two differ.\n\n";
  out += str(ref, "about") + "\n\n" + shownStateDir(str(ref, "fixture")) + "\n\n";
  for (const auto& g : ref["groups"]) {
    const std::string id = str(g, "id");
    out += fmt::format("## {}\n\n{}\n\n", str(g, "title"), str(g, "about"));
    // A method is printed under the group whose id it names, so that group has to be listed for
    // the method to appear.
    for (const auto& m : ref["methods"])
      if (str(m, "group") == id) out += methodMarkdown(m);
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

std::string methodHelp(const ordered_json& m) {
  std::string out = fmt::format("{}: {}\n", str(m, "method"), str(m, "purpose"));
  const std::string group = str(groupOf(str(m, "group")), "title");
  if (!group.empty()) out += fmt::format("({})\n", group);
  out += "\nParams:\n";
  if (m["params"].empty()) out += "  none\n";
  std::size_t width = 0;
  // The longest name sets the column, and the rule line below is indented by the same width.
  for (const auto& p : m["params"]) width = std::max(width, str(p, "name").size());
  for (const auto& p : m["params"]) {
    const std::string def = defaultText(p);
    out += fmt::format("  {}  {}  {}\n", padded(str(p, "name"), width), padded(str(p, "type"), 8),
                       def == "required" ? std::string("required")
                       : def.empty()     ? std::string("optional")
                                         : "default " + def);
    const std::string rule = shownStateDir(ruleText(p));
    if (!rule.empty()) out += fmt::format("  {}  {}\n", padded("", width), rule);
  }
  out += "\nAnswers:\n";
  // Starts again from zero, because the answers form a column of their own and long param names
  // should not widen it.
  width = 0;
  for (const auto& k : m["answers"]) width = std::max(width, str(k, "name").size());
  for (const auto& k : m["answers"])
    out += fmt::format("  {}  {}  {}{}\n", padded(str(k, "name"), width), padded(str(k, "type"), 8), str(k, "about"),
                       k.value("optional", false) ? " (may be absent)" : "");
  if (!m["errors"].empty()) {
    out += "\nErrors:\n";
    for (const auto& e : m["errors"]) out += fmt::format("  {}  {}\n", padded(str(e, "code"), 13), str(e, "when"));
  }
  out += fmt::format("\nExample (TARV_STATE_DIR={}):\n  {}\n", kShownStateDir, exampleCommand(m));
  return out;
}

std::string methodIndex() {
  const ordered_json& ref = verbReference();
  std::string out;
  std::size_t width = 0;
  // Measured over all methods, not per group, so the purposes line up down the whole index.
  for (const auto& m : ref["methods"]) width = std::max(width, str(m, "method").size());
  for (const auto& g : ref["groups"]) {
    out += str(g, "title") + "\n";
    for (const auto& m : ref["methods"])
      if (str(m, "group") == str(g, "id"))
        out += fmt::format("  {}  {}\n", padded(str(m, "method"), width), str(m, "purpose"));
    out += "\n";
  }
  out +=
      "`tarv-site help METHOD` shows a method's params, answer, errors and an example; docs/verbs.md has them all.\n";
  return out;
}

}  // namespace tarv::host
