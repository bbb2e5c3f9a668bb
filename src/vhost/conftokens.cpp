/*
 * Splits configuration text into tokens with a state machine that takes one character at a time.
 * readConfTokens owns the loop, handles backslash pairs and line counting itself, and passes other
 * characters to the Reader method for the current state. Those methods add tokens to the Reader's
 * list and choose the next state. namesDefaultServer searches the finished words.
 */
#include "vhost/conftokens.h"

namespace tarv::vhost {

// Unknown pairs keep the backslash, so "a\;b" remains one word with all four characters.
void appendEscapedChar(std::string& word, char c) {
  switch (c) {
    case '"':
    case '\'':
    case '\\':
      word.push_back(c);
      return;
    case 't':
      word.push_back('\t');
      return;
    case 'r':
      word.push_back('\r');
      return;
    case 'n':
      word.push_back('\n');
      return;
    default:
      word.push_back('\\');
      word.push_back(c);
  }
}

namespace {

constexpr bool isConfSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

enum class State { kBetween, kWord, kQuoted, kAfterQuote, kComment };

// While a word is open it is the last element of out, and word() relies on that: punctuation may
// be added only once the word has ended.
struct Reader {
  std::vector<ConfToken> out;
  State state = State::kBetween;
  char quote = 0;         // the quote of a quoted word
  bool variable = false;  // the last character was an unescaped "$"
  int line = 1;

  void punct(ConfTokenKind kind) { out.push_back({kind, {}, line}); }
  std::string& startWord() {
    out.push_back({ConfTokenKind::kWord, {}, line});
    return out.back().word;
  }
  std::string& word() { return out.back().word; }

  // One character where a token may start.
  void between(char c) {
    variable = false;
    if (isConfSpace(c)) return;
    switch (c) {
      case ';':
        punct(ConfTokenKind::kSemicolon);
        return;
      case '{':
        punct(ConfTokenKind::kBlockOpen);
        return;
      case '}':
        punct(ConfTokenKind::kBlockClose);
        return;
      case '#':
        state = State::kComment;
        return;
      case '"':
      case '\'':
        startWord();
        quote = c;
        state = State::kQuoted;
        return;
      default:
        startWord();
        state = State::kWord;
        inWord(c);
    }
  }

  // One character of an unquoted word (not the character after a backslash).
  void inWord(char c) {
    // In "${name}" the brace stays in the word. In "$a{" the "a" has cleared variable, so the
    // brace ends the word and opens a block.
    if (c == '{' && variable) {
      word().push_back(c);
      return;
    }
    variable = c == '$';
    if (isConfSpace(c)) {
      state = State::kBetween;
    } else if (c == ';' || c == '{') {
      state = State::kBetween;
      punct(c == ';' ? ConfTokenKind::kSemicolon : ConfTokenKind::kBlockOpen);
    } else {
      word().push_back(c);
    }
  }

  // One character right after a closing quote.
  void afterQuote(char c) {
    // Reset first, because between() expects to start outside a word.
    state = State::kBetween;
    if (isConfSpace(c) || c == ';' || c == '{') {
      between(c);
      return;
    }
    // ")" starts the next word; anything else is nginx's error, read here
    // as the start of a word so that nothing is skipped.
    startWord();
    // A "}" here becomes a plain word character, not a block end.
    state = State::kWord;
    inWord(c);
  }
};

}  // namespace

std::vector<ConfToken> readConfTokens(std::string_view text) {
  Reader r;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    // Comments are left out, so a backslash before a line end does not prolong one.
    const bool escape = c == '\\' && (r.state == State::kBetween || r.state == State::kWord ||
                                      r.state == State::kQuoted || r.state == State::kAfterQuote);
    if (escape) {
      if (r.state == State::kBetween || r.state == State::kAfterQuote) {
        r.startWord();
        r.state = State::kWord;
      }
      // An escaped "$" starts no variable: in "\${" the brace opens a block.
      r.variable = false;
      if (i + 1 == n) {
        r.word().push_back('\\');
        break;
      }
      const char next = text[++i];
      appendEscapedChar(r.word(), next);
      // The continue below skips the usual line count, so an escaped line end is counted here.
      if (next == '\n') ++r.line;
      continue;
    }
    switch (r.state) {
      case State::kBetween:
        r.between(c);
        break;
      case State::kWord:
        r.inWord(c);
        break;
      case State::kQuoted:
        // The token was made at the opening quote, so "" still yields an empty word.
        if (c == r.quote) {
          r.state = State::kAfterQuote;
        } else {
          r.word().push_back(c);
        }
        break;
      case State::kAfterQuote:
        r.afterQuote(c);
        break;
      case State::kComment:
        if (c == '\n') r.state = State::kBetween;
        break;
    }
    // Counted after the character is handled, so a token carries the line it starts on, even when
    // a quoted word runs over several.
    if (c == '\n') ++r.line;
  }
  return std::move(r.out);
}

// Matches part of a word too, so "my_default_server" also counts.
bool namesDefaultServer(std::string_view text) {
  for (const ConfToken& t : readConfTokens(text))
    if (t.kind == ConfTokenKind::kWord && t.word.find("default_server") != std::string::npos) return true;
  return false;
}

}  // namespace tarv::vhost
