#include "nginx/ports.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "nginx/master.h"

namespace tarv::nginx {

namespace {

constexpr std::string_view kListenState = "0A";
// How long a listener whose holder cannot be read is given to go away.
constexpr std::chrono::milliseconds kReleaseWait{2000};

// The link target of /proc/<pid>/fd/<n> for a socket: "socket:[<inode>]".
bool holdsSocket(const std::string& fdDir, const std::vector<std::string>& inodes) {
  DIR* d = ::opendir(fdDir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  char target[64];
  while (const struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = fdDir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 8) continue;
    const std::string_view t(target, static_cast<std::size_t>(n));
    if (!t.starts_with("socket:[") || t.back() != ']') continue;
    const std::string_view inode = t.substr(8, t.size() - 9);
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::vector<std::string> listeningInodes(std::string_view table, int port, bool ipv6) {
  std::vector<std::string> out;
  bool header = true;
  for (auto line : base::split(table, '\n')) {
    if (header) {
      header = false;
      continue;
    }
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode …"
    auto f = base::fields(line);
    if (f.size() < 10 || f[3] != kListenState) continue;
    const auto colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    int p = 0;
    const std::string_view hexPort = f[1].substr(colon + 1);
    if (std::from_chars(hexPort.data(), hexPort.data() + hexPort.size(), p, 16).ec != std::errc() || p != port)
      continue;
    if (ipv6) {
      const std::string_view addr = f[1].substr(0, colon);
      const bool unspecified = addr == "00000000000000000000000000000000";
      const bool mapped = addr.starts_with("0000000000000000FFFF0000");
      if (!unspecified && !mapped) continue;
    }
    out.emplace_back(f[9]);
  }
  return out;
}

namespace {

// The socket inodes listening on a port, from both of the kernel's tables.
std::vector<std::string> listenersOf(int port) {
  std::vector<std::string> inodes;
  for (const bool v6 : {false, true}) {
    auto table = base::readFile(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table) continue;
    auto found = listeningInodes(*table, port, v6);
    inodes.insert(inodes.end(), found.begin(), found.end());
  }
  return inodes;
}

// Whether nothing listens on the port any more within kReleaseWait.
bool releasedSoon(int port) {
  const auto end = std::chrono::steady_clock::now() + kReleaseWait;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (listenersOf(port).empty()) return true;
  }
  return false;
}

}  // namespace

std::optional<PortHolder> findPortHolder(const std::vector<std::string>& inodes, const std::vector<pid_t>& pids,
                                         const std::string& procRoot) {
  for (pid_t pid : pids.empty() ? processIds(procRoot) : pids) {
    const std::string dir = procRoot + "/" + std::to_string(pid);
    if (!holdsSocket(dir + "/fd", inodes)) continue;
    PortHolder h{pid, ""};
    if (auto comm = base::readFile(dir + "/comm")) h.name = std::string(base::trimSpace(*comm));
    return h;
  }
  return std::nullopt;
}

std::vector<int> dumpListenPorts(std::string_view dump) {
  std::vector<int> out;
  for (auto raw : base::split(dump, '\n')) {
    auto line = base::trimSpace(raw);
    if (!line.starts_with("listen")) continue;
    auto f = base::fields(line);
    if (f.size() < 2 || f[0] != "listen") continue;
    std::string_view a = f[1];
    if (!a.empty() && a.back() == ';') a.remove_suffix(1);
    if (const auto colon = a.rfind(':'); colon != std::string_view::npos) a = a.substr(colon + 1);
    int p = 0;
    if (std::from_chars(a.data(), a.data() + a.size(), p).ec == std::errc() && p > 0) out.push_back(p);
  }
  return out;
}

std::optional<Error> busyPortErr(const NginxRunner& runner, int port, std::string_view field) {
  if (runner.mode != settings::NginxMode::kHost || port <= 0) return std::nullopt;
  const std::vector<std::string> inodes = listenersOf(port);
  if (inodes.empty()) return std::nullopt;

  // The running nginx's own listeners are fine. A sight that cannot tell
  // which nginx the commands drive (a stand-in or wrapper script) cannot
  // tell whose a listener is either: the reload's own result will say.
  if (runner.sight) {
    const MasterLook look = runner.sight->look();
    if (look.state == MasterLook::State::kUnseen) return std::nullopt;
    if (look.running()) {
      std::vector<pid_t> own = {look.master};
      for (const auto& c : look.children) own.push_back(c.pid);
      if (findPortHolder(inodes, own)) return std::nullopt;
    }
  }
  auto holder = findPortHolder(inodes, {});
  // Without a sight (the host's channel runs nginx) the plugin cannot tell
  // which nginx the channel reloads: a listener of a process named nginx
  // may be that one's, and is left to the reload.
  if (!runner.sight && holder && holder->name == "nginx") return std::nullopt;
  if (!holder) {
    // The holders cannot be read (another user's processes): a port a
    // listen of nginx's configuration names is taken to be nginx's own.
    const CommandOutcome dump = runner.runDump();
    if (dump.passed()) {
      const auto ports = dumpListenPorts(dump.output);
      if (std::find(ports.begin(), ports.end(), port) != ports.end()) return std::nullopt;
    }
    // Nor is a port that an nginx still finishing an earlier reload lets go
    // of (its old workers hold the old configuration's listeners until they
    // stop): unseen through the channel, where no reload is waited for.
    if (releasedSoon(port)) return std::nullopt;
  }
  const std::string who =
      holder ? fmt::format("pid {} {}", holder->pid, holder->name) : std::string("占用进程无法读取");
  return Error::make("E_CONFLICT", fmt::format("{} {} 已被其他进程占用（{}），nginx 无法监听该端口；请换一个端口，"
                                               "或先停止占用它的进程后重试",
                                               field, port, who));
}

}  // namespace tarv::nginx
