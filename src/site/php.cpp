/*
 * Decides which PHP-FPM socket a site uses and which PHP version goes with it. A socket given by
 * the caller wins over the configured one, and only when both are blank are directories scanned.
 * The scan reads versions out of file names, drops refused paths and non-sockets, and sorts newest
 * first, so the caller can take the first match. Nothing is kept between calls, so each one sees
 * the sockets as they are at that moment.
 */
#include "site/php.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/params.h"
#include "base/strings.h"

namespace tarv::site {

namespace {

// The dash after "php" is optional: "php8.3-fpm.sock" and "php-8.3-fpm.sock" both capture "8.3".
const RE2& socketNameRE() {
  static const RE2 kRe(R"(^php-?([0-9]+\.[0-9]+)-fpm\.sock$)");
  return kRe;
}
const RE2& versionRE() {
  static const RE2 kRe(R"(^[0-9]+\.[0-9]+$)");
  return kRe;
}

constexpr std::string_view kDefaultDirs = "/run/php:/var/run/php:/run/php-fpm:/var/run/php-fpm";

// stat follows symbolic links, so a link to a socket counts. A failing stat reads as "not a
// socket".
bool isUnixSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Major and minor of a comparable version.
std::optional<std::pair<int, int>> comparable(std::string_view v) {
  // This match guarantees one dot with digits on both sides, which the splitting and the digit
  // arithmetic below rely on.
  if (!RE2::FullMatch(v, versionRE())) return std::nullopt;
  const auto dot = v.find('.');
  auto num = [](std::string_view s) -> std::optional<int> {
    if (s.size() > 2) {
      // Leading zeros still count as the same number.
      while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
      // More than two significant digits make the version not comparable, which also keeps n far
      // from overflow: "8.003" gives 3, "8.100" gives none.
      if (s.size() > 2) return std::nullopt;
    }
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
  };
  auto maj = num(v.substr(0, dot));
  auto min = num(v.substr(dot + 1));
  if (!maj || !min) return std::nullopt;
  return std::pair{*maj, *min};
}

}  // namespace

std::optional<std::string> socketNameVersion(std::string_view name) {
  std::string v;
  if (RE2::FullMatch(name, socketNameRE(), &v)) return v;
  // These names are accepted without a version. The empty string says so, while nullopt means the
  // file is not taken for an FPM socket.
  if (name == "php-fpm.sock" || name == "www.sock") return std::string();
  return std::nullopt;
}

int comparePHPVersions(std::string_view a, std::string_view b) {
  auto ca = comparable(a);
  auto cb = comparable(b);
  if (ca && cb) {
    // Pairs compare as numbers, so 8.10 ranks above 8.9, where text order would reverse them.
    if (*ca < *cb) return -1;
    if (*cb < *ca) return 1;
    return 0;
  }
  if (ca) return 1;
  if (cb) return -1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::vector<std::string> phpSocketDirs(const settings::Environment& env) {
  std::string_view raw = env.phpSocketDirs;
  // Only a blank setting selects the defaults. One whose entries are all skipped below yields an
  // empty list.
  if (base::trimSpace(raw).empty()) raw = kDefaultDirs;
  std::vector<std::string> out;
  for (auto part : base::split(raw, ':')) {
    auto e = base::trimSpace(part);
    // An entry not already in clean form is skipped, not repaired, so the duplicate check can
    // compare plain text.
    if (e.empty() || e.front() != '/' || base::cleanPath(e) != e) continue;
    if (std::find(out.begin(), out.end(), e) != out.end()) continue;
    out.emplace_back(e);
  }
  return out;
}

std::vector<FpmCandidate> detectFPMCandidates(const settings::Environment& env) {
  std::vector<FpmCandidate> out;
  std::set<std::string> taken;
  for (const auto& dir : phpSocketDirs(env)) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    // readdir gives no fixed order; sorting makes the scan repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      auto v = socketNameVersion(n);
      if (!v) continue;
      std::string path = base::joinPath(dir, n);
      // A detected path is written into the vhost as a given one is: the
      // same character rule holds (a directory name may carry anything).
      if (settings::phpSocketPathProblem(path)) continue;
      if (taken.contains(path) || !isUnixSocket(path)) continue;
      // The path is copied into the set before the next line moves it away.
      taken.insert(path);
      out.push_back({*v, std::move(path)});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const FpmCandidate& a, const FpmCandidate& b) {
    // Equal versions fall back to path order, so "/run/php" comes before "/var/run/php". Sockets
    // without a version end up last.
    if (a.version == b.version) return a.socket < b.socket;
    return comparePHPVersions(a.version, b.version) > 0;
  });
  return out;
}

