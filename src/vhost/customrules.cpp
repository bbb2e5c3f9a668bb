#include "vhost/customrules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "pluginapi/text.h"
#include "vhost/conftokens.h"

namespace tarv::vhost {

namespace {

using pluginapi::quote;

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error::make("E_INVALID", std::move(message)));
}

// %q of a list: the elements quoted, separated by blanks, in square brackets.
std::string quoteList(RuleArgs args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(' ');
    out += quote(args[i]);
  }
  out.push_back(']');
  return out;
}

// Unicode characters of valid UTF-8 text: bytes that do not continue a sequence.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view trimRightBlanks(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(0, e);
}

// Blanks and tabs are all the white space nginx knows within a line: any
// other space character is part of a token to it.
std::string_view trimBlanks(std::string_view s) {
  s = trimRightBlanks(s);
  std::size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  return s.substr(b);
}

// Character tables of the ASCII classes.
struct CharClasses {
  std::array<bool, 256> uri{};      // URI-path characters after the leading "/"
  std::array<bool, 256> pattern{};  // URI characters plus ^ | \ and blank
  CharClasses() {
    for (int c = 'A'; c <= 'Z'; ++c) uri[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) uri[c] = true;
    for (int c = '0'; c <= '9'; ++c) uri[c] = true;
    for (unsigned char c : std::string_view("._~:/?#[]@!$&'()*+,;=%-")) uri[c] = true;
    pattern = uri;
    for (unsigned char c : std::string_view("^|\\ ")) pattern[c] = true;
  }
};
const CharClasses& classes() {
  static const CharClasses k_;
  return k_;
}

constexpr DeniedDirective kDenylist[] = {
    {"include", "可读取任意 root 可读文件，并把目标文件内容带进站点配置"},
    {"js_include", "加载任意 njs 脚本文件，等于在本 server 内注入代码"},
    {"load_module", "加载任意 .so，等于把代码注入 root nginx 进程"},
    {"root", "站点根由建站参数 / 站点迁移持有，伪静态不得改"},
    {"alias", "可把宿主任意目录映射成站点路径（越界读）"},
    {"proxy_pass", "反代由 site.setProxy 持有，且与伪静态互斥（都占用 location /）"},
    {"fastcgi_pass", "PHP-FPM 由 site.setPHP 持有"},
    {"fastcgi_param", "FastCGI 参数由 PHP 面板持有"},
    {"auth_basic", "访问控制由登录保护面板持有"},
    {"auth_basic_user_file", "指向宿主口令文件"},
    {"ssl_certificate", "证书记录由 SSL 面板持有"},
    {"ssl_certificate_key", "私钥由 SSL 面板持有"},
    {"access_log", "以 root master 打开/创建任意文件（可写 /etc/cron.d 等）"},
    {"error_log", "同 access_log：以 root master 创建/截断任意文件"},
    {"server", "每个 vhost 只允许一个 server 块（防 default_server 抢占，红队 R6）"},
    {"listen", "监听端口由建站参数 / SSL 面板持有"},
    {"server_name", "域名由建站参数持有"},
    {"index", "默认文档由 site.setIndex 持有"},
    {"user", "进程身份不可由站点配置改"},
    {"worker_processes", "仅 main 上下文合法"},
    {"env", "仅 main 上下文合法"},
    {"http", "仅 main 上下文合法"},
    {"stream", "仅 main 上下文合法"},
    {"upstream", "仅 http 上下文合法"},
    {"map", "仅 http 上下文合法"},
    {"types", "仅 http 上下文合法"},
    {"resolver", "DNS 解析不可由站点配置改"},
    {"mirror", "镜像请求可把本站流量导出到外部主机"},
    {"dav_methods", "WebDAV 写面，等于给站点开文件写入口"},
    {"perl", "嵌入 Perl 解释器"},
    {"lua_package_path", "加载任意 Lua 模块路径"},
    {"set_by_lua_block", "在本 server 内执行 Lua 代码"},
    {"content_by_lua_block", "在本 server 内执行 Lua 代码"},
};
static_assert(std::size(kDenylist) == 33);

constexpr std::string_view kRefusedPrefixes[] = {"lua_", "perl_", "js_", "njs_"};

const CustomDirective kDirectives[] = {
    {"location", kCtxServer, true, validateLocationArgs},
    {"if", kCtxLocation, true, validateIfArgs},
    {"rewrite", kCtxLocation | kCtxIf, false, validateRewriteArgs},
    {"return", kCtxServer | kCtxLocation, false, validateReturnArgs},
    {"try_files", kCtxLocation, false, validateTryFilesArgs},
};

