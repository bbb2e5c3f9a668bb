// File helpers and the sandbox of the end-to-end harness.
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

std::optional<std::string> readFileOpt(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

std::string readText(const std::string& path) { return readFileOpt(path).value_or(""); }

void writeText(const std::string& path, std::string_view data, mode_t mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  ::chmod(path.c_str(), mode);
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

void makeDirs(const std::string& dir, mode_t mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), mode);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
void walk(const std::string& root, const std::string& rel, Tree& t) {
  for (const auto& name : listDir(rel.empty() ? root : root + "/" + rel)) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string p = root + "/" + r;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      t[r] = "link:" + fs::read_symlink(p, ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      t[r] = fmt::format("dir:{:o}", st.st_mode & 07777);
      walk(root, r, t);
    } else {
      t[r] = fmt::format("{:o}:", st.st_mode & 07777) + readText(p);
    }
  }
}
}  // namespace

Tree snapshotTree(const std::string& dir) {
  Tree t;
  walk(dir, "", t);
  return t;
}

Tree storeTree(const Sandbox& sb) {
  Tree t;
  for (auto& [k, v] : snapshotTree(sb.confDir())) t["conf.d/" + k] = v;
  for (auto& [k, v] : snapshotTree(sb.stateDir()))
    if (k != "tarv-site-manifest.json.lock" && k != "backups") t["state/" + k] = v;
  return t;
}

std::string diffTrees(const Tree& before, const Tree& after) {
  std::string out;
  auto shortText = [](const std::string& v) {
    return v.size() > 200 ? v.substr(0, 200) + fmt::format("…({} bytes)", v.size()) : v;
  };
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    if (it == after.end())
      out += "removed: " + k + "\n";
    else if (it->second != v)
      out += "changed: " + k + "\n  before: " + shortText(v) + "\n  after:  " + shortText(it->second) + "\n";
  }
  for (const auto& [k, v] : after)
    if (!before.contains(k)) out += "added: " + k + "\n";
  return out;
}

bool waitFor(const std::function<bool()>& pred, Millis timeout, Millis step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(step);
  }
}

// ---------------------------------------------------------------- sandbox

Sandbox::Sandbox(std::string_view tag) {
  std::string tmpl = fmt::format("/tmp/tarv-{}-XXXXXX", tag);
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
  for (const char* v : {"TARV_PLUGIN_ID", "TARV_PLUGIN_TOKEN", "TARV_KERNEL_SOCK", "TARV_LOG_LEVEL", "TARV_INSTALL_DIR",
                        "TARV_PLUGIN_DATA", "TARV_NGINX_TEST_CMD", "TARV_NGINX_RELOAD_CMD", "TARV_NGINX_DUMP_CMD",
                        "TARV_DOCKER_CONTAINER", "TARV_DOCKER_CONF_DIR", "TARV_SITE_CONF_DIR",
                        "TARV_SITE_PHP_FPM_SOCKET", "TARV_SITE_PHP_SOCKET_DIRS"})
    env_[v] = std::nullopt;
}

Sandbox::~Sandbox() {
  if (dir_.empty() || !dir_.starts_with("/tmp/tarv-")) return;
  // Give back any permission a test took away, then remove everything.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(dir_, ec);
}

std::string Sandbox::path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

std::string Sandbox::vhostName(std::string_view domain) const { return "tarv-site-" + std::string(domain) + ".conf"; }

std::string Sandbox::makeSiteRoot(std::string_view domain, const std::map<std::string, std::string>& files) const {
  const std::string root = wwwDir() + "/" + std::string(domain);
  makeDirs(root, 0755);
  for (const auto& [name, body] : files) {
    const std::string p = root + "/" + name;
    makeDirs(fs::path(p).parent_path().string(), 0755);
    writeText(p, body, 0644);
  }
  return root;
}

std::map<std::string, std::string> Sandbox::manifestSites() const {
  std::map<std::string, std::string> out;
  auto raw = readFileOpt(manifestPath());
  if (!raw) return out;
  auto j = Json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("sites") || !j["sites"].is_object()) return out;
  for (auto it = j["sites"].begin(); it != j["sites"].end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

void Sandbox::setEnv(const std::string& key, const std::string& value) { env_[key] = value; }
void Sandbox::unsetEnv(const std::string& key) { env_[key] = std::nullopt; }
void Sandbox::setEnv(const std::vector<std::string>& kv) {
  for (const auto& e : kv) {
    auto eq = e.find('=');
    if (eq != std::string::npos) env_[e.substr(0, eq)] = e.substr(eq + 1);
  }
}
std::optional<std::string> Sandbox::env(const std::string& key) const {
  auto it = env_.find(key);
  return it == env_.end() ? std::nullopt : it->second;
}

void Sandbox::prependPath(const std::string& dir) {
  const char* path = std::getenv("PATH");
  env_["PATH"] = dir + ":" + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

tarvsite::SpawnOptions Sandbox::spawnOptions() const {
  tarvsite::SpawnOptions o;
  o.pluginPath = TARV_PLUGIN_BIN;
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
