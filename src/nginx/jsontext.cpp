/*
 * Parses JSON text after repairing invalid UTF-8 and turns the parser's exceptions into a short
 * error string.
 */
#include "nginx/jsontext.h"

#include "pluginapi/text.h"

namespace tarv::nginx {

namespace {
constexpr std::size_t kErrorTextLimit = 256;

std::string shorten(std::string s) {
  if (s.size() <= kErrorTextLimit) return s;
  // If a two-byte character occupies bytes 255 and 256, the cut moves back to 255 and drops it
  // whole.
  std::size_t cut = kErrorTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // keep whole characters
  s.resize(cut);
  return s + "…";
}
}  // namespace

std::expected<nlohmann::json, std::string> parseJSONAnswer(std::string_view text) {
  try {
    if (pluginapi::validUTF8(text)) return nlohmann::json::parse(text);
    return nlohmann::json::parse(pluginapi::repairUTF8(text));
  } catch (const std::exception& e) {
    return std::unexpected(shorten(e.what()));
  }
}

}  // namespace tarv::nginx