const CustomDirective* findDirective(std::string_view name) {
  for (const auto& d : kDirectives)
    if (d.name == name) return &d;
  return nullptr;
}

std::string_view contextName(unsigned c) {
  switch (c) {
    case kCtxServer:
      return "server";
    case kCtxLocation:
      return "location";
    default:
      return "if";
  }
}

std::string joinStack(const std::vector<std::string_view>& stack) {
  std::string out;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out.push_back('>');
    out += stack[i];
  }
  return out;
}

// The opening and closing markers of managed blocks. A stored comment line
// that looks like one would split the rewrite-custom block when the file is
// read back, and let hand-written text define other blocks of the model.
bool looksLikeBlockMarker(std::string_view trimmed) {
  return trimmed.starts_with("# >>> tarv-site:") || trimmed.starts_with("# <<< tarv-site:");
}

// Bytes with a meaning to the tokenizer outside quotes.
constexpr bool isSpecial(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '#' || c == '$' || c == ';' || c == '{' || c == '}' ||
         c == '\\';
}

// The whole UTF-8 character that starts at s[i].
std::string_view charAt(std::string_view s, std::size_t i) {
  std::size_t e = i + 1;
  while (e < s.size() && (static_cast<unsigned char>(s[e]) & 0xC0) == 0x80) ++e;
  return s.substr(i, e - i);
}

// The tokenizer. Tokens are built in place in `out`, whose strings keep their
// storage from line to line; the first `count` entries are this line's tokens.
struct TokenBuffer {
  std::vector<std::string> out;
  std::size_t count = 0;
  std::span<const std::string> tokens() const { return {out.data(), count}; }
};

// One line read as nginx reads it (vhost/conftokens.h), refusing whatever
// would make nginx read it otherwise than as the line's own tokens, and the
// spellings that are legal to nginx but easy to misread. A token's text is
// the value nginx gives the word, escapes applied; ";", "{" and "}" stand for
// the punctuation only (a quoted word of that text is refused).
RuleCheck tokenizeInto(std::string_view s, int line, TokenBuffer& buf) {
  enum class At { kBetween, kWord, kAfterQuote };
  buf.count = 0;
  At at = At::kBetween;
  std::string* cur = nullptr;  // the token being built
  const auto open = [&]() -> std::string& {
    if (buf.count == buf.out.size()) buf.out.emplace_back();
    cur = &buf.out[buf.count++];
    cur->clear();
    return *cur;
  };
  const auto single = [&](char c) {
    open().assign(1, c);
    at = At::kBetween;
  };
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const char c = s[i];
    if (at == At::kAfterQuote) {
      if (c != ' ' && c != '\t' && c != ';' && c != '{' && c != ')')
        return invalid(
            fmt::format("第 {} 行：引号闭合后必须紧跟空白、; 或 {{（nginx 内核解析会报 unexpected，当前 {}）", line,
                        quote(charAt(s, i))));
      at = At::kBetween;  // ")" starts the next word
    }
    if (!isSpecial(c)) {
      if (at == At::kBetween) open();
      at = At::kWord;
      std::size_t j = i + 1;
      while (j < n && !isSpecial(s[j])) ++j;
      cur->append(s.data() + i, j - i);
      i = j;
      continue;
    }
    const bool inWord = at == At::kWord;
    switch (c) {
      case ' ':
      case '\t':
        at = At::kBetween;
        ++i;
        break;
      case '\\':
        if (i + 1 == n)
          return invalid(
              fmt::format("第 {} 行：行尾的反斜杠会让 nginx 把下一行接进同一个 token（行尾不得是 \\）", line));
        if (!inWord) open();
        at = At::kWord;
        appendEscapedChar(*cur, s[i + 1]);
        i += 2;
        break;
      case '"':
      case '\'': {
        if (inWord)
          return invalid(fmt::format(
              "第 {} 行：未加引号的 token 中出现引号（nginx 内核解析会直接报错，请把整个参数加引号）", line));
        std::string& word = open();
        std::size_t j = i + 1;
        while (j < n && s[j] != c) {
          if (s[j] == '\\' && j + 1 < n) {
            appendEscapedChar(word, s[j + 1]);
            j += 2;
          } else {
            word.push_back(s[j++]);
          }
        }
        if (j >= n) return invalid(fmt::format("第 {} 行：引号未闭合", line));
        if (word == ";" || word == "{" || word == "}")
          return invalid(fmt::format("第 {} 行：加引号的 {} 在 nginx 里是普通参数，不是块符号或语句结束符，已拒绝",
                                     line, quote(word)));
        at = At::kAfterQuote;
        i = j + 1;
        break;
      }
      case '#':
        if (inWord)
          return invalid(
              fmt::format("第 {} 行：# 只能出现在 token 起点（注释必须独占一行；URI 里的 # 需加引号）", line));
        return {};  // the rest of the line is a comment
      case '$':
        if (i + 1 < n && s[i + 1] == '{')
          return invalid(fmt::format("第 {} 行：不支持 ${{}} 复合变量写法（nginx 内核解析不支持，请用 $name）", line));
        if (!inWord) open();
        at = At::kWord;
        cur->push_back(c);
        ++i;
        break;
      case ';':
        single(';');
        ++i;
        break;
      default:  // '{' or '}'
        if (inWord)
          return invalid(fmt::format(
              "第 {} 行：块符号 {} 不能出现在 token 中间（正则量词 {{2,3}} 请改写；nginx 内核解析同样不接受）", line,
              quote(std::string_view(&c, 1))));
        single(c);
        ++i;
        break;
    }
  }
  return {};
}

