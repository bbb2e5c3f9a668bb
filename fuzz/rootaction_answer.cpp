// Any bytes as the body of a root-action answer, under status 200 and under a
// refusal status: a 200 body decodes to the output or to a reason, a refusal
// keeps the host's record (code, message, hint exactly as sent) or quotes the
// body within the message limit, and every text serialises.
//
// Input: byte 0 chooses the status (200 on even values), the rest is the body.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.h"
#include "nginx/rootaction.h"
#include "pluginapi/frame.h"

using namespace tarv::nginx;

namespace {
bool serialises(const std::string& s) {
  nlohmann::ordered_json j = {{"text", s}};
  return nlohmann::json::accept(tarv::pluginapi::dumpJSON(j));
}

// A string field of the record ("" when absent or null).
std::string field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Code points of UTF-8 text (invalid bytes count one each).
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const long statuses[] = {403, 404, 409, 500, 502, 401, 400};
  const bool ok = data[0] % 2 == 0;
  const long status = ok ? 200 : statuses[(data[0] / 2) % 7];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (ok) {
    auto out = decodeRootActionOutput(body);
    if (!out) {
      FUZZ_CHECK(!out.error().empty());
      FUZZ_CHECK(serialises(out.error()));
      FUZZ_CHECK(out.error().size() < body.size() + 512);
    } else {
      // Invalid UTF-8 is replaced (U+FFFD, 3 bytes for each byte at worst).
      FUZZ_CHECK(out->stdoutText.size() <= 3 * body.size() && out->stderrText.size() <= 3 * body.size());
      FUZZ_CHECK(serialises(out->stdoutText) && serialises(out->stderrText));
    }
    return 0;
  }
  const tarv::pluginapi::Fault f = rootActionRefusal(status, body);
  FUZZ_CHECK(serialises(f.text));
  if (f.refusal) {
    FUZZ_CHECK(!f.refusal->code.empty());
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_discarded()) {
      FUZZ_CHECK(j.is_object() && field(j, "code") == f.refusal->code);
      FUZZ_CHECK(field(j, "message") == f.refusal->message && field(j, "hint") == f.refusal->hint);
    }
  } else {
    const std::string head = "内核 root-action 返回 HTTP " + std::to_string(status) + ": ";
    FUZZ_CHECK(f.text.starts_with(head));
    FUZZ_CHECK(codePoints(f.text) <= codePoints(head) + 4096 + 16);
  }
  return 0;
}
