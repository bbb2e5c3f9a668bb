// Any bytes as the site manifest file: the decoder refuses with an
// E_INTERNAL answer that serialises, or gives a version 1 manifest whose
// encoding decodes to the same manifest and encodes to the same text.
#include "vhost/manifest.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.h"
#include "pluginapi/frame.h"

using namespace tarv::vhost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = decodeManifest(text);
  if (!m) {
    FUZZ_CHECK(m.error().code == "E_INTERNAL");
    FUZZ_CHECK(m.error().message.starts_with("站点清单损坏: ") || m.error().message == "不支持的站点清单版本");
    nlohmann::ordered_json j = {{"message", m.error().message}};
    FUZZ_CHECK(nlohmann::json::accept(tarv::pluginapi::dumpJSON(j)));
    return 0;
  }
  FUZZ_CHECK(m->version == 1);
  const std::string enc = m->encode();
  FUZZ_CHECK(nlohmann::json::accept(enc));
  auto again = decodeManifest(enc);
  FUZZ_CHECK(again.has_value() && again->version == 1 && again->sites == m->sites);
  FUZZ_CHECK(again->encode() == enc);
  return 0;
}
