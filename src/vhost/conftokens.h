// nginx configuration text as nginx's own parser reads it: words, the three
// punctuation tokens ";", "{" and "}", and comments. What a file says is
// judged on these tokens, never on how its lines look: a quoted word may run
// over line ends, so a line starting with "#" can be part of a word, and a
// "#" inside a word starts no comment.
//
// The reading rules, as nginx applies them:
// - Blanks, tabs, CR and LF separate tokens; ";" and "{" end the word before
//   them and are tokens themselves; "}" is a token only where a token starts
//   (inside a word it is a plain character).
// - "#" where a token starts opens a comment up to the line end; elsewhere
//   it is a plain character.
// - A double or single quote where a token starts opens a quoted word that
//   only the same quote ends (line ends included). Right after the closing
//   quote nginx demands a blank, a line end, ";" or "{" (a ")" starts the
//   next word); anything else is an error. Elsewhere a quote is a plain
//   character.
// - A backslash, inside quotes or not, takes the next character out of all
//   of these rules, a line end included. In the word's value "\"", "\'" and
//   "\\" stand for the second character, "\t", "\r" and "\n" for a tab, a CR
//   and a LF; any other pair stays as written, backslash included ("\d" is
//   two characters).
// - "$" directly followed by "{" keeps the brace in the word (a "${name}"
//   variable).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarv::vhost {

enum class ConfTokenKind { kWord, kSemicolon, kBlockOpen, kBlockClose };

struct ConfToken {
  ConfTokenKind kind = ConfTokenKind::kWord;
  std::string word;  // the value nginx gives a word, escapes applied
  int line = 1;      // where the token starts

  friend bool operator==(const ConfToken&, const ConfToken&) = default;
};

// Appends what the backslash pair "\c" stands for in a word's value.
void appendEscapedChar(std::string& word, char c);

// The tokens of a text, in order. Where nginx would stop with an error (text
// right after a closing quote, a quote or a backslash left open at the end),
// reading goes on as if a new word started there, so that every byte outside
// comments is in some token.
std::vector<ConfToken> readConfTokens(std::string_view text);

// Whether any word of the text contains "default_server" (comments, as nginx
// reads them, do not count).
bool namesDefaultServer(std::string_view text);

}  // namespace tarv::vhost
