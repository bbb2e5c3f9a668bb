// Hand-written rewrite rules ("伪静态"): the gatekeeper for the one piece of
// user-written nginx configuration the plugin accepts. The rules end up
// verbatim inside the site's server block, read by nginx running as root, so
// only a small, strict subset of nginx syntax passes: five directives in three
// contexts, one statement per line, braces only at the end of a line or alone
// on one, an explicit denylist with a reason per name, and no argument that
// reaches into the host file system.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pluginapi/error.h"

namespace tarv::vhost {

using pluginapi::Error;

// Limits of a submitted text.
inline constexpr std::size_t kCustomRewriteMaxBytes = 32768;
inline constexpr std::size_t kCustomRewriteMaxLines = 100;
inline constexpr std::size_t kCustomRewriteMaxLineChars = 512;
inline constexpr std::size_t kCustomRewriteMaxRegexChars = 256;
inline constexpr std::size_t kCustomRewriteMaxTryFiles = 16;

// Contexts, as bits of a set.
enum CustomContext : unsigned {
  kCtxServer = 1,
  kCtxLocation = 2,
  kCtxIf = 4,
};

using RuleCheck = std::expected<void, Error>;
using RuleArgs = std::span<const std::string>;

// One accepted directive: where it may stand, whether it opens a block, and
// the rule its arguments must pass.
struct CustomDirective {
  std::string_view name;
  unsigned allowed;  // set of CustomContext bits
  bool opensBlock;
  RuleCheck (*validateArgs)(RuleArgs args, int line);
};

// The five accepted directives.
std::span<const CustomDirective> customDirectives();

// A refused directive and the reason its refusal quotes.
struct DeniedDirective {
  std::string_view name;
  std::string_view reason;
};

// The 33 refused directive names, in their documented order.
std::span<const DeniedDirective> customRewriteDenylist();
// Refused directive families, in their order of testing.
std::span<const std::string_view> customRewriteRefusedPrefixes();

// Validates a submitted text and gives the lines to store (possibly empty when
// the text held nothing but blank lines), or the first refusal ("E_INVALID",
// message with the line number).
std::expected<std::vector<std::string>, Error> validateCustomRewrite(std::string_view text);

// Splits one trimmed line into tokens the way nginx reads it (escapes,
// quotes, comments: vhost/conftokens.h), each token the value nginx gives it.
// Refused: whatever would make nginx read past the line (a quote left open, a
// backslash at the end), text right after a closing quote other than a blank,
// ";", "{" or ")", a quoted ";", "{" or "}", and quotes, "#", braces and "${"
// inside an unquoted token. `line` is the line number the messages carry.
std::expected<std::vector<std::string>, Error> tokenizeCustomRewriteLine(std::string_view trimmed, int line);

// Whether stored lines open a location for the site root ("location /" or
// "location ^~ /"); exact-match and regular-expression locations do not count.
bool hasCustomRootLocation(std::span<const std::string> lines);

// Steps of validateCustomRewrite.
RuleCheck checkCustomRewriteDirective(std::string_view name, RuleArgs args, unsigned context, int line);
RuleCheck checkCustomRewritePaths(RuleArgs args, int line);
RuleCheck validateLocationArgs(RuleArgs args, int line);
RuleCheck validateIfArgs(RuleArgs args, int line);
RuleCheck validateRewriteArgs(RuleArgs args, int line);
RuleCheck validateReturnArgs(RuleArgs args, int line);
RuleCheck validateTryFilesArgs(RuleArgs args, int line);
RuleCheck checkCustomLocationPath(std::string_view path, int line);

// The character sets of the rules (ASCII classes, matched against the whole value).
bool isCustomURIPath(std::string_view s);     // "/" then URI characters
bool isCustomPattern(std::string_view s);     // one or more URI characters, ^ | \ and blank
bool isCustomStatusCode(std::string_view s);  // three digits, the first 1..5
bool isSystemPath(std::string_view s);        // starts with a top-level system directory

}  // namespace tarv::vhost
