// The parser on hand-made and hand-edited files: every rule reads what it
// recognises and falls back to the defaults for the rest.
#include "vhost/parse.h"

#include <gtest/gtest.h>

#include "testdata.h"
#include "vhost/render.h"

namespace tarv::vhost {
namespace {

constexpr std::string_view kDomain = "example.com";
constexpr std::string_view kDefaultRoot = "/var/www/example.com";

// Parses with a fixed domain and fallback root, so a result whose root is kDefaultRoot means that
// the text gave no usable root.
SiteState parse(std::string_view text) { return parseSiteState(kDomain, text, kDefaultRoot); }

// Pins the default values themselves as well: other tests build their expected model from
// parseDefaultSiteState and would not notice a change in it.
TEST(ParseSiteState, EmptyTextGivesTheParseDefaultModel) {
  const SiteState m = parse("");
  EXPECT_EQ(m, parseDefaultSiteState(kDomain, std::string(kDefaultRoot)));
  EXPECT_EQ(m.port, 80);
  EXPECT_EQ(m.index, (std::vector<std::string>{"index.html", "index.htm", "index.php"}));
  EXPECT_EQ(m.rewrite, "none");
  // The four optionals are tested as booleans, so this holds only if none of them is set.
  EXPECT_FALSE(m.ssl || m.proxy || m.auth || m.php);
}

TEST(ParseSiteState, DefaultRootComesFromTheSiteRootRules) {
  // Without TARV_INSTALL_DIR the default root lies under /var/www, with it
  // under its sites/; a root in the file wins either way.
  tarv::settings::Environment env;
  EXPECT_EQ(parseSiteState("a.example.com", "server {\n}\n", env).root, "/var/www/a.example.com");
  // There is no server block around this line; a root directive is found without one.
  EXPECT_EQ(parseSiteState("a.example.com", "    root /srv/a;\n", env).root, "/srv/a");
  env.installDir = "/opt/app";
  EXPECT_EQ(parseSiteState("a.example.com", "server {\n}\n", env).root, "/opt/app/sites/a.example.com");
  EXPECT_EQ(parseSiteState("a.example.com", "    root /srv/a;\n", env).root, "/srv/a");
}

TEST(ParseSiteState, PlainDirectivesWithoutMarkers) {
  // Comparing whole models also shows that no other feature was switched on by these lines.
  const SiteState m = parse("server {\n    root /srv/a;\n    index a.html b.html;\n    listen 8080;\n}\n");
  SiteState want = parseDefaultSiteState(kDomain, "/srv/a");
  want.index = {"a.html", "b.html"};
  want.port = 8080;
  EXPECT_EQ(m, want);
}

// The server_name line in the text is ignored, so a file naming another site cannot change which
// site the model belongs to.
TEST(ParseSiteState, DomainComesFromTheCaller) {
  const SiteState m = parseSiteState("b.example.com", "    server_name a.example.com;\n", kDefaultRoot);
  EXPECT_EQ(m.domain, "b.example.com");
}

// The first line whose second field reads as a port from 1 to 65535 wins, and 0 means that none
// was found. In "listen 0; listen 70000; listen 83;", one per line, the first two are out of range
// and 83 is returned. A number too large for an integer is passed over as well instead of
// wrapping. The semicolon may be missing or stand apart.
TEST(ParseListenPort, Table) {
  struct Tc {
    std::string text;
    int want;
  };
  const std::vector<Tc> cases = {
      {"listen 443 ssl;\nlisten 80;", 443},  // only the second field is tested for "ssl"
      {"listen 443ssl;\nlisten 81;", 81},
      {"listen [::]:80;\nlisten 82;", 82},
      {"listen 0;\nlisten 70000;\nlisten 83;", 83},
      {"listen;\n  listen   84 ;", 84},
      {"listen 85", 85},
      {"#listen 86;\nlisten abc;", 0},
      {"listen 99999999999999999999;", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseListenPort(c.text), c.want) << c.text;
}

TEST(ParseIndexDirective, Table) {
  using L = std::vector<std::string>;
  EXPECT_EQ(parseIndexDirective("index a.html b.php;"), (L{"a.html", "b.php"}));
  // A line without names, or with only the name "index", does not end the search, so the third
  // line supplies the list.
  EXPECT_EQ(parseIndexDirective("index ;\nindex index;\n  index x.html ;"), (L{"x.html"}));
  // The directive must match as a whole word; "indexes" merely starts with it.
  EXPECT_EQ(parseIndexDirective("indexes a;\n"), L{});
  // The first line that yields names wins and later ones are not merged into it.
  EXPECT_EQ(parseIndexDirective("index a.html;\nindex b.html;"), L{"a.html"});
  // Only the directive's own ";" is cut: names read back as they render (found by fuzz_vhost_parse).
  EXPECT_EQ(parseIndexDirective("index a;; b.html;"), (L{"a;;", "b.html"}));
}

// The first root line is taken. Quotes stay in the value, unlike in directiveValue, and a single
// semicolon is cut, so "/srv/a;;" gives "/srv/a;". An empty string stands for no root.
TEST(ParseRootDirective, Table) {
  EXPECT_EQ(parseRootDirective("  root  /srv/a ;\nroot /srv/b;"), "/srv/a ");  // trimmed once, before the ";" is cut
  EXPECT_EQ(parseRootDirective("root \"/srv/q\";"), "\"/srv/q\"");
  EXPECT_EQ(parseRootDirective("roots /x;\n"), "");
  EXPECT_EQ(parseRootDirective("root /srv/a;;"), "/srv/a;");
  // A root among the hand-written rules is not the site's (found by fuzz_vhost_parse).
  const std::string custom =
      "    # >>> tarv-site:rewrite-custom >>>\n    root /srv/rules;\n    index r.html;\n"
      "    # <<< tarv-site:rewrite-custom <<<\n    root /srv/site;\n    index s.html;\n";
  // The rules block comes first in the text, so a plain first match would give /srv/rules and
  // r.html. Reading /srv/site and s.html shows that the root and the index search both pass over
  // its body.
  EXPECT_EQ(parseRootDirective(custom), "/srv/site");
  EXPECT_EQ(parse(custom).root, "/srv/site");
  EXPECT_EQ(parse(custom).index, std::vector<std::string>{"s.html"});
}

// An empty root ends the search, and the caller then falls back to its default without trying
// /srv/later. The index search differs: it goes on after an empty line.
TEST(ParseSiteState, RootWithOnlyASemicolonKeepsTheDefault) {
  EXPECT_EQ(parse("root ;\nroot /srv/later;").root, kDefaultRoot);
}

TEST(ScanBlocks, MarkersAndBodies) {
  const std::string text =
      "# >>> tarv-site:a >>>\n"
      "  one\n"
      "# <<< tarv-site:other <<<\n"  // another block's name still closes
      "outside\n"
      "\t# >>>   tarv-site:b >>>\n"  // not the exact prefix
      "# >>> tarv-site:  b  >>>\n"
      "two\n"
      "# >>> tarv-site:c >>>\n"  // an opening marker while one is open starts the next
      "three\n"
      "# >>> tarv-site:c >>>\n"
      "# >>> tarv-site:>>>\n"
      "# <<< tarv-site:<<<\n"
      "after\n"
      "# >>> tarv-site:unclosed >>>\n"
      "x\n";
  // The bodies are string_views, so the scanned text has to stay alive for as long as the blocks
  // are used.
  const auto blocks = scanBlocks(text);
  using L = std::vector<std::string_view>;
  // The openings are a, b, c twice, one with an empty key, and unclosed. Equal keys are not
  // merged, so a reader that wants a single block has to choose one. The line feeds and the text
  // between blocks belong to no body.
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks[0].key, "a");
  EXPECT_EQ(blocks[0].body, (L{"  one"}));
  EXPECT_EQ(blocks[1].key, "b");
  // Blanks around the key are trimmed, so "  b  " gives "b"; blanks between the arrows and the
  // prefix make the line ordinary text.
  EXPECT_EQ(blocks[1].body, (L{"two"}));
  EXPECT_EQ(blocks[2].key, "c");
  EXPECT_EQ(blocks[2].body, (L{"three"}));
  EXPECT_EQ(blocks[3].key, "c");
  // The next opening marker follows at once, which ends this block before it has any lines.
  EXPECT_TRUE(blocks[3].body.empty());
  EXPECT_EQ(blocks[4].key, "");
  // A block without a closing marker runs to the end of the text and is still reported.
  EXPECT_EQ(blocks[5].key, "unclosed");
  EXPECT_EQ(blocks[5].body, (L{"x", ""}));  // the final line feed gives one last, empty line
}

TEST(DirectiveValue, Table) {
  const std::vector<std::string_view> body = {
      "    ssl_certificate_key \"/k\";",    "    ssl_certificate  \"/c\" ;",        "    proxy_pass http://a:1;;",
      "\tfastcgi_pass   \"\"unix:/s\"\" ;", "    auth_basic_user_file \"/h \" \";", "return"};
  // The key directive stands first in the body, so a prefix match would return "/k" here. The name
  // has to match in full, which is also why "ssl" finds nothing.
  EXPECT_EQ(directiveValue(body, "ssl_certificate"), "/c");
  EXPECT_EQ(directiveValue(body, "ssl_certificate_key"), "/k");
  // Only one semicolon is cut from the end; the second is kept as part of the value.
  EXPECT_EQ(directiveValue(body, "proxy_pass"), "http://a:1;");
  EXPECT_EQ(directiveValue(body, "fastcgi_pass"), "unix:/s");
  // Blanks and quotes are cut from the ends together (found by fuzz_vhost_parse).
  EXPECT_EQ(directiveValue(body, "auth_basic_user_file"), "/h");
  // A directive without a value and a missing directive both give an empty string, so a caller
  // cannot tell them apart.
  EXPECT_EQ(directiveValue(body, "return"), "");
  EXPECT_EQ(directiveValue(body, "ssl"), "");
}

// A non-empty inner must end with a line feed, or the closing marker would be glued to its last
// line and no longer be seen.
std::string sslBlock(std::string_view inner) {
  return "    # >>> tarv-site:ssl >>>\n" + std::string(inner) + "    # <<< tarv-site:ssl <<<\n";
}

TEST(ParseSSLState, Table) {
  struct Tc {
    std::string name, text;
    std::optional<SslState> want;
  };
  // Both paths are needed for a TLS binding: the first case leaves out the key and gets no
  // SslState at all.
  const std::string certKey = "    ssl_certificate \"/c.pem\";\n    ssl_certificate_key \"/k.pem\";\n";
  // The force flag comes from the mere presence of an http-redirect block, before or after the ssl
  // one. The port comes from the first listen line in the ssl block that carries ssl anywhere in
  // the line and is in range: with 0, 70000 and 7443 it is 7443, and with none it is 443.
  // parseListenPort looks for ssl in the second field only.
  const std::vector<Tc> cases = {
      {"certificate without key", sslBlock("    ssl_certificate \"/c.pem\";\n"), std::nullopt},
      {"no listen line: 443", sslBlock(certKey), SslState{"/c.pem", "/k.pem", false, 443}},
      {"port and redirect block anywhere",
       "# >>> tarv-site:http-redirect >>>\n# <<< tarv-site:http-redirect <<<\n" +
           sslBlock("    listen 8443 ssl;\n" + certKey),
       SslState{"/c.pem", "/k.pem", true, 8443}},
      {"redirect block after the ssl block", sslBlock(certKey) + "# >>> tarv-site:http-redirect >>>\n",
       SslState{"/c.pem", "/k.pem", true, 443}},
      {"listen with ssl later in the line", sslBlock("    listen 9443 http2 ssl;\n" + certKey),
       SslState{"/c.pem", "/k.pem", false, 9443}},
      {"out-of-range listen skipped",
       sslBlock("    listen 0 ssl;\n    listen 70000 ssl;\n    listen 7443 ssl;\n" + certKey),
       SslState{"/c.pem", "/k.pem", false, 7443}},
      {"listen without ssl ignored", sslBlock("    listen 8443;\n" + certKey),
       SslState{"/c.pem", "/k.pem", false, 443}},
      {"only the first ssl block", sslBlock(certKey) + sslBlock("    listen 1 ssl;\n"),
       SslState{"/c.pem", "/k.pem", false, 443}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text).ssl, c.want);
  }
}

TEST(ParseRewriteTemplate, Table) {
  const auto block = [](std::string inner) {
    return "    # >>> tarv-site:rewrite >>>\n" + inner + "    # <<< tarv-site:rewrite <<<\n";
  };
  // An unknown name does not end the search, so the later nextjs line counts.
  EXPECT_EQ(parse(block("    # template: foo\n    # template: nextjs\n")).rewrite, "nextjs");
  // The comment must begin with "# template:", blank included, which rules out the first line.
  // Blanks around the name are trimmed.
  EXPECT_EQ(parse(block("    #template: wordpress\n    # template:   discuz  \n")).rewrite, "discuz");
  // Template names are compared with their case.
  EXPECT_EQ(parse(block("    # template: WordPress\n")).rewrite, "none");
  EXPECT_EQ(parse(block("") + block("    # template: laravel\n")).rewrite, "none");  // only the first block
  // The same comment outside a rewrite block has no meaning.
  EXPECT_EQ(parse("    # template: thinkphp\n").rewrite, "none");
}

TEST(ParseCustomRewriteBlock, Table) {
  const auto block = [](std::string inner) {
    return "    # >>> tarv-site:rewrite-custom >>>\n" + inner + "    # <<< tarv-site:rewrite-custom <<<\n";
  };
  using L = std::vector<std::string>;
  // Blank lines at both ends go, the one in the middle stays. Each line loses its trailing blanks
  // and the four spaces that the block is indented by, so eight spaces before "return 404;" become
  // four.
  EXPECT_EQ(parse(block("\n    \n    location /a {\t \n\n        return 404;\n    }\n  \n")).rewriteCustom,
            (L{"location /a {", "", "    return 404;", "}"}));
  // A line indented by less than four spaces, or by a tab, keeps its indentation.
  EXPECT_EQ(parse(block("  two blanks\n\tTab\n")).rewriteCustom, (L{"  two blanks", "\tTab"}));
  EXPECT_EQ(parse(block("   \n\t\n")).rewriteCustom, L{});
  EXPECT_EQ(parse("return 404;\n").rewriteCustom, L{});
}

TEST(ParseProxyState, Table) {
  const auto block = [](std::string inner) {
    return "    # >>> tarv-site:proxy >>>\n" + inner + "    # <<< tarv-site:proxy <<<\n";
  };
  EXPECT_EQ(parse(block("    # ws: 1\n        proxy_pass http://127.0.0.1:3000;\n")).proxy,
            (ProxyState{"http://127.0.0.1:3000", true}));
  // The flag needs exactly "1"; "10" is not taken for it. The order of the two lines does not
  // matter.
  EXPECT_EQ(parse(block("        proxy_pass http://a:1;\n    # ws: 10\n")).proxy, (ProxyState{"http://a:1", false}));
  // Without a proxy_pass there is no proxy, whatever the other lines in the block say.
  EXPECT_EQ(parse(block("    # ws: 1\n")).proxy, std::nullopt);
  // A template beside a proxy is read as it stands, both kept; only its
  // rendering (the proxy alone) reads back as "none".
  const SiteState both = parse(
      "    # >>> tarv-site:rewrite >>>\n    # template: wordpress\n"
      "    # <<< tarv-site:rewrite <<<\n" +
      block("        proxy_pass http://a:1;\n"));
  EXPECT_EQ(both.proxy, (ProxyState{"http://a:1", false}));
  EXPECT_EQ(both.rewrite, "wordpress");
  EXPECT_EQ(parse(renderVHost(both)).rewrite, "none");
}

TEST(ParseRedirectRules, Table) {
  const auto block = [](std::string name, std::string ret) {
    return "    # >>> tarv-site:redirect:" + name + " >>>\n        " + ret + "\n    # <<< tarv-site:redirect:" + name +
           " <<<\n";
  };
  // The source path comes from the marker and the code and target from the return line, which must
  // have exactly these two arguments. Of the six blocks three survive, in file order: "/three" has
  // an argument too many, "/bad" has no number and "/none" has no return. Any integer passes, so
  // "+302" gives 302 and -1 is kept, and an empty source is kept too.
  const std::string text = block("/old", "return 301 /new;") + block("/three", "return 301 /a /b;") +
                           block("", "return +302 https://x.example.com/;") + block("/bad", "return abc /x;") +
                           block("/none", "rewrite ^ /x;") + block("/neg", "return -1 /x;");
  EXPECT_EQ(
      parse(text).redirects,
      (std::vector<RedirectRule>{{"/old", "/new", 301}, {"", "https://x.example.com/", 302}, {"/neg", "/x", -1}}));
}

TEST(ParseAuthState, Table) {
  // The last line wins, whereas root and index take the first. All trailing semicolons are cut
  // together with the quotes, unlike in directiveValue, so "/b" followed by two of them still
  // gives /b.
  EXPECT_EQ(parseAuthState("auth_basic_user_file /a;\n  auth_basic_user_file \"/b\";;\n"), (AuthState{"/b"}));
  // Blanks inside the quotes go as well (found by fuzz_vhost_parse).
  EXPECT_EQ(parseAuthState("auth_basic_user_file \"  /c \";\n"), (AuthState{"/c"}));
  EXPECT_EQ(parseAuthState("auth_basic_user_file /a;\nauth_basic_user_file ;\n"),
            std::nullopt);  // an empty last one wins
  EXPECT_EQ(parseAuthState("auth_basic \"x\";\n"), std::nullopt);
  // Semicolons, blanks and quotes are cut from the front as well.
  EXPECT_EQ(parseAuthState("auth_basic_user_file ;\"/c\";"), (AuthState{"/c"}));
}

TEST(ParsePHPState, Table) {
  const auto block = [](std::string inner) {
    return "    # >>> tarv-site:php >>>\n" + inner + "    # <<< tarv-site:php <<<\n";
  };
  struct Tc {
    std::string name, inner;
    std::optional<PhpState> want;
  };
  // A binding needs a fastcgi_pass of the form unix: with a path after it. The version is the last
  // "# version:" comment made of two dotted numbers, so 8.1, 8.x, 8.2 and 9 give 8.2, and it beats
  // the 7.4 in the socket name. Without such a comment the socket's file name is tried, and an
  // unversioned one leaves the version empty.
  const std::vector<Tc> cases = {
      {"tcp address", "        fastcgi_pass 127.0.0.1:9000;\n", std::nullopt},
      {"bare unix:", "        fastcgi_pass unix:;\n", std::nullopt},
      {"version from the socket name", "        fastcgi_pass unix:/run/php/php8.3-fpm.sock;\n",
       PhpState{"8.3", "/run/php/php8.3-fpm.sock"}},
      {"version from a dashed socket name", "        fastcgi_pass unix:/run/php-7.4-fpm.sock;\n",
       PhpState{"7.4", "/run/php-7.4-fpm.sock"}},
      {"unversioned socket", "        fastcgi_pass unix:/run/php/php-fpm.sock;\n",
       PhpState{"", "/run/php/php-fpm.sock"}},
      {"last valid version comment wins",
       "    # version: 8.1\n    # version: 8.x\n    # version: 8.2\n    # version: 9\n        fastcgi_pass "
       "unix:/s/php7.4-fpm.sock;\n",
       PhpState{"8.2", "/s/php7.4-fpm.sock"}},
      {"socket name with a directory-like tail", "        fastcgi_pass unix:/run/php8.3-fpm.sock/;\n",
       PhpState{"8.3", "/run/php8.3-fpm.sock/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsePHPState(scanBlocks(block(c.inner))), c.want);
  }
  // A fastcgi_pass outside a php block is not read, so PHP written by hand in a location is left
  // unclaimed.
  EXPECT_EQ(parsePHPState(scanBlocks("fastcgi_pass unix:/s;\n")), std::nullopt);
}

TEST(StripComments, DropsCommentLinesOnly) {
  // Indented comment lines go as well, while empty lines and a comment behind a directive stay.
  EXPECT_EQ(stripComments("# a\nserver {\n   # b\n\n    listen 80 default_server; # c\n}"),
            "server {\n\n    listen 80 default_server; # c\n}\n");
  // The text is split at line feeds and each piece is written back with one. Empty text is one
  // empty piece, and a text that already ends in a line feed has an empty last piece, so both gain
  // a line feed.
  EXPECT_EQ(stripComments(""), "\n");
  EXPECT_EQ(stripComments("x\n"), "x\n\n");
}

// A hand-edited file: features are found only through their markers, plain
// directives anywhere.
TEST(ParseSiteState, HandEditedFile) {
  const std::string text =
      "server {\n"
      "  listen 8080 default_server;\n"
      "  server_name other.example.com;\n"
      "  root /srv/hand;\n"
      "  ssl_certificate /c.pem;\n"  // outside any block: not a TLS binding
      "  location / { proxy_pass http://a:1; }\n"
      "  auth_basic_user_file /etc/htpasswd;\n"
      "}\n";
  // The expected model has neither ssl nor proxy although both directives occur, because neither
  // stands between markers. The file has no index line, so the three default names stay.
  SiteState want = parseDefaultSiteState(kDomain, "/srv/hand");
  want.port = 8080;
  want.auth = AuthState{"/etc/htpasswd"};
  EXPECT_EQ(parse(text), want);
}

}  // namespace
}  // namespace tarv::vhost
