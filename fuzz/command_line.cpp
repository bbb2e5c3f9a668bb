// Any bytes as a TARV_NGINX_*_CMD value: the splitter either refuses or gives
// non-empty arguments free of control characters, and quoting those
// arguments again splits back to the same vector. The command spec built on
// it keeps the same promises.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "nginx/runner.h"

using namespace tarv::nginx;

namespace {
// Each argument in single quotes; a quote inside closes, escapes and reopens.
std::string requote(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out.push_back('\'');
    for (char c : a) {
      if (c == '\'')
        out += "'\\''";
      else
        out.push_back(c);
    }
    out.push_back('\'');
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = splitCommandLine(text);
  if (!args) {
    FUZZ_CHECK(!args.error().text.empty());
  } else {
    FUZZ_CHECK(!args->empty());
    std::size_t bytes = 0;
    for (const auto& a : *args) {
      FUZZ_CHECK(!a.empty());
      for (unsigned char c : a) FUZZ_CHECK(c >= 32 || c == '\t');
      bytes += a.size();
    }
    FUZZ_CHECK(bytes <= 2 * text.size());
    auto again = splitCommandLine(requote(*args));
    FUZZ_CHECK(again.has_value() && *again == *args);
  }

  const std::vector<std::string> flags{"-t"};
  auto spec = commandSpecFrom("TARV_NGINX_TEST_CMD", text, "nginx", flags);
  if (spec && !spec->disabled) {
    FUZZ_CHECK(!spec->prefix.empty());
    for (const auto& a : spec->prefix) FUZZ_CHECK(!a.empty() && a != "-t" && a != "-s" && a != "-T");
    if (auto c = containerFromSpec(*spec)) FUZZ_CHECK(!c->empty());
  } else if (!spec) {
    FUZZ_CHECK(spec.error().text.starts_with("TARV_NGINX_TEST_CMD"));
  }
  return 0;
}