std::string describeCandidates(const std::vector<FpmCandidate>& c) {
  if (c.empty()) return "（无）";
  std::string out;
  for (const auto& x : c) {
    if (!out.empty()) out += "；";
    out += x.version.empty() ? std::string("无版本号") : x.version;
    out += " → ";
    out += x.socket;
  }
  return out;
}

std::string phpNoFPMMessage(const settings::Environment& env) {
  std::string dirs;
  for (const auto& d : phpSocketDirs(env)) {
    if (!dirs.empty()) dirs += ' ';
    dirs += d;
  }
  return "未检测到可用的 PHP-FPM socket（已扫描 " + dirs + "）。" +
         "请先安装并启动 PHP-FPM（Debian/Ubuntu: apt install php-fpm；RHEL: dnf install php-fpm），" +
         "再重试；若 nginx 运行在容器内，请在插件配置 php_fpm_socket 里填容器内 socket 路径。" +
         "本插件不会生成一个跑不起来的静态站来假装成功";
}

std::expected<PhpChoice, Error> resolvePHPState(std::string_view versionIn, std::string_view socketIn,
                                                const settings::PluginSettings& s, const settings::Environment& env) {
  // The length is checked on the raw input, before trimming.
  if (auto why = base::paramTooLong("php_version", versionIn)) return std::unexpected(Error::make("E_INVALID", *why));
  const std::string v(base::trimSpace(versionIn));
  const std::string sock(base::trimSpace(socketIn));
  const bool wantsVersion = !v.empty() && v != "auto";
  auto invalid = [](std::string m) { return std::unexpected(Error::make("E_INVALID", std::move(m))); };
  if (wantsVersion && !RE2::FullMatch(v, versionRE()))
    return invalid("php_version 非法：只允许 X.Y（如 8.3）或 auto，当前 " + v);

  std::string socket;
  std::string source;
  if (!sock.empty()) {
    socket = sock;
    source = "param";
  } else if (auto cfg = base::trimSpace(s.phpFPMSocket); !cfg.empty()) {
    socket = std::string(cfg);
    source = "config";
  }

  if (!socket.empty()) {
    if (auto why = settings::phpSocketPathProblem(socket)) return invalid("PHP-FPM socket 非法: " + *why);
    // A file name that tells no version becomes "", which switches off the mismatch check below.
    const std::string sv = socketNameVersion(base::baseName(socket)).value_or("");
    if (wantsVersion && !sv.empty() && sv != v) {
      return invalid("请求 php_version=" + v + "，但 socket " + socket + " 对应的是 PHP " + sv +
                     "；请改用一致的版本，或修改 php_fpm_socket");
    }
    PhpChoice c;
    c.version = wantsVersion ? v : sv;
    c.socket = socket;
    // A socket not found on this host does not fail the call, since the path may exist only inside
    // nginx's container. The result just carries verified = false.
    c.verified = isUnixSocket(socket);
    c.source = source;
    return c;
  }

  const auto found = detectFPMCandidates(env);
  if (found.empty()) return invalid(phpNoFPMMessage(env));
  for (const auto& c : found) {
    // Without a wanted version the first candidate wins, even one with an empty version. Otherwise
    // the text must match exactly.
    if (!wantsVersion || c.version == v) return PhpChoice{c.version, c.socket, true, "detected"};
  }
  return invalid("未找到 PHP " + v + " 的 FPM socket；已检测到: " + describeCandidates(found) + "。请先安装 php" + v +
                 "-fpm，或把 php_version 改成 auto");
}

}  // namespace tarv::site
