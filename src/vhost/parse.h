// The parser: reads a vhost file back into its model. Tolerant: it never
// fails, reads what it recognises and gives the documented default for the
// rest. Feature blocks are found only through their marker comments; the
// plain directives root, index, listen and auth_basic_user_file are read from
// anywhere in the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/environment.h"
#include "vhost/model.h"

namespace tarv::vhost {

// One managed block found in a text: its name and the lines between its
// markers exactly as they stand (indentation kept, no line ends).
// The views point into the text given to scanBlocks, which must outlive them.
struct BlockEntry {
  std::string_view key;
  std::vector<std::string_view> body;
};

// The model of a site from its vhost text. The domain comes from the caller;
// the default root is the domain's default site root under env.
SiteState parseSiteState(std::string_view domain, std::string_view text, const settings::Environment& env);
// The same with the default root given (no environment is consulted).
SiteState parseSiteState(std::string_view domain, std::string_view text, std::string_view defaultRoot);

// The managed blocks of a text, in file order.
std::vector<BlockEntry> scanBlocks(std::string_view text);
// The value of the first line of a body that starts with `name` and a blank,
// without one trailing ";" and without double quotes at its ends; "" when absent.
std::string directiveValue(const std::vector<std::string_view>& body, std::string_view name);
// The first root directive's value anywhere in the text; "" when absent.
std::string parseRootDirective(std::string_view text);
// The PHP-FPM hookup of the first "php" block.
std::optional<PhpState> parsePHPState(const std::vector<BlockEntry>& blocks);
// The text without comment lines; every kept line is followed by a line feed.
std::string stripComments(std::string_view bytes);

// What a managed vhost's content must show (render.h writes the fixed lines).
// The first line, trimmed, is the header for exactly this domain.
bool hasManagedHeader(std::string_view domain, std::string_view content);
// hasManagedHeader, and the content holds at least one "server {" line.
bool isManagedVHostContent(std::string_view domain, std::string_view content);
// Lines that, trimmed, are exactly "server {".
int countServerBlocks(std::string_view content);
// Lines that, trimmed, equal the directive line exactly.
int countDirectiveLines(std::string_view text, std::string_view directive);

// Steps of parseSiteState.
int parseListenPort(std::string_view text);
std::vector<std::string> parseIndexDirective(std::string_view text);
std::optional<SslState> parseSSLState(const std::vector<BlockEntry>& blocks);
int parseSSLListenPort(const std::vector<std::string_view>& body);
std::string parseRewriteTemplate(const std::vector<BlockEntry>& blocks);
std::vector<std::string> parseCustomRewriteBlock(const std::vector<BlockEntry>& blocks);
std::optional<ProxyState> parseProxyState(const std::vector<BlockEntry>& blocks);
std::vector<RedirectRule> parseRedirectRules(const std::vector<BlockEntry>& blocks);
std::optional<AuthState> parseAuthState(std::string_view text);

}  // namespace tarv::vhost
