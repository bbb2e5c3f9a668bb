// The oracle of the rule validator: stored rules read as nginx reads them.
// Header-only, for the unit tests and the fuzz target alike.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vhost/conftokens.h"
#include "vhost/customrules.h"

namespace tarv::testsupport {

// What an accepted text must be when read as nginx reads it: the tokens the
// validator judged line by line, in the same order, and statements naming
// only the five directives in their contexts (so no listen, no alias, no
// root), with braces that close what they open, up to where nginx would
// refuse the file (a location or if ended by ";", a block after another
// directive). "" when it is, else what is wrong.
inline std::string rulesAsReadProblem(const std::vector<std::string>& lines) {
  std::vector<vhost::ConfToken> judged;
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    joined += lines[i];
    joined.push_back('\n');
    std::string_view t = lines[i];
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    if (t.empty() || t.front() == '#') continue;
    auto tokens = vhost::tokenizeCustomRewriteLine(t, static_cast<int>(i + 1));
    if (!tokens) return "a stored line does not tokenize: " + tokens.error().message;
    for (auto& w : *tokens) {
      vhost::ConfToken c{vhost::ConfTokenKind::kWord, w, static_cast<int>(i + 1)};
      if (w == ";") c = {vhost::ConfTokenKind::kSemicolon, {}, c.line};
      if (w == "{") c = {vhost::ConfTokenKind::kBlockOpen, {}, c.line};
      if (w == "}") c = {vhost::ConfTokenKind::kBlockClose, {}, c.line};
      judged.push_back(std::move(c));
    }
  }
  const std::vector<vhost::ConfToken> read = vhost::readConfTokens(joined);
  if (read != judged) return "nginx reads other tokens than the validator judged";

  using Kind = vhost::ConfTokenKind;
  static const std::set<std::pair<std::string, std::string>> kAllowed = {
      {"server", "location"}, {"server", "return"},      {"location", "if"}, {"location", "rewrite"},
      {"location", "return"}, {"location", "try_files"}, {"if", "rewrite"},
  };
  std::vector<std::string> open;  // the blocks around the next statement
  std::string name;               // the statement being read, "" between statements
  for (const vhost::ConfToken& t : read) {
    switch (t.kind) {
      case Kind::kWord: {
        if (!name.empty()) break;  // an argument
        const std::string ctx = open.empty() ? "server" : open.back();
        if (!kAllowed.contains({ctx, t.word})) return "directive " + t.word + " in " + ctx;
        name = t.word;
        break;
      }
      case Kind::kSemicolon:
        if (name.empty()) return "a ; without a directive";
        if (name == "location" || name == "if") return "";  // nginx refuses the file here
        name.clear();
        break;
      case Kind::kBlockOpen:
        if (name.empty()) return "a { without a directive";
        if (name != "location" && name != "if") return "";  // nginx refuses the file here
        open.push_back(name);
        name.clear();
        break;
      case Kind::kBlockClose:
        if (!name.empty()) return "a } inside the statement " + name;
        if (open.empty()) return "a } closes the server block";
        open.pop_back();
        break;
    }
  }
  if (!name.empty()) return "the statement " + name + " is not ended";
  if (!open.empty()) return "a block left open";
  return "";
}

}  // namespace tarv::testsupport