bool isRegexTooLong(std::string_view s) { return runeCount(s) > kCustomRewriteMaxRegexChars; }

}  // namespace

bool isCustomURIPath(std::string_view s) {
  if (s.empty() || s[0] != '/') return false;
  const auto& t = classes().uri;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (!t[static_cast<unsigned char>(s[i])]) return false;
  return true;
}

bool isCustomPattern(std::string_view s) {
  if (s.empty()) return false;
  const auto& t = classes().pattern;
  for (unsigned char c : s)
    if (!t[c]) return false;
  return true;
}

bool isCustomStatusCode(std::string_view s) {
  return s.size() == 3 && s[0] >= '1' && s[0] <= '5' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' && s[2] <= '9';
}

bool isSystemPath(std::string_view s) {
  static constexpr std::string_view kDirs[] = {"etc",  "usr",  "var",   "proc", "sys", "dev", "run",
                                               "tmp",  "root", "home",  "opt",  "srv", "mnt", "media",
                                               "boot", "lib",  "lib64", "bin",  "sbin"};
  if (s.empty() || s[0] != '/') return false;
  const std::size_t slash = s.find('/', 1);
  const std::string_view first = s.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  for (auto d : kDirs)
    if (first == d) return true;
  return false;
}

std::span<const CustomDirective> customDirectives() { return kDirectives; }
std::span<const DeniedDirective> customRewriteDenylist() { return kDenylist; }
std::span<const std::string_view> customRewriteRefusedPrefixes() { return kRefusedPrefixes; }

RuleCheck checkCustomLocationPath(std::string_view path, int line) {
  if (!path.starts_with('/'))
    return invalid(fmt::format("第 {} 行：location 路径必须以 / 开头：{}", line, quote(path)));
  if (!isCustomURIPath(path)) return invalid(fmt::format("第 {} 行：location 路径含非法字符：{}", line, quote(path)));
  return {};
}

RuleCheck validateLocationArgs(RuleArgs args, int line) {
  if (args.size() != 1 && args.size() != 2)
    return invalid(fmt::format("第 {} 行：location 应为 [修饰符] <path|regex>", line));
  if (args.size() == 1) return checkCustomLocationPath(args[0], line);
  const std::string& mod = args[0];
  const std::string& value = args[1];
  if (mod == "=" || mod == "^~") return checkCustomLocationPath(value, line);
  if (mod == "~" || mod == "~*") {
    if (isRegexTooLong(value)) return invalid(fmt::format("第 {} 行：location 正则超过 256 字符", line));
    if (!isCustomPattern(value))
      return invalid(fmt::format("第 {} 行：location 正则含非法字符 {}", line, quote(value)));
    return {};
  }
  return invalid(fmt::format("第 {} 行：location 修饰符 {} 不在 {{=, ^~, ~, ~*}} 内", line, quote(mod)));
}

RuleCheck validateIfArgs(RuleArgs args, int line) {
  if (args.size() == 2 && args[0] == "(!-e" && args[1] == "$request_filename)") return {};
  return invalid(
      fmt::format("第 {} 行：if 条件只允许未加引号的两个 token \"(!-e\" + \"$request_filename)\"（当前 {} 项：{}）",
                  line, args.size(), quoteList(args)));
}

