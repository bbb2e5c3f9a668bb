// End-to-end harness: everything a test needs to drive the built plugin the
// way the host does, against real files, a private real nginx, generated
// fake nginx/docker scripts and the stand-in root-action endpoint.
//
//   PluginSandbox  a unique temporary directory with a state dir, conf.d,
//                  site roots and a bin dir, plus the plugin's environment
//   Plugin         a started plugin (handshake answered) and JSON calls
//   PrivateNginx   nginx with its own prefix and nginx.conf including the
//                  sandbox conf.d, on loopback ports picked at run time
//   FakeCommand    a generated shell script with per-pattern behaviour
//   httpGet        one HTTP/1.0 GET to 127.0.0.1
//   RootAction     `tarv-site root-action` as a child process
//
// Every child is started in its own process group and killed (bounded
// waits) when its owner goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/link.h"
#include "pluginapi/error.h"
#include "support/fake_command.h"
#include "support/files.h"
#include "support/nginx_conf.h"
#include "support/ports.h"

namespace tarv::e2e {

using Json = nlohmann::ordered_json;
using Millis = std::chrono::milliseconds;
using pluginapi::Fault;
using pluginapi::Result;
using pluginapi::Status;

// ---------------------------------------------------------------- shared

// Files, tree snapshots, polling, fake commands and the private nginx's
// configuration come from the shared test support (tests/support).
using testsupport::diffTrees;
using testsupport::FakeCommand;
using testsupport::fakeNginxEnv;
using testsupport::FakeRule;
using testsupport::fileMode;
using testsupport::freePort;
using testsupport::HeldPort;
using testsupport::listDir;
using testsupport::makeDirs;
using testsupport::nginxBinary;
using testsupport::nginxReload;
using testsupport::nginxTest;
using testsupport::pathExists;
using testsupport::readFileOpt;
using testsupport::readText;
using testsupport::replaceText;
using testsupport::shellQuote;
using testsupport::snapshotTree;
using testsupport::Tree;
using testsupport::unboundPort;
using testsupport::waitFor;
using testsupport::without;
using testsupport::writeScript;
using testsupport::writeText;

// ---------------------------------------------------------------- sandbox

class PluginSandbox {
 public:
  // mkdtemp("/tmp/tarv-<tag>-XXXXXX") with state/, conf.d/, www/, bin/.
  explicit PluginSandbox(std::string_view tag = "e2e");
  ~PluginSandbox();
  PluginSandbox(const PluginSandbox&) = delete;
  PluginSandbox& operator=(const PluginSandbox&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(std::string_view rel) const;
  std::string stateDir() const { return dir_ + "/state"; }
  std::string confDir() const { return dir_ + "/conf.d"; }
  std::string wwwDir() const { return dir_ + "/www"; }
  std::string binDir() const { return dir_ + "/bin"; }

  // The plugin's file names (the same rules the plugin follows).
  std::string vhostName(std::string_view domain) const;
  std::string vhostPath(std::string_view domain) const { return confDir() + "/" + vhostName(domain); }
  std::string manifestPath() const { return stateDir() + "/tarv-site-manifest.json"; }
  std::string disabledPath(std::string_view domain) const { return stateDir() + "/" + vhostName(domain) + ".disabled"; }

  // A site root under www/ holding the given files (relative name -> body).
  std::string makeSiteRoot(std::string_view domain, const std::map<std::string, std::string>& files) const;

  // The manifest's "sites" (domain -> path); empty when missing or broken.
  std::map<std::string, std::string> manifestSites() const;

  // Environment of plugins started from this sandbox. The defaults:
  // TARV_STATE_DIR=state, TARV_HOST_CONF_DIR=conf.d, TARV_NGINX_MODE=off,
  // and every other TARV_* variable the plugin reads removed.
  void setEnv(const std::string& key, const std::string& value);
  void unsetEnv(const std::string& key);
  void setEnv(const std::vector<std::string>& kv);  // "KEY=VALUE" entries
  std::optional<std::string> env(const std::string& key) const;
  // PATH of the plugin = dir, then this process's PATH: fake programs the
  // plugin looks up by name ("docker", "nginx") are found there first.
  void prependPath(const std::string& dir);
  tarvsite::SpawnOptions spawnOptions() const;

  // Where plugins started by start() write their standard error.
  std::string stderrPath() const { return dir_ + "/plugin.stderr"; }

 private:
  std::string dir_;
  std::map<std::string, std::optional<std::string>> env_;  // nullopt: removed
};

// conf.d ("conf.d/…") and the state directory ("state/…") of a sandbox,
// without the manifest lock and the backups directory itself (both made on
// first use, never removed; the backups in it are listed).
Tree storeTree(const PluginSandbox& sb);

// ---------------------------------------------------------------- plugin

// One answer of the plugin, parsed.
struct Answer {
  bool transportOK = false;  // a response arrived
  bool ok = false;           // it carries a result
  std::string raw;           // the result bytes
  Json result;               // the parsed result
  std::string code;          // error code ("TRANSPORT" when no response)
  std::string message;
  Json detail;  // parsed error detail (null when absent)

