// Text helpers the wire layer needs: UTF-8 checks and repair, and the quoting
// used by %q in every message of the system.
#pragma once

#include <string>
#include <string_view>

namespace tarv::pluginapi {

bool validUTF8(std::string_view s);
// Every byte that does not start a valid UTF-8 sequence becomes U+FFFD.
std::string repairUTF8(std::string_view s);
// Appends the code point cp as UTF-8.
void appendUTF8(std::string& out, char32_t cp);

// The value in double quotes; backslash, double quote and control characters
// escaped (\n, \t, \r, \x01 style), invalid bytes as \xNN, non-printing code
// points as \uNNNN; printable non-ASCII characters are kept as they are.
std::string quote(std::string_view s);
// Whether a code point is printable for quoting purposes (space included).
bool printableRune(char32_t r);

// Decodes one code point at s[i]; returns the length consumed (1 for an
// invalid byte, with cp set to U+FFFD).
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace tarv::pluginapi