RuleCheck validateRewriteArgs(RuleArgs args, int line) {
  if (args.size() != 2 && args.size() != 3)
    return invalid(fmt::format("第 {} 行：rewrite 参数应为 <regex> <replacement> [flag]", line));
  const std::string& re = args[0];
  if (isRegexTooLong(re)) return invalid(fmt::format("第 {} 行：rewrite 正则超过 256 字符", line));
  if (!isCustomPattern(re)) return invalid(fmt::format("第 {} 行：rewrite 正则含非法字符：{}", line, quote(re)));
  const std::string& to = args[1];
  if (!(to.starts_with('/') || to.starts_with('$') || to.starts_with("http://") || to.starts_with("https://")))
    return invalid(fmt::format("第 {} 行：rewrite 目标必须以 /、$ 或 http(s):// 开头：{}", line, quote(to)));
  if (!isCustomPattern(to)) return invalid(fmt::format("第 {} 行：rewrite 目标含非法字符：{}", line, quote(to)));
  if (args.size() == 3) {
    const std::string& flag = args[2];
    if (flag != "last" && flag != "break" && flag != "redirect" && flag != "permanent")
      return invalid(
          fmt::format("第 {} 行：rewrite flag {} 不在 {{last, break, redirect, permanent}} 内", line, quote(flag)));
  }
  return {};
}

RuleCheck validateReturnArgs(RuleArgs args, int line) {
  if (args.size() != 1 && args.size() != 2)
    return invalid(fmt::format("第 {} 行：return 参数应为 <code> [target]", line));
  const std::string& code = args[0];
  if (!isCustomStatusCode(code))
    return invalid(fmt::format("第 {} 行：return 状态码 {} 不是三位数字", line, quote(code)));
  if (args.size() == 1) {
    if (code[0] != '4' && code[0] != '5')
      return invalid(fmt::format("第 {} 行：单参数 return 只允许 4xx/5xx（跳转必须给目标）", line));
    return {};
  }
  if (code != "301" && code != "302" && code != "303" && code != "307" && code != "308")
    return invalid(fmt::format("第 {} 行：带目标的 return 只允许 301/302/303/307/308", line));
  const std::string& to = args[1];
  if (!(to.starts_with("http://") || to.starts_with("https://") || to.starts_with("$scheme://") || to.starts_with('/')))
    return invalid(fmt::format("第 {} 行：跳转目标必须以 http(s)://、$scheme:// 或 / 开头：{}", line, quote(to)));
  if (!isCustomPattern(to)) return invalid(fmt::format("第 {} 行：跳转目标含非法字符：{}", line, quote(to)));
  return {};
}

RuleCheck validateTryFilesArgs(RuleArgs args, int line) {
  if (args.empty() || args.size() > kCustomRewriteMaxTryFiles)
    return invalid(fmt::format("第 {} 行：try_files 参数应为 1–16 个候选", line));
  for (const std::string& a : args) {
    if (a == "$uri" || a == "$uri/" || a == "$uri/index.html") continue;
    if (a.starts_with('=')) {
      const std::string_view code = std::string_view(a).substr(1);
      if (!isCustomStatusCode(code) || (code[0] != '4' && code[0] != '5'))
        return invalid(fmt::format("第 {} 行：try_files fallback {} 必须是 4xx/5xx 三位状态码", line, quote(a)));
      continue;
    }
    if (a.starts_with('/')) {
      if (!isCustomURIPath(a)) return invalid(fmt::format("第 {} 行：try_files 候选 {} 含非法字符", line, quote(a)));
      continue;
    }
    return invalid(fmt::format("第 {} 行：try_files 候选 {} 既不是 $uri 形式、也不是 /URI 或 =状态码", line, quote(a)));
  }
  return {};
}

RuleCheck checkCustomRewriteDirective(std::string_view name, RuleArgs args, unsigned context, int line) {
  for (const auto& d : kDenylist)
    if (d.name == name) return invalid(fmt::format("第 {} 行：拒绝 {} —— {}", line, name, d.reason));
  for (auto p : kRefusedPrefixes)
    if (name.starts_with(p))
      return invalid(fmt::format("第 {} 行：拒绝 {} —— {}* 指令族（可执行代码注入面）", line, name, p));
  if (const CustomDirective* d = findDirective(name)) {
    if (d->allowed & context) return d->validateArgs(args, line);
    return invalid(
        fmt::format("第 {} 行：{} 不允许出现在 {} 内（伪静态只支持 server 级 location/return、location 内 "
                    "if/rewrite/return/try_files、if 内 rewrite）",
                    line, name, contextName(context)));
  }
  return invalid(fmt::format("第 {} 行：{} 不在伪静态白名单内（只允许 location / if / rewrite / return / try_files）",
                             line, name));
}

