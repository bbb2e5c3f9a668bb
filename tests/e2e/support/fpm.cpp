/*
 * Runs a php-fpm child process on a generated configuration and judges it ready by connecting to
 * its Unix socket. The constructor only prepares directories and fpm.conf; start() spawns the
 * program and polls, and stop(), which the destructor also calls, ends it.
 */
#include "fpm.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace tarv::e2e {

namespace {

bool accepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string fpmBinary() {
  for (const char* p : {"/usr/sbin/php-fpm8.2", "/usr/local/sbin/php-fpm8.2"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

PrivateFpm::PrivateFpm(std::string dir, std::string socket) : dir_(std::move(dir)), socket_(std::move(socket)) {
  makeDirs(dir_);
  // The socket path needs a directory part: for "/t/run/a.sock" this makes "/t/run".
  makeDirs(socket_.substr(0, socket_.rfind('/')));
  std::string conf = "[global]\npid = " + dir_ + "/fpm.pid\nerror_log = " + dir_ +
                     "/fpm.log\ndaemonize = no\n\n[site]\nlisten = " + socket_ +
                     "\nlisten.mode = 0666\npm = static\npm.max_children = 2\n";
  // php-fpm refuses a pool running as root unless -R is given, so this block and the -R in start()
  // belong together.
  if (::geteuid() == 0) conf += "user = root\ngroup = root\n";
  writeText(dir_ + "/fpm.conf", conf);
}

PrivateFpm::~PrivateFpm() { stop(); }

Status PrivateFpm::start(Millis timeout) {
  const std::string bin = fpmBinary();
  if (bin.empty()) return pluginapi::fail("php-fpm8.2 is not installed (scripts/install-deps)");
  std::vector<std::string> argv{bin, "-n", "-F", "-y", dir_ + "/fpm.conf"};
  if (::geteuid() == 0) argv.push_back("-R");
  auto c = Child::spawn(argv, {}, dir_ + "/fpm.out");
  if (!c) return std::unexpected(c.error());
  child_ = std::move(*c);
  // The wait also ends when the child exits, so a bad configuration fails at once instead of using
  // up the timeout. That is why running() is asked again below.
  const bool up = waitFor([&] { return !child_.running() || accepts(socket_); }, timeout);
  if (up && child_.running()) return {};
  child_.stop();
  return pluginapi::fail("php-fpm did not start: " + log());
}

void PrivateFpm::stop() { child_.stop(Millis(5000)); }

// fpm.out holds what the process printed, including errors from before it opened its own log, so
// it comes first.
std::string PrivateFpm::log() const { return readText(dir_ + "/fpm.out") + readText(dir_ + "/fpm.log"); }

}  // namespace tarv::e2e
