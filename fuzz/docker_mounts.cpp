// Any bytes as "docker inspect --format {{json .Mounts}}" output, and a path
// inside the container: the decoder refuses with a reason or gives mounts,
// and the host path found for the path is the source of the deepest mount
// that covers it (with the rest of the path appended), none when a mount
// without a source lies at or below that one.
//
// Input: the container path, a NUL byte, then the inspect output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "check.h"
#include "nginx/preflight.h"

using namespace tarv::nginx;

namespace {
bool covers(std::string_view dest, std::string_view path) {
  return path == dest || (path.size() > dest.size() && path.starts_with(dest) && path[dest.size()] == '/');
}

// The rule written out plainly over every mount.
std::optional<std::string> expectedHostPath(const std::vector<DockerMount>& mounts, std::string_view path) {
  std::optional<std::size_t> best;
  std::size_t bestLen = 0;
  bool unsourcedBelow = false;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const std::string dest = tarv::base::cleanPath(mounts[i].destination);
    if (!covers(dest, path) || mounts[i].source.empty()) continue;
    if (!best || dest.size() > bestLen) {
      best = i;
      bestLen = dest.size();
    }
  }
  if (!best) return std::nullopt;
  for (const auto& m : mounts) {
    const std::string dest = tarv::base::cleanPath(m.destination);
    if (m.source.empty() && covers(dest, path) && dest.size() >= bestLen) unsourcedBelow = true;
  }
  if (unsourcedBelow) return std::nullopt;
  std::string_view rest = path.substr(bestLen);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return mounts[*best].source;
  return tarv::base::joinPath(mounts[*best].source, rest);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view path =
      nul == std::string_view::npos ? std::string_view("/etc/nginx/conf.d") : in.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? in : in.substr(nul + 1);

  auto mounts = decodeMounts(text);
  if (!mounts) {
    FUZZ_CHECK(!mounts.error().empty());
    return 0;
  }
  auto got = mountHostPath(*mounts, path);
  auto want = expectedHostPath(*mounts, path);
  FUZZ_CHECK(got == want);
  const std::string clean = tarv::base::cleanPath(path);
  (void)mountHostPath(*mounts, clean);
  return 0;
}