  std::vector<std::string> keys() const;  // result keys in order
  std::string hint() const;               // detail["hint"] or ""
  bool hasHint() const;
  // One line for test failure messages.
  std::string str() const;
};

class Plugin {
 public:
  static Result<std::unique_ptr<Plugin>> start(const tarvsite::SpawnOptions& opts, Millis timeout = Millis(20000));
  Answer call(const std::string& method, const Json& params, Millis timeout = Millis(120000));
  // params sent as these exact bytes ("" = absent).
  Answer callRaw(const std::string& method, const std::string& params, Millis timeout = Millis(120000));
  tarvsite::Link& link() { return *link_; }
  pid_t pid() const { return link_->pid(); }

 private:
  std::unique_ptr<tarvsite::Link> link_;
};

// Starts a plugin from the sandbox's spawn options.
Result<std::unique_ptr<Plugin>> startPlugin(const PluginSandbox& sb);
// Starts one plugin, makes one call, ends the plugin; a plugin that does not
// start is a TRANSPORT answer.
Answer callOnce(const tarvsite::SpawnOptions& opts, const std::string& method, const Json& params);
Answer callOnce(const PluginSandbox& sb, const std::string& method, const Json& params);

// ---------------------------------------------------------------- children

// A child process in its own process group.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;

  // argv[0] is looked up on PATH. Output (stdout and stderr) goes to outPath
  // (appended; /dev/null when empty). env: "KEY=VALUE" set on top of ours.
  static Result<Child> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::string& outPath);
  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM to the group, up to grace for the exit, then SIGKILL to the group.
  void stop(Millis grace = Millis(3000));

 private:
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------- nginx

class PrivateNginx {
 public:
  // Prefix dir (created), nginx.conf including confDir/*.conf, pid,
  // error_log and temp paths inside the prefix, a control server on a free
  // loopback port; "user root;" when running as root. With an accessLog path
  // the sites' requests are logged there in the default combined format
  // (the control server's are not); without one nothing is logged. The
  // include pattern of confDir can be widened ("*" loads every file there).
  PrivateNginx(std::string prefix, std::string confDir, std::string accessLog = "", std::string include = "*.conf");
  ~PrivateNginx();
  PrivateNginx(const PrivateNginx&) = delete;

  // Runs nginx (daemon off, own process group) and waits until its control
  // port answers.
  Status start(Millis timeout = Millis(10000));
  void stop();
  bool running();

  const std::string& prefix() const { return prefix_; }
  std::string confPath() const { return prefix_ + "/nginx.conf"; }
  int controlPort() const { return controlPort_; }
  // "nginx -p PREFIX -c CONF" as one command line and as a vector.
  std::string commandLine() const;
  std::vector<std::string> command() const;
  // Host mode with TARV_NGINX_TEST_CMD / _RELOAD_CMD / _DUMP_CMD set to it.
  std::vector<std::string> pluginEnv() const;
  // nginx's own error log (for failure messages).
  std::string errorLog() const;