RuleCheck checkCustomRewritePaths(RuleArgs args, int line) {
  for (const std::string& a : args) {
    if (a.find("..") != std::string::npos)
      return invalid(fmt::format("第 {} 行：参数 {} 含路径穿越（..），已拒绝", line, quote(a)));
    if (isSystemPath(a))
      return invalid(fmt::format("第 {} 行：参数 {} 是绝对文件系统路径，伪静态只允许 URI（以 / 开头的站点内路径）",
                                 line, quote(a)));
  }
  return {};
}

std::expected<std::vector<std::string>, Error> tokenizeCustomRewriteLine(std::string_view trimmed, int line) {
  TokenBuffer buf;
  if (auto r = tokenizeInto(trimmed, line, buf); !r) return std::unexpected(std::move(r.error()));
  buf.out.resize(buf.count);
  return std::move(buf.out);
}

namespace {

// Line ends: CR LF, then any remaining CR, become LF. The text is copied into
// `text` only when it holds a CR; the view returned is the text to check.
std::string_view normalizeLineEnds(std::string_view input, std::string& text) {
  if (input.find('\r') == std::string_view::npos) return input;
  text.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
    } else {
      text.push_back(input[i]);
    }
  }
  return text;
}

// The whole text's limits: valid UTF-8, then its size, then its line count
// (which it gives).
std::expected<std::size_t, Error> checkTextLimits(std::string_view input) {
  if (!pluginapi::validUTF8(input)) return invalid("rewrite 文本必须是合法 UTF-8");
  if (input.size() > kCustomRewriteMaxBytes)
    return invalid(fmt::format("rewrite 文本 {} 字节超过上限 {} 字节", input.size(), kCustomRewriteMaxBytes));
  const std::size_t pieces = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
  if (pieces > kCustomRewriteMaxLines)
    return invalid(fmt::format("rewrite 文本 {} 行超过上限 {} 行", pieces, kCustomRewriteMaxLines));
  return pieces;
}

// What the line-by-line check carries from line to line: the lines to store
// so far, the open blocks (outermost first) and the tokenizer's buffer.
struct RuleScan {
  std::vector<std::string> stored;
  std::vector<std::string_view> stack;
  TokenBuffer buf;
};

// The context a directive of the next line stands in, from the open blocks:
// server (none), location, or if inside location; anything else is refused.
std::expected<unsigned, Error> contextOf(const std::vector<std::string_view>& stack, int line) {
  if (stack.empty()) return kCtxServer;
  if (stack.size() == 1 && stack[0] == "location") return kCtxLocation;
  if (stack.size() == 2 && stack[0] == "location" && stack[1] == "if") return kCtxIf;
  return invalid(fmt::format("第 {} 行：结构不合法（{} 未闭合）", line, joinStack(stack)));
}

// A comment line is kept unless it looks like a managed block's marker.
RuleCheck checkCommentLine(RuleScan& scan, std::string_view trimmed, std::string_view kept, int line) {
  if (looksLikeBlockMarker(trimmed))
    return invalid(
        fmt::format("第 {} 行：注释不得以受管块标记 # >>> tarv-site: 或 # <<< tarv-site: "
                    "开头（会破坏站点配置文件的受管块结构）",
                    line));
  scan.stored.emplace_back(kept);
  return {};
}

// A line that starts with "}": alone on its line, closing an open block.
RuleCheck checkClosingLine(RuleScan& scan, std::span<const std::string> tokens, std::string_view kept, int line) {
  if (tokens.size() > 1) return invalid(fmt::format("第 {} 行：}} 必须独占一行", line));
  if (scan.stack.empty()) return invalid(fmt::format("第 {} 行：多余的 }}", line));
  scan.stack.pop_back();
  scan.stored.emplace_back(kept);
  return {};
}

