// Small text and path helpers used across modules.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pluginapi/text.h"

namespace tarv::base {

using pluginapi::quote;

// White space as the system trims it: ASCII blanks, tabs, newlines, CR, VT, FF,
// and the Unicode spaces U+0085, U+00A0.
std::string_view trimSpace(std::string_view s);
// A view into a temporary would dangle.
std::string_view trimSpace(std::string&& s) = delete;
inline std::string_view trimSpace(const char* s) { return trimSpace(std::string_view(s)); }
std::string toLower(std::string_view s);
// Splits at runs of white space, dropping empty fields.
std::vector<std::string_view> fields(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char sep);

// Lexical path cleaning: collapses "//", removes "." and resolves ".." against
// preceding elements; "" becomes ".".
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);
// Whether p equals dir or lies inside it, element-wise (both cleaned).
bool pathWithin(std::string_view p, std::string_view dir);
std::string_view baseName(std::string_view p);
std::string dirName(std::string_view p);

// RFC 3339 timestamps of the local clock.
std::string rfc3339Nano(std::chrono::system_clock::time_point t);  // trailing zeros dropped
std::string rfc3339Millis(std::chrono::system_clock::time_point t);

}  // namespace tarv::base
