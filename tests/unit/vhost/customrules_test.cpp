// The custom rewrite rule gatekeeper: what passes, what is refused and with
// which message, and the tokenizer and root-location test beneath it.
#include "vhost/customrules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testdata.h"

namespace tarv::vhost {
namespace {

using Lines = std::vector<std::string>;

// Folds both outcomes into one string, so a table can list accepted and refused texts side by
// side: "<accepted>" on success, the exact message otherwise. The code is checked with EXPECT, not
// ASSERT, because a function that returns a value cannot use ASSERT; a wrong code is reported and
// the message still comes back for comparison.
std::string refusal(std::string_view text) {
  auto r = validateCustomRewrite(text);
  if (r) return "<accepted>";
  EXPECT_EQ(r.error().code, "E_INVALID");
  return r.error().message;
}

TEST(ValidateCustomRewrite, AcceptsAndStoresLines) {
  struct Tc {
    std::string name, text;
    Lines want;
  };
  // Each row pairs a text with the exact lines to be stored. In the blank-edges row the two empty
  // lines at the start and those at the end go, the empty line between the directives stays as "",
  // and "location /a {  " loses its trailing blanks, which leaves four lines. A text with only
  // blank lines is accepted with an empty list, while comments count as content and are kept.
  // Quotes and escapes come back as typed, since the lines are stored and not their tokens.
  const std::vector<Tc> cases = {
      {"only blank lines", "\n  \n\t\n", {}},
      {"only comments", "# one\n  # two", {"# one", "  # two"}},
      {"blank edges dropped, inner kept, trailing blanks cut, indentation kept",
       "\n\nlocation /a {  \n\n    return 404;\t \n}\n\n",
       {"location /a {", "", "    return 404;", "}"}},
      {"CR LF and CR become line ends",
       "location /a {\r\n    return 404;\r}\r\n",
       {"location /a {", "    return 404;", "}"}},
      {"try_files in a location",
       "location /api {\n    try_files $uri /index.php;\n}",
       {"location /api {", "    try_files $uri /index.php;", "}"}},
      {"if and rewrite inside a location",
       "location / {\n  if (!-e $request_filename) {\n    rewrite ^/(.*)$ /index.php?s=$1 last;\n  }\n}",
       {"location / {", "  if (!-e $request_filename) {", "    rewrite ^/(.*)$ /index.php?s=$1 last;", "  }", "}"}},
      {"server-level returns", "return 301 /new;\nreturn 410;", {"return 301 /new;", "return 410;"}},
      {"fallbacks anywhere in try_files",
       "location /a {\n    try_files =404 $uri $uri/ =503;\n}",
       {"location /a {", "    try_files =404 $uri $uri/ =503;", "}"}},
      {"quoted regex with a blank",
       "location /a {\n    rewrite '^/a b$' /c last;\n}",
       {"location /a {", "    rewrite '^/a b$' /c last;", "}"}},
      {"quoted # and ; inside a target", "return 301 \"/a#b;c\";", {"return 301 \"/a#b;c\";"}},
      {"comment after the terminator is kept", "return 404; # gone", {"return 404; # gone"}},
      {"escapes in regular expressions: \\. and \\d stay two characters",
       "location ~ ^/img/\\d+\\.png$ {\n    rewrite ^/img/(\\d+)\\.png$ /i.php?n=$1 last;\n}",
       {"location ~ ^/img/\\d+\\.png$ {", "    rewrite ^/img/(\\d+)\\.png$ /i.php?n=$1 last;", "}"}},
      {"an escaped blank keeps a regular expression one token",
       "location ~ ^/a\\ b$ {\n}",
       {"location ~ ^/a\\ b$ {", "}"}},
      {"a quoted directive name", "\"return\" 404;", {"\"return\" 404;"}},
      {"modifiers",
       "location = /a {\n}\nlocation ^~ /b {\n}\nlocation ~ ^/c$ {\n}\nlocation ~* \\.PNG$ {\n}",
       {"location = /a {", "}", "location ^~ /b {", "}", "location ~ ^/c$ {", "}", "location ~* \\.PNG$ {", "}"}},
      {"non-ASCII comment", "# 伪静态规则", {"# 伪静态规则"}},
      {"sixteen candidates",
       "location /a {\n    try_files $uri $uri $uri $uri $uri $uri $uri $uri $uri $uri $uri $uri $uri $uri $uri "
       "=404;\n}",
       {"location /a {",
        "    try_files $uri $uri $uri $uri $uri $uri $uri $uri $uri $uri $uri $uri $uri $uri $uri =404;", "}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validateCustomRewrite(c.text);
    // Must be an ASSERT: the next line dereferences the result, which holds a value only on
    // success. A failure here ends the whole test, so later rows are not run.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ValidateCustomRewrite, RefusesWithLineNumberedMessages) {
  struct Tc {
    std::string name, text, want;
  };
  const std::vector<Tc> cases = {
      {"brace glued to the path", "location /api{\n    try_files $uri /index.php;\n}",
       "第 1 行：块符号 \"{\" 不能出现在 token 中间（正则量词 {2,3} 请改写；nginx 内核解析同样不接受）"},
      {"one-line block", "location / { return 404; }",
       "第 1 行：一行只允许一条指令（块符号 { } 必须在行尾或独占一行）"},
      {"closing brace with a terminator", "location /a {\n} ;", "第 2 行：} 必须独占一行"},
      {"if at server level", "if (!-e $request_filename) {\n}",
       "第 1 行：if 不允许出现在 server 内（伪静态只支持 server 级 location/return、location 内 "
       "if/rewrite/return/try_files、if 内 rewrite）"},
      {"return inside if", "location / {\n    if (!-e $request_filename) {\n        return 404;\n    }\n}",
       "第 3 行：return 不允许出现在 if 内（伪静态只支持 server 级 location/return、location 内 "
       "if/rewrite/return/try_files、if 内 rewrite）"},
      {"other if conditions", "location / {\n    if ($request_method = POST) {\n    }\n}",
       "第 2 行：if 条件只允许未加引号的两个 token \"(!-e\" + \"$request_filename)\"（当前 3 项：[\"($request_method\" "
       "\"=\" \"POST)\"]）"},
      {"quoted if condition", "location / {\n    if \"(!-e\" $request_filename) {\n    }\n}", "<accepted>"},
      {"system path", "location /home/ {\n}",
       "第 1 行：参数 \"/home/\" 是绝对文件系统路径，伪静态只允许 URI（以 / 开头的站点内路径）"},
      {"traversal", "location / {\n    rewrite ^/a/(.*)$ /../b last;\n}",
       "第 2 行：参数 \"/../b\" 含路径穿越（..），已拒绝"},
      {"denied proxy_pass", "proxy_pass $upstream;",
       "第 1 行：拒绝 proxy_pass —— 反代由 site.setProxy 持有，且与伪静态互斥（都占用 location /）"},
      {"lua family", "lua_code_cache off;", "第 1 行：拒绝 lua_code_cache —— lua_* 指令族（可执行代码注入面）"},
      {"names are case-sensitive", "Include x;",
       "第 1 行：Include 不在伪静态白名单内（只允许 location / if / rewrite / return / try_files）"},
      {"return 200 with a target", "return 200 /x;", "第 1 行：带目标的 return 只允许 301/302/303/307/308"},
      {"return 302 alone", "return 302;", "第 1 行：单参数 return 只允许 4xx/5xx（跳转必须给目标）"},
      {"ftp target", "return 301 ftp://x;", "第 1 行：跳转目标必须以 http(s)://、$scheme:// 或 / 开头：\"ftp://x\""},
      {"fallback 200", "location / {\n    try_files $uri =200;\n}",
       "第 2 行：try_files fallback \"=200\" 必须是 4xx/5xx 三位状态码"},
      {"try_files at server level", "try_files $uri =404;",
       "第 1 行：try_files 不允许出现在 server 内（伪静态只支持 server 级 location/return、location 内 "
       "if/rewrite/return/try_files、if 内 rewrite）"},
      {"quote inside a token", "location / {\n    rewrite ^/a\"b\" /c;\n}",
       "第 2 行：未加引号的 token 中出现引号（nginx 内核解析会直接报错，请把整个参数加引号）"},
      {"hash inside a token", "return 301 /a#b;",
       "第 1 行：# 只能出现在 token 起点（注释必须独占一行；URI 里的 # 需加引号）"},
      {"lone semicolon", "location / {\n    ;\n}",
       "第 2 行：缺少指令名（; 前面必须是 location / if / rewrite / return / try_files 之一）"},
      {"lone opening brace", "{",
       "第 1 行：缺少指令名（{ 前面必须是 location / if / rewrite / return / try_files 之一）"},
      {"semicolon before the directive", "; return 404;",
       "第 1 行：; 不在伪静态白名单内（只允许 location / if / rewrite / return / try_files）"},
      {"an empty quoted word is a token", "\"\"", "第 1 行：指令必须以 ; 或 { 结尾（当前 \"\\\"\\\"\"）"},
      {"an empty quoted word is an argument", "return 404 \"\";",
       "第 1 行：带目标的 return 只允许 301/302/303/307/308"},
      {"first failure wins: tokenizer before structure", "return 404;\n}\nreturn 301 /a#b;", "第 2 行：多余的 }"},
      {"directive check before path check", "location /a {\n    alias /etc/;\n}",
       "第 2 行：拒绝 alias —— 可把宿主任意目录映射成站点路径（越界读）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.text), c.want);
  }
}

// Comment lines that look like the markers of managed blocks would let the
// stored text split its own block and define others when the file is read back.
TEST(ValidateCustomRewrite, RefusesBlockMarkersInComments) {
  // The marker is put on the first line, then indented after a directive, then without its closing
  // arrows, so neither the position nor an incomplete form lets it through.
  for (std::string text : {"# >>> tarv-site:redirect:/x >>>\nreturn 404;",
                           "return 404;\n   # <<< tarv-site:rewrite-custom <<<", "# >>> tarv-site:http-redirect"}) {
    SCOPED_TRACE(text);
    const std::string msg = refusal(text);
    // The rows fail on different lines, so only the start of the message and the phrase naming the
    // marker are compared, not the full text.
    EXPECT_TRUE(msg.starts_with("第 ")) << msg;
    EXPECT_NE(msg.find("受管块标记"), std::string::npos) << msg;
  }
  // Neither half is refused alone: "tarv-site:" without the arrows and arrows without "tarv-site:"
  // are ordinary comments.
  EXPECT_EQ(refusal("# tarv-site: notes about this site\n# >>> not a marker"), "<accepted>");
}

TEST(ValidateCustomRewrite, Limits) {
  const auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // 99 lines that end in a line feed plus one without make exactly 100 lines, the largest count
  // accepted.
  std::string hundred = repeat("return 404;\n", 99) + "return 404;";
  EXPECT_EQ(refusal(hundred), "<accepted>");
  // The closing line feed opens an empty 101st line, and it counts. The limit is therefore applied
  // before the blank edges are dropped, otherwise this text would pass like the one above.
  EXPECT_EQ(refusal(hundred + "\n"), "rewrite 文本 101 行超过上限 100 行");
  // CR LF pairs count once: 100 lines written with CR LF are still 100 lines.
  EXPECT_EQ(refusal(repeat("return 404;\r\n", 99) + "return 404;"), "<accepted>");

  // 512 characters, counted as Unicode characters of the line without its trailing blanks.
  const std::string wide = "# " + repeat("伪", 510);  // 512 characters, 1532 bytes
  // The added blank, tab and blank would make 515 characters, but they are cut before counting.
  // Counting bytes instead of characters would refuse this line as well, at 1532.
  EXPECT_EQ(refusal(wide + " \t "), "<accepted>");
  // One more character gives 513. It is not a blank, so it counts, and the message names the
  // second line although the first is in order.
  EXPECT_EQ(refusal("return 404;\n" + wide + "x"), "第 2 行超过 512 字符");

  // The byte limit applies after line-end normalisation.
  std::string full = repeat("#" + repeat("x", 326) + "\n", 99) + "#" + repeat("x", 32768 - 99 * 328 - 1);
  // Checks the arithmetic of the text above: 99 lines of 1 + 326 + 1 = 328 bytes are 32472, and
  // the last line adds 1 + 295 = 296. With 100 lines, none over 512 characters, the other limits
  // hold and only the byte limit can decide the next two results.
  ASSERT_EQ(full.size(), 32768u);
  EXPECT_EQ(refusal(full), "<accepted>");
  EXPECT_EQ(refusal(full + "x"), "rewrite 文本 32769 字节超过上限 32768 字节");
  std::string crlf = full;
  // After each replacement the line feed sits at p + 1, so the search has to go on at p + 2; from
  // p or p + 1 it would find the same line feed again and never end. The 99 added carriage returns
  // make 32867 bytes, above the limit until the line ends are normalised.
  for (std::size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.replace(p, 1, "\r\n");
  EXPECT_EQ(refusal(crlf), "<accepted>");

  // Regular expressions: 256 characters pass, 257 do not.
  const std::string re256 = "^/" + repeat("a", 254);
  // "^/" and 254 letters are exactly 256 characters. The two lines below add one letter, once in a
  // location and once in a rewrite, because the limit covers both and the message names the
  // directive.
  EXPECT_EQ(refusal("location ~ " + re256 + " {\n}"), "<accepted>");
  EXPECT_EQ(refusal("location ~ " + re256 + "b {\n}"), "第 1 行：location 正则超过 256 字符");
  EXPECT_EQ(refusal("location / {\n    rewrite " + re256 + "b /x;\n}"), "第 2 行：rewrite 正则超过 256 字符");
}

TEST(ValidateCustomRewrite, RefusesInvalidUTF8) {
  for (std::string text : {std::string("# caf\xe9"), std::string("return 404;\n\xff"), std::string("# \xe4\xbc"),
                           std::string("# \xed\xa0\x80")}) {
    EXPECT_EQ(refusal(text), "rewrite 文本必须是合法 UTF-8");
  }
}

// Hostile texts, one per way of getting refused, each with its exact message.
TEST(ValidateCustomRewrite, HostileCorpus) {
  const auto corpus = nlohmann::json::parse(testing::readText(testing::fixturePath("custom-rewrite-hostile.json")));
  // An empty corpus would run no check and still pass, so it is refused first.
  ASSERT_GT(corpus.size(), 0u);
  for (const auto& c : corpus) {
    SCOPED_TRACE(c["why"].get<std::string>());
    // Each entry needs the keys "why", "text" and "message": operator[] on a const JSON value does
    // not add a missing key, and reading one is undefined.
    EXPECT_EQ(refusal(c["text"].get<std::string>()), c["message"].get<std::string>());
  }
}

// Rules as people write them for PHP and static sites pass and come back as
// written (the files carry no trailing blanks and no blank edges).
TEST(ValidateCustomRewrite, AcceptedCorpus) {
  const auto files = testing::acceptedRuleFiles();
  ASSERT_FALSE(files.empty());
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    auto r = validateCustomRewrite(text);
    ASSERT_TRUE(r) << r.error().message;
    std::string joined;
    // Every line gets a line feed back, the last one too, so a rule file matches only if it ends
    // in exactly one line feed and uses no carriage returns.
    for (const auto& l : *r) joined += l + "\n";
    EXPECT_EQ(joined, text);
  }
}

TEST(TokenizeCustomRewriteLine, Tokens) {
  struct Tc {
    std::string line;
    Lines want;
  };
  // Quotes are removed from the tokens, and "" still yields an empty one. Inside quotes, braces,
  // semicolons, # and ${x} are plain text. A ; outside quotes ends the token before it, so "x;y"
  // gives three tokens, while a # at the start of a token drops the rest of the line, unclosed
  // quote included.
  const std::vector<Tc> cases = {
      {"rewrite '^/a b$' /c last;", {"rewrite", "^/a b$", "/c", "last", ";"}},
      {"a \"\" b", {"a", "", "b"}},
      {"a \"{ } ; # $ x\"", {"a", "{ } ; # $ x"}},
      {"location / { # comment \"unclosed", {"location", "/", "{"}},
      {"# whole line", {}},
      {"x;y", {"x", ";", "y"}},
      {"}", {"}"}},
      {"a\tb  c", {"a", "b", "c"}},
      {"a\\\"b", {"a\"b"}},
      {"$a$b", {"$a$b"}},
      {"\"${x}\"", {"${x}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The 7 is the line number the caller passes in; it shows up only in messages, as the refused
    // rows below expect.
    auto r = tokenizeCustomRewriteLine(c.line, 7);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
  struct Bad {
    std::string line, want;
  };
  // A brace is a token of its own only where a token may start: "}" alone passes above, "a}" is
  // refused here. The bare ${x} is refused, whereas the quoted one above is not.
  const std::vector<Bad> refused = {
      {"rewrite 'abc", "第 7 行：引号未闭合"},
      {"return 301 ${x};", "第 7 行：不支持 ${} 复合变量写法（nginx 内核解析不支持，请用 $name）"},
      {"a{", "第 7 行：块符号 \"{\" 不能出现在 token 中间（正则量词 {2,3} 请改写；nginx 内核解析同样不接受）"},
      {"a}", "第 7 行：块符号 \"}\" 不能出现在 token 中间（正则量词 {2,3} 请改写；nginx 内核解析同样不接受）"},
      {"a#", "第 7 行：# 只能出现在 token 起点（注释必须独占一行；URI 里的 # 需加引号）"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.line);
    auto r = tokenizeCustomRewriteLine(c.line, 7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E_INVALID");
    EXPECT_EQ(r.error().message, c.want);
  }
}

// Backslashes as nginx reads them: "\"", "\'" and "\\" stand for the second
// character, "\t", "\r" and "\n" for control characters, any other pair stays
// as written; inside quotes and outside, a backslash takes the next character
// out of the tokenizer's rules.
TEST(TokenizeCustomRewriteLine, EscapesAsNginxReadsThem) {
  struct Tc {
    std::string line;
    Lines want;
  };
  const std::vector<Tc> cases = {
      {R"(rewrite ^/a\.b$ /c;)", {"rewrite", R"(^/a\.b$)", "/c", ";"}},
      {R"(rewrite ^/a\\d /c;)", {"rewrite", R"(^/a\d)", "/c", ";"}},
      {R"(return 301 "/a\"b";)", {"return", "301", "/a\"b", ";"}},
      {R"(return 301 '/a\'b';)", {"return", "301", "/a'b", ";"}},
      {R"(return 301 "/a\'b\\";)", {"return", "301", R"(/a'b\)", ";"}},
      {R"(return 301 '/a"b';)", {"return", "301", "/a\"b", ";"}},
      {R"(a\ b c)", {R"(a\ b)", "c"}},
      {R"(a\;b;)", {R"(a\;b)", ";"}},
      {R"(a\{b \}c)", {R"(a\{b)", R"(\}c)"}},
      {R"(a\tb\nc\rd)", {"a\tb\nc\rd"}},
      {R"(\#x \"y)", {R"(\#x)", "\"y"}},
      {R"(a\$ {)", {R"(a\$)", "{"}},
      {R"("a")b c)", {"a", ")b", "c"}},
      {R"("a";b)", {"a", ";", "b"}},
      {R"("a"{)", {"a", "{"}},
      {"\"a\"\t# c", {"a"}},
      {"\"a;\\\" # b\" x", {"a;\" # b", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = tokenizeCustomRewriteLine(c.line, 7);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
  struct Bad {
    std::string line, want;
  };
  // In "/a\"; the escaped quote does not close the string, so the terminator is swallowed and the
  // quote counts as unclosed. A quoted token that is just ;, { or } is refused because tokens come
  // back without their quotes, and the caller could not tell it from the real symbol. In a\${ the
  // dollar is escaped, so the brace is reported, not the variable form.
  const std::vector<Bad> refused = {
      {R"(return 301 "/a\";)", "第 7 行：引号未闭合"},
      {R"(return 301 '/a\';)", "第 7 行：引号未闭合"},
      {R"(return 301 "/a\)", "第 7 行：引号未闭合"},
      {R"(rewrite ^/a /b\)", "第 7 行：行尾的反斜杠会让 nginx 把下一行接进同一个 token（行尾不得是 \\）"},
      {R"(return 301 "/x"y;)", "第 7 行：引号闭合后必须紧跟空白、; 或 {（nginx 内核解析会报 unexpected，当前 \"y\"）"},
      {R"(a ''"")", "第 7 行：引号闭合后必须紧跟空白、; 或 {（nginx 内核解析会报 unexpected，当前 \"\\\"\"）"},
      {R"(return 301 "/a"#x)", "第 7 行：引号闭合后必须紧跟空白、; 或 {（nginx 内核解析会报 unexpected，当前 \"#\"）"},
      {R"("a"})", "第 7 行：引号闭合后必须紧跟空白、; 或 {（nginx 内核解析会报 unexpected，当前 \"}\"）"},
      {"\"a\"伪", "第 7 行：引号闭合后必须紧跟空白、; 或 {（nginx 内核解析会报 unexpected，当前 \"伪\"）"},
      {R"(a\${)", "第 7 行：块符号 \"{\" 不能出现在 token 中间（正则量词 {2,3} 请改写；nginx 内核解析同样不接受）"},
      {R"(return 404 ";")", "第 7 行：加引号的 \";\" 在 nginx 里是普通参数，不是块符号或语句结束符，已拒绝"},
      {R"(location /a '{')", "第 7 行：加引号的 \"{\" 在 nginx 里是普通参数，不是块符号或语句结束符，已拒绝"},
      {R"("}")", "第 7 行：加引号的 \"}\" 在 nginx 里是普通参数，不是块符号或语句结束符，已拒绝"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.line);
    auto r = tokenizeCustomRewriteLine(c.line, 7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E_INVALID");
    EXPECT_EQ(r.error().message, c.want);
  }
}

// Texts that carry live directives on a line that looks like a comment, by an
// escaped quote or a line-end backslash, or hide a token behind a space
// character nginx does not know: each is refused where nginx would read past
// the line.
TEST(ValidateCustomRewrite, RefusesTextsThatCarryDirectivesPastALine) {
  struct Tc {
    std::string name, text, want;
  };
  const std::vector<Tc> cases = {
      {"escaped double quote in return",
       "location = /x {\n    return 301 \"/a\\\";\n    # \"; } location /leak/ { alias /etc/; #\n}",
       "第 2 行：引号未闭合"},
      {"escaped single quote in return",
       "location = /x {\n    return 301 '/a\\';\n    # '; } location /leak/ { alias /etc/; #\n}",
       "第 2 行：引号未闭合"},
      {"escaped quote in a rewrite target",
       "location = /x {\n    rewrite ^/x \"/a\\\" last;\n    # \" last; } location /leak/ { alias /etc/; #\n}",
       "第 2 行：引号未闭合"},
      {"default_server at server level", "return 301 \"/a\\\";\n# \"; listen 8080 default_server; #",
       "第 1 行：引号未闭合"},
      {"escaped quote outside quotes is part of the target", "return 301 /a\\\";\n# \";",
       "第 1 行：跳转目标含非法字符：\"/a\\\"\""},
      {"escaped quote inside quotes is part of the target", "return 301 \"/a\\\"\";",
       "第 1 行：跳转目标含非法字符：\"/a\\\"\""},
      {"line-end backslash", "location /a {\n    rewrite ^/a /b\\\n    # x;\n}",
       "第 2 行：行尾的反斜杠会让 nginx 把下一行接进同一个 token（行尾不得是 \\）"},
      {"ideographic space before #", "\u3000# \"\nlisten 8080 default_server;\n# \"",
       "第 1 行：# 只能出现在 token 起点（注释必须独占一行；URI 里的 # 需加引号）"},
      {"form feed before #", "\f# x", "第 1 行：# 只能出现在 token 起点（注释必须独占一行；URI 里的 # 需加引号）"},
      {"no-break space before a directive", "\u00a0return 404;",
       "第 1 行：\u00a0return 不在伪静态白名单内（只允许 location / if / rewrite / return / try_files）"},
      {"escaped directive name", "re\\turn 404;",
       "第 1 行：re\turn 不在伪静态白名单内（只允许 location / if / rewrite / return / try_files）"},
      {"escaped denied name", "\"al\\ias\" /etc/;",
       "第 1 行：al\\ias 不在伪静态白名单内（只允许 location / if / rewrite / return / try_files）"},
      {"quoted denied name", "location /a {\n    'alias' /etc/;\n}",
       "第 2 行：拒绝 alias —— 可把宿主任意目录映射成站点路径（越界读）"},
      {"escaped terminator", "return 404 \\;\nalias /etc/;",
       "第 1 行：指令必须以 ; 或 { 结尾（当前 \"return 404 \\\\;\"）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.text), c.want);
  }
}

TEST(HasCustomRootLocation, Table) {
  struct Tc {
    Lines lines;
    bool want;
  };
  // Each line is judged by its own tokens. A plain / and ^~ / count, since in nginx both name the
  // same prefix location; = and ~ do not, as those are separate kinds that can stand beside it.
  // The opening brace may be absent, but a ; in its place does not match. A line that cannot be
  // tokenized is passed over and the search goes on, as the broken quote before a real root
  // location shows.
  const std::vector<Tc> cases = {
      {{"location / {"}, true},
      {{"location ^~ / {"}, true},
      {{"  location   /   {  # main"}, true},
      {{"\"location\" / {"}, true},
      {{"\"loc\"ation '/' {"}, false},  // nginx refuses text right after a closing quote
      {{"lo\\cation / {"}, false},      // "\\c" stays two characters
      {{"location /"}, true},
      {{"location = / {"}, false},
      {{"location ~ ^/$ {"}, false},
      {{"location /a {", "}"}, false},
      {{"# location / {"}, false},
      {{"location / ;"}, false},
      {{"location 'broken", "location / {"}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    EXPECT_EQ(hasCustomRootLocation(c.lines), c.want);
  }
}

TEST(CharacterSets, Table) {
  EXPECT_TRUE(isCustomURIPath("/"));
  // The set includes # and ;, which the tokenizer lets into a token only when quoted or escaped,
  // so a target such as "/a#b;c" depends on both checks.
  EXPECT_TRUE(isCustomURIPath("/a-b_c.d~e:f/g?h#i[j]k@l!m$n&o'p(q)r*s+t,u;v=w%20"));
  EXPECT_FALSE(isCustomURIPath("a"));
  EXPECT_FALSE(isCustomURIPath("/a b"));
  EXPECT_FALSE(isCustomURIPath("/a\\b"));
  EXPECT_FALSE(isCustomURIPath("/\xc3\xa9"));
  // Patterns may hold a blank, | and a backslash, unlike URI paths; braces, tabs, double quotes
  // and the empty pattern are refused.
  EXPECT_TRUE(isCustomPattern("^/a b|c\\d$"));
  EXPECT_FALSE(isCustomPattern(""));
  EXPECT_FALSE(isCustomPattern("a{2}"));
  EXPECT_FALSE(isCustomPattern("a\tb"));
  EXPECT_FALSE(isCustomPattern("\"a\""));
  // Exactly three digits with a first digit from 1 to 5. This is wider than what the directives
  // accept: 200 has the right form, yet the tests above refuse it as a try_files fallback.
  for (auto s : {"100", "599", "404"}) EXPECT_TRUE(isCustomStatusCode(s)) << s;
  for (auto s : {"099", "600", "40", "4044", "4a4", ""}) EXPECT_FALSE(isCustomStatusCode(s)) << s;
  // The first path segment has to match as a whole: /etc and /etc/ do, /etcetera does not, and
  // neither does /www/etc, where the name comes later.
  for (auto s : {"/etc", "/etc/", "/lib64/x", "/sbin"}) EXPECT_TRUE(isSystemPath(s)) << s;
  for (auto s : {"/etcetera", "/library", "etc/x", "/", "/www/etc"}) EXPECT_FALSE(isSystemPath(s)) << s;
}

}  // namespace
}  // namespace tarv::vhost