// A directive line: one statement ending in ";" or "{", with a name, allowed
// in the present context, its arguments passing its rule and reaching no
// host path; a block it opens goes on the stack.
RuleCheck checkDirectiveLine(RuleScan& scan, std::span<const std::string> tokens, std::string_view kept, int line) {
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i] == "{" || tokens[i] == "}")
      return invalid(fmt::format("第 {} 行：一行只允许一条指令（块符号 {{ }} 必须在行尾或独占一行）", line));
  const std::string& last = tokens.back();
  if (last != ";" && last != "{")
    return invalid(fmt::format("第 {} 行：指令必须以 ; 或 {{ 结尾（当前 {}）", line, quote(kept)));
  if (tokens.size() == 1)
    return invalid(fmt::format(
        "第 {} 行：缺少指令名（{} 前面必须是 location / if / rewrite / return / try_files 之一）", line, last));
  const std::string& name = tokens.front();
  const RuleArgs args = tokens.subspan(1, tokens.size() - 2);
  auto context = contextOf(scan.stack, line);
  if (!context) return std::unexpected(std::move(context.error()));
  if (auto r = checkCustomRewriteDirective(name, args, *context, line); !r) return r;
  if (auto r = checkCustomRewritePaths(args, line); !r) return r;
  if (const CustomDirective* d = findDirective(name); d && d->opensBlock) scan.stack.push_back(d->name);
  scan.stored.emplace_back(kept);
  return {};
}

// A statement line (neither blank nor a comment): tokenized, then a line
// holding only a comment after all, a closing brace or a directive.
RuleCheck checkStatementLine(RuleScan& scan, std::string_view trimmed, std::string_view kept, int line) {
  if (auto r = tokenizeInto(trimmed, line, scan.buf); !r) return r;
  const auto tokens = scan.buf.tokens();
  if (tokens.empty()) {
    scan.stored.emplace_back(kept);
    return {};
  }
  if (tokens.front() == "}") return checkClosingLine(scan, tokens, kept, line);
  return checkDirectiveLine(scan, tokens, kept, line);
}

// One line, without its line feed: its length, then by its kind. Blanks at
// its end are not stored; a blank line is stored empty.
RuleCheck checkLine(RuleScan& scan, std::string_view raw, int line) {
  const std::string_view kept = trimRightBlanks(raw);
  if (runeCount(kept) > kCustomRewriteMaxLineChars)
    return invalid(fmt::format("第 {} 行超过 {} 字符", line, kCustomRewriteMaxLineChars));
  const std::string_view trimmed = trimBlanks(kept);
  if (trimmed.empty()) {
    scan.stored.emplace_back();
    return {};
  }
  if (trimmed[0] == '#') return checkCommentLine(scan, trimmed, kept, line);
  return checkStatementLine(scan, trimmed, kept, line);
}

// Drops the empty lines at the start and at the end.
void trimBlankEnds(std::vector<std::string>& stored) {
  std::size_t b = 0, e = stored.size();
  while (b < e && stored[b].empty()) ++b;
  while (e > b && stored[e - 1].empty()) --e;
  if (b > 0 || e < stored.size()) {
    stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(e), stored.end());
    stored.erase(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(b));
  }
}

}  // namespace

std::expected<std::vector<std::string>, Error> validateCustomRewrite(std::string_view input) {
  std::string text;
  input = normalizeLineEnds(input, text);
  const auto pieces = checkTextLimits(input);
  if (!pieces) return std::unexpected(pieces.error());

  RuleScan scan;
  scan.stored.reserve(*pieces);
  std::size_t start = 0;
  for (int n = 1;; ++n) {
    const std::size_t nl = input.find('\n', start);
    const std::string_view raw =
        input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto r = checkLine(scan, raw, n); !r) return std::unexpected(std::move(r.error()));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!scan.stack.empty()) return invalid("rewrite 文本结构不合法：" + joinStack(scan.stack) + " 块未闭合");
  trimBlankEnds(scan.stored);
  return std::move(scan.stored);
}

bool hasCustomRootLocation(std::span<const std::string> lines) {
  TokenBuffer buf;
  for (const std::string& l : lines) {
    const std::string_view t = trimBlanks(l);
    // A first token "location" starts with its "l", bare or after a quote:
    // other lines need no tokenizing (every rendering asks this).
    if (t.empty() || (t[0] != 'l' && t[0] != '"' && t[0] != '\'')) continue;
    if (!tokenizeInto(t, 0, buf)) continue;
    const auto tokens = buf.tokens();
    if (tokens.empty() || tokens.front() != "location") continue;
    std::size_t end = tokens.size();
    if (end > 1 && tokens[end - 1] == "{") --end;
    const std::size_t n = end - 1;
    if (n == 1 && tokens[1] == "/") return true;
    if (n == 2 && tokens[1] == "^~" && tokens[2] == "/") return true;
  }
  return false;
}

}  // namespace tarv::vhost