 private:
  void writeConf();  // with a freshly chosen control port
  std::string prefix_;
  std::string confDir_;
  std::string accessLog_;
  std::string include_;
  int controlPort_ = 0;
  Child child_;
};

// ---------------------------------------------------------------- http

struct HttpReply {
  int status = 0;
  std::string headers;
  std::string body;
};
// GET http://127.0.0.1:port/path with the given Host header (HTTP/1.0).
Result<HttpReply> httpGet(int port, const std::string& host, const std::string& path, Millis timeout = Millis(3000));
// The same with extra header lines ("Name: value").
Result<HttpReply> httpGet(int port, const std::string& host, const std::string& path,
                          const std::vector<std::string>& headers, Millis timeout = Millis(3000));
// The Location header of a reply ("" when none).
std::string location(const HttpReply& r);
// Polls the GET until done(reply) holds or the timeout passes; the last reply
// (status 0 when nothing answered). Right after a reload a worker of the old
// configuration may still take a connection for a moment, so a check of what
// a change serves polls instead of looking at one answer.
HttpReply pollGet(int port, const std::string& host, const std::string& path,
                  const std::function<bool(const HttpReply&)>& done, Millis timeout = Millis(10000));
// Polls until the GET answers with the status (and body, when given).
bool waitServed(int port, const std::string& host, const std::string& path, int status,
                std::optional<std::string> body = std::nullopt, Millis timeout = Millis(10000));
// Polls until nothing answers on the port any more (connection refused).
bool waitNotListening(int port, Millis timeout = Millis(10000));

// ---------------------------------------------------------------- root-action

struct RootActionStandInConfig {
  std::string dir;    // where vhost-write writes (a sandbox conf.d)
  std::string nginx;  // command for the nginx actions, split at blanks
  std::string token = "e2e-token";
  std::string pluginID = "site";
  std::vector<std::string> extraArgs;  // --refuse ... and friends
};

class RootAction {
 public:
  // `TARV_SITE_BIN root-action --socket <sandbox>/ra.sock ...`; waits until
  // it serves.
  static Result<std::unique_ptr<RootAction>> start(const PluginSandbox& sb, RootActionStandInConfig cfg,
                                                   Millis timeout = Millis(10000));
  ~RootAction();
  const std::string& socketPath() const { return sock_; }
  // TARV_KERNEL_SOCK, TARV_PLUGIN_TOKEN, TARV_PLUGIN_ID for the plugin.
  std::vector<std::string> pluginEnv() const;
  std::string log() const;

 private:
  RootAction() = default;
  std::string sock_;
  std::string logPath_;
  RootActionStandInConfig cfg_;
  Child child_;
};

// Channel mode needs the plugin's vhost directory to be "/etc/nginx/conf.d"
// (the store's fixed directory with a root-action client, which the
// preflight also demands of host_conf_dir) and a plugin that cannot change
// files there by itself, as with a root-owned directory. The plugin runs in
// a private mount namespace where the sandbox conf.d is bind-mounted
// read-only over /etc/nginx/conf.d: it reads the files the stand-in
// endpoint writes into the sandbox, any local write or removal there fails,
// and nothing outside the sandbox is touched.
// Empty when this machine allows that (root, unshare, mount); else why not.
std::string channelUnavailableReason();
// With stateTmpfsKB > 0 the state directory is, inside the namespace, a
// fresh tmpfs of that size (see fillUp).
tarvsite::SpawnOptions channelSpawnOptions(const PluginSandbox& sb, int stateTmpfsKB = 0);
// Channel mode with the plugin as the unprivileged user (nobody): conf.d is
// bind-mounted writable, so what stops the plugin there is the directory's
// owner (root) as with a real root-owned conf.d; the state directory is
// given to nobody.
tarvsite::SpawnOptions channelUnprivilegedSpawnOptions(const PluginSandbox& sb);
// A vhost's path as the plugin in channel mode names it.
std::string channelVhostPath(const PluginSandbox& sb, std::string_view domain);
// Fills the file system of dir as process pid sees it (through
// /proc/<pid>/root) until no byte more fits; false when nothing was written.
bool fillUp(pid_t pid, const std::string& dir);
inline constexpr const char* kChannelConfDir = "/etc/nginx/conf.d";

// The plugin as an unprivileged user (nobody), for the paths only a plugin
// without root reaches. Empty when this machine allows it; else why not.
std::string unprivilegedUnavailableReason();
tarvsite::SpawnOptions unprivilegedSpawnOptions(const PluginSandbox& sb);
inline constexpr uid_t kNobody = 65534;

// ---------------------------------------------------------------- mounts

// Gives this test process a private mount namespace (once, before it starts
// any thread), so that file systems it mounts over sandbox directories are
// seen by the plugins it starts and by nobody outside, and vanish with it.
// Empty when done; else why this machine does not allow it.
std::string privateMountsUnavailableReason();

// A tmpfs of sizeKB mounted over dir (in the private namespace above), its
// root with the given mode; unmounted again by the destructor.
class TmpfsMount {
 public:
  static Result<std::unique_ptr<TmpfsMount>> mount(const std::string& dir, int sizeKB, mode_t mode = 0755);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // Remounts it read-only, or writable again.
  Status setReadOnly(bool readOnly);
  // Fills it until no byte more fits (the file "filler" in it), or frees
  // that room again.
  bool fill();
  void unfill();
  const std::string& dir() const { return dir_; }

 private:
  TmpfsMount() = default;
  std::string dir_;
  int sizeKB_ = 0;
  mode_t mode_ = 0755;
};

}  // namespace tarv::e2e
