// Any bytes as /etc/os-release: the IDs are lower case, trimmed, non-empty
// and unique, and the install command is one of the known ones (or none).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "check.h"
#include "site/probes.h"

using namespace tarv::site;

// Feeds the same bytes to three functions: the ID list, the install command chosen from the text,
// and the unquoting of a single value. The checks on the list come first because the command is
// then judged against it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ids = osReleaseIDs(text);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    FUZZ_CHECK(!ids[i].empty());
    FUZZ_CHECK(tarv::base::trimSpace(ids[i]) == ids[i]);
    FUZZ_CHECK(tarv::base::toLower(ids[i]) == ids[i]);
    FUZZ_CHECK(ids[i].find('\n') == std::string::npos);
    FUZZ_CHECK(text.size() >= ids[i].size());
    // The search starts after position i, so each pair is compared once and an ID never meets
    // itself.
    FUZZ_CHECK(std::find(ids.begin() + static_cast<std::ptrdiff_t>(i) + 1, ids.end(), ids[i]) == ids.end());
  }
  FUZZ_CHECK(osReleaseIDs(text) == ids);

  static const std::string_view kCommands[] = {"",
                                               "sudo apt-get update && sudo apt-get install -y nginx",
                                               "sudo dnf install -y nginx",
                                               "sudo apk add --no-cache nginx",
                                               "sudo pacman -S --noconfirm nginx",
                                               "sudo zypper install -y nginx"};
  const std::string cmd = installCommandForOSRelease(text);
  FUZZ_CHECK(std::find(std::begin(kCommands), std::end(kCommands), cmd) != std::end(kCommands));
  // Without an ID there is nothing to choose a package manager by, so only the empty entry is
  // right.
  if (ids.empty()) FUZZ_CHECK(cmd.empty());

  const std::string unq = unquoteOSReleaseValue(text);
  // Unquoting may drop quotes and escapes but never add bytes.
  FUZZ_CHECK(unq.size() <= text.size());
  return 0;
}
