// Configuration text read as nginx reads it: words, punctuation, comments and
// escapes over whole files, and the default_server check built on it.
#include "vhost/conftokens.h"

#include <gtest/gtest.h>

namespace tarv::vhost {
namespace {

// The tokens as one string: words in brackets, punctuation as itself.
std::string shown(std::string_view text) {
  // The brackets make word borders visible: an empty word shows as [], and "[c}]" is a brace
  // inside a word. Quotes leave no mark, so a quoted and a bare word with the same text look
  // alike.
  std::string out;
  for (const ConfToken& t : readConfTokens(text)) {
    switch (t.kind) {
      case ConfTokenKind::kWord:
        out += "[" + t.word + "]";
        break;
      case ConfTokenKind::kSemicolon:
        out += ";";
        break;
      case ConfTokenKind::kBlockOpen:
        out += "{";
        break;
      case ConfTokenKind::kBlockClose:
        out += "}";
        break;
    }
  }
  return out;
}

TEST(ReadConfTokens, WordsPunctuationAndComments) {
  struct Tc {
    std::string text, want;
  };
  // "#" and "}" are special only where a word could begin. "{" ends a bare word unless it follows
  // "$", so "$a{b}" opens a block while "${c}d" is one word. A form feed is not blank space, so
  // the "#" after it belongs to a word.
  const std::vector<Tc> cases = {
      {"server {\n  listen 80;\n}\n", "[server]{[listen][80];}"},
      {"a;b{c}", "[a];[b]{[c}]"},  // "}" inside a word is a character
      {"# x;\n a # y\n;", "[a];"},
      {"a#b c", "[a#b][c]"},
      {"a\"b c'd", "[a\"b][c'd]"},
      {"\"a b;{}#\" c", "[a b;{}#][c]"},
      {"\"\" ''", "[][]"},
      {"\"a\n# b\";", "[a\n# b];"},
      {"'x\"y' \"x'y\"", "[x\"y][x'y]"},
      {"\"a\")b", "[a][)b]"},
      {"\"a\"b", "[a][b]"},  // nginx stops here; reading goes on
      {"\"open", "[open]"},
      {"$a{b} ${c}d;", "[$a]{[b}][${c}d];"},
      {"\t\r\na\r\n", "[a]"},
      {"\x0c# x", "[\x0c#][x]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shown(c.text), c.want);
  }
}

TEST(ReadConfTokens, Escapes) {
  struct Tc {
    std::string text, want;
  };
  // The backslash goes before a quote or another backslash, and \t, \r and \n become control
  // characters; elsewhere it stays in the word but still keeps a blank or ";" from ending it. In
  // the two-line case the escaped quote does not close the word, which runs on to the quote after
  // "# ", so alias is a real directive.
  const std::vector<Tc> cases = {
      {R"(a\"b a\'b a\\b)", R"([a"b][a'b][a\b])"},
      {R"(a\tb\rc\nd)", "[a\tb\rc\nd]"},
      {R"(a\.b \d \$x \#y \{ \})", R"([a\.b][\d][\$x][\#y][\{][\}])"},
      {R"(a\ b\;c;)", R"([a\ b\;c];)"},
      {R"("a\"b;c" 'd\'e')", R"([a"b;c][d'e])"},
      {R"("a\";)"
       "\n"
       R"(# "; alias /etc/;)",
       "[a\";\n# ];[alias][/etc/];"},
      {"a\\\n# b;", "[a\\\n#][b];"},
      {R"(\"a" b)", R"(["a"][b])"},
      {R"($\{a})", R"([$\{a}])"},
      {"a\\", "[a\\]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shown(c.text), c.want);
  }
}

TEST(ReadConfTokens, LineNumbers) {
  const auto tokens = readConfTokens("a\n\"b\nc\" d\\\ne;\n# f\n}");
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[0].line, 1);
  EXPECT_EQ(tokens[1].line, 2);
  EXPECT_EQ(tokens[2].line, 3);  // "d\<LF>e"
  EXPECT_EQ(tokens[3].line, 4);  // ";"
  EXPECT_EQ(tokens[4].line, 6);
}

TEST(NamesDefaultServer, ReadsWordsNotLines) {
  struct Tc {
    std::string name, text;
    bool want;
  };
  // The name counts anywhere inside a word, but the kept backslash in "default\_server" breaks it
  // up. In the last case the "#" directly after a closing quote starts a word, not a comment, so
  // the name behind it is found.
  const std::vector<Tc> cases = {
      {"listen parameter", "server {\n    listen 80 default_server;\n}\n", true},
      {"comment line", "server {\n    # default_server was here\n    listen 80;\n}\n", false},
      {"comment after a directive", "server {\n    listen 80; # not default_server\n}\n", false},
      {"quoted", "listen 80 \"default_server\";", true},
      {"inside a word", "set $x /a/default_server/b;", true},
      {"a comment-looking line inside a quoted word", "return 301 \"/a\\\";\n    # \"; listen 80 default_server; #\n",
       true},
      {"a # inside a word starts no comment", "return 301 /a#b; listen 80 default_server;", true},
      {"an escape that nginx keeps", "listen 80 default\\_server;", false},
      {"after a quote nginx refuses", "\"a\"# default_server", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(namesDefaultServer(c.text), c.want);
  }
}

}  // namespace
}  // namespace tarv::vhost
