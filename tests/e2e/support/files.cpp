// The sandbox of the end-to-end harness.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace tarv::e2e {

namespace fs = std::filesystem;

namespace {

// Whether a state-directory file is what the runner learns of nginx's
// durations ("nginx-test-time.json" and the like): not the store's state.
bool learntTimes(const std::string& name) { return name.starts_with("nginx-") && name.ends_with("-time.json"); }

}  // namespace

// Merges both directories into one map; the prefixes keep a name found in both from overwriting
// itself, so x becomes conf.d/x and state/x.
Tree storeTree(const PluginSandbox& sb) {
  Tree t;
  for (auto& [k, v] : snapshotTree(sb.confDir())) t["conf.d/" + k] = v;
  // The names must match exactly: backups itself is left out, but a key such as backups/x would
  // stay.
  for (auto& [k, v] : snapshotTree(sb.stateDir()))
    if (k != "tarv-site-manifest.json.lock" && k != "backups" && !learntTimes(k)) t["state/" + k] = v;
  return t;
}

// ---------------------------------------------------------------- sandbox

PluginSandbox::PluginSandbox(std::string_view tag) {
  std::string tmpl = fmt::format("/tmp/tarv-{}-XXXXXX", tag);
  // mkdtemp writes the final name over the XXXXXX, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (::mkdtemp(buf.data())) dir_ = buf.data();
  // nginx workers and the stand-in endpoint read below it.
  ::chmod(dir_.c_str(), 0755);
  for (const char* d : {"state", "conf.d", "www", "bin"}) makeDirs(dir_ + "/" + d, 0755);
  ::chmod(stateDir().c_str(), 0700);

  env_["TARV_STATE_DIR"] = stateDir();
  env_["TARV_HOST_CONF_DIR"] = confDir();
  env_["TARV_NGINX_MODE"] = "off";
  // nullopt is an order to remove the variable from the plugin's environment, so values set in the
  // shell running the tests do not reach it.
  for (const char* v : {"TARV_PLUGIN_ID", "TARV_PLUGIN_TOKEN", "TARV_KERNEL_SOCK", "TARV_LOG_LEVEL", "TARV_INSTALL_DIR",
                        "TARV_PLUGIN_DATA", "TARV_NGINX_TEST_CMD", "TARV_NGINX_RELOAD_CMD", "TARV_NGINX_DUMP_CMD",
                        "TARV_DOCKER_CONTAINER", "TARV_DOCKER_CONF_DIR", "TARV_SITE_CONF_DIR",
                        "TARV_SITE_PHP_FPM_SOCKET", "TARV_SITE_PHP_SOCKET_DIRS"})
    env_[v] = std::nullopt;
}

PluginSandbox::~PluginSandbox() {
  // The prefix check keeps the recursive removal below from running on an empty or foreign path.
  if (dir_.empty() || !dir_.starts_with("/tmp/tarv-")) return;
  // Give back any permission a test took away, then remove everything.
  std::error_code ec;
  // Each directory is opened up before increment() steps into it, so a tree under a 0000 directory
  // is still reached.
  for (auto it = fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so without the symlink test a link to a directory outside the sandbox
    // would have that directory's mode changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(dir_, ec);
}

std::string PluginSandbox::path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

std::string PluginSandbox::vhostName(std::string_view domain) const {
  return "tarv-site-" + std::string(domain) + ".conf";
}

std::string PluginSandbox::makeSiteRoot(std::string_view domain,
                                        const std::map<std::string, std::string>& files) const {
  const std::string root = wwwDir() + "/" + std::string(domain);
  makeDirs(root, 0755);
  for (const auto& [name, body] : files) {
    const std::string p = root + "/" + name;
    // A name may hold subdirectories: sub/index.html makes sub under the root first.
    makeDirs(fs::path(p).parent_path().string(), 0755);
    writeText(p, body, 0644);
  }
  return root;
}

std::map<std::string, std::string> PluginSandbox::manifestSites() const {
  std::map<std::string, std::string> out;
  auto raw = readFileOpt(manifestPath());
  if (!raw) return out;
  // With exceptions off, bad JSON comes back as a discarded value; like a missing file it gives an
  // empty map.
  auto j = Json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("sites") || !j["sites"].is_object()) return out;
  for (auto it = j["sites"].begin(); it != j["sites"].end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

void PluginSandbox::setEnv(const std::string& key, const std::string& value) { env_[key] = value; }
void PluginSandbox::unsetEnv(const std::string& key) { env_[key] = std::nullopt; }
void PluginSandbox::setEnv(const std::vector<std::string>& kv) {
  for (const auto& e : kv) {
    auto eq = e.find('=');
    // Splits at the first =, so A=b=c sets A to b=c; an entry without = is ignored.
    if (eq != std::string::npos) env_[e.substr(0, eq)] = e.substr(eq + 1);
  }
}
std::optional<std::string> PluginSandbox::env(const std::string& key) const {
  auto it = env_.find(key);
  // Gives nullopt both for a key never set and for one marked for removal.
  return it == env_.end() ? std::nullopt : it->second;
}

void PluginSandbox::prependPath(const std::string& dir) {
  // Starts from the test process's PATH, not env_, so a second call replaces the directory of the
  // first.
  const char* path = std::getenv("PATH");
  env_["PATH"] = dir + ":" + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

tarvsite::SpawnOptions PluginSandbox::spawnOptions() const {
  tarvsite::SpawnOptions o;
  o.pluginPath = TARV_PLUGIN_BIN;
  // A name absent from env_ goes in neither list.
  for (const auto& [k, v] : env_) {
    if (v)
      o.setEnv.push_back(k + "=" + *v);
    else
      o.unsetEnv.push_back(k);
  }
  o.stderrPath = stderrPath();
  return o;
}

}  // namespace tarv::e2e
