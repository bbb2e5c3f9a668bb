// Request params from a hostile host through the shared decoding rule.
#include "base/params.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto d = tarv::base::ParamsDecoder::open(raw);
  if (!d) {
    if (d.error().code != "E_INVALID") __builtin_trap();
    return 0;
  }
  std::string domain, root;
  int port = 0;
  std::int64_t big = 0;
  bool flag = false;
  std::optional<int> optPort;
  std::optional<bool> optFlag;
  std::optional<std::string> optText;
  std::vector<std::string> list;
  std::optional<std::vector<std::string>> optList;
  d->str("domain", domain)
      .str("root", root)
      .integer("port", port)
      .integer("size", big)
      .boolean("force", flag)
      .optInt("https_port", optPort)
      .optBool("ws", optFlag)
      .optStr("php_version", optText)
      .strList("files", list)
      .optStrList("index", optList);
  if (auto e = d->error(); e && e->code != "E_INVALID") __builtin_trap();
  return 0;
}
