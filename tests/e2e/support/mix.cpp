// The random request mix and the store inspection of the load tests.
#include "mix.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "tls.h"
#include "vhost/parse.h"
#include "vhost/render.h"

namespace tarv::e2e {

namespace {

// The vector must not be empty, since its size is the divisor. Using the engine's output directly
// makes a seed give the same choices with every standard library, which
// std::uniform_int_distribution does not promise.
template <typename T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& v) {
  return v[rng() % v.size()];
}

bool coin(std::mt19937_64& rng) { return rng() % 2 == 0; }

// Hand-written rules the validator accepts.
const std::vector<std::string> kCustomRules{
    "location = /old {\n    return 410;\n}",
    "location = /moved {\n    rewrite ^ /index.html last;\n}",
    "location ^~ /static/ {\n    try_files $uri =404;\n}",
};

const std::vector<std::string> kTemplates{"none", "wordpress", "laravel", "thinkphp", "discuz", "nextjs"};
const std::vector<std::string> kIndexNames{"index.html", "index.php", "a.html", "b.htm"};
const std::vector<std::string> kRedirectPaths{"/r0", "/r1", "/r2", "/r3"};
const std::vector<std::string> kRedirectTargets{"/to", "https://example.com/x?a=1", "/r9"};

// The domain's vhost or disabled copy name -> its domain; "" for other names.
std::string vhostDomain(const std::string& name) {
  // The manifest's own files share the prefix of the vhosts, so they are ruled out before the
  // suffix is looked at. "tarv-site-a.com.conf" and "tarv-site-a.com.conf.disabled" both give
  // "a.com".
  if (!name.starts_with("tarv-site-") || name.starts_with("tarv-site-manifest")) return "";
  std::string rest = name.substr(std::string("tarv-site-").size());
  for (const char* suffix : {".conf.disabled", ".conf"})
    if (rest.ends_with(suffix)) return rest.substr(0, rest.size() - std::string_view(suffix).size());
  return "";
}

// "" when the text is what the renderer makes of its parse; else why not.
std::string wholeVHostProblem(const std::string& path, const std::string& domain, const std::string& text) {
  // A round trip through parser and renderer: any byte that the parse loses or the renderer would
  // add makes the two texts differ, and both go into the message for comparison.
  const vhost::SiteState m = vhost::parseSiteState(domain, text, "");
  const std::string again = vhost::renderVHost(m);
  if (again == text) return "";
  return fmt::format("{} is not what the plugin renders of its own parse:\n--- file\n{}--- rendered\n{}", path, text,
                     again);
}

}  // namespace

std::uint64_t testSeed(std::uint64_t fallback) {
  // An empty variable counts as unset. The value is read as decimal, and text without leading
  // digits gives 0.
  if (const char* s = std::getenv("TARV_E2E_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
  return fallback;
}

const std::vector<std::string>& changingMethods() {
  // The order matters to seeded runs: pick() chooses by index, so moving or adding a name changes
  // which requests a given seed produces.
  static const std::vector<std::string> kM{
      "site.create",      "site.delete",        "site.setIndex",       "site.bindSSL",       "site.unbindSSL",
      "site.setRewrite",  "site.rewrite.set",   "site.rewrite.remove", "site.setProxy",      "site.unsetProxy",
      "site.setRedirect", "site.unsetRedirect", "site.setPassword",    "site.clearPassword", "site.setPHP",
      "site.unsetPHP",    "site.enable",        "site.disable",        "site.clone",         "config.set",
  };
  return kM;
}

const std::vector<std::string>& readingMethods() {
  static const std::vector<std::string> kM{"site.list",        "site.get",    "site.status",  "site.getRewrite",
                                           "site.rewrite.get", "site.getPHP", "site.traffic", "config.get"};
  return kM;
}

// Every pick() and coin() advances the shared engine, so an added or removed draw shifts all later
// requests of the same seed. Methods without a branch below, such as site.delete or site.get, go
// out with the domain alone.
MixRequest makeRequest(std::mt19937_64& rng, const MixPool& pool, const std::string& method, int serial) {
  MixRequest r;
  r.method = method;
  // Returns before a domain is drawn, which leaves r.domain empty for requests that concern no
  // single site.
  if (method == "site.list" || method == "config.get") {
    r.params = Json::object();
    return r;
  }
  if (method == "config.set") {
    Json values{{"nginx_mode", pick(rng, pool.configModes)}, {"host_conf_dir", pool.confDir}};
    values["php_fpm_socket"] = coin(rng) ? "" : "/run/php/php8.3-fpm.sock";
    r.params = Json{{"values", values}};
    return r;
  }
  r.domain = pick(rng, pool.domains);
  Json p{{"domain", r.domain}};
  if (method == "site.create") {
    p["port"] = pick(rng, pool.ports);
    p["root"] = pool.rootsDir + "/" + r.domain;
  } else if (method == "site.setIndex") {
    Json files = Json::array();
    for (const auto& n : kIndexNames)
      if (coin(rng)) files.push_back(n);
    // Each of the four names is kept with even odds, so about one time in sixteen none is left;
    // one is then drawn to keep the list from being empty.
    if (files.empty()) files.push_back(pick(rng, kIndexNames));
    p["files"] = files;
  } else if (method == "site.bindSSL") {
    p["cert_path"] = pool.certPath;
    p["key_path"] = pool.keyPath;
    // The first coin decides whether the field is sent at all, the second its value: absent half
    // the time, true or false a quarter each. The plugin's default is thus exercised too.
    if (coin(rng)) p["force_https"] = coin(rng);
    // Always a port of the test's own: the default 443 may be another
    // program's on this machine (another test's nginx, say), and a port
    // another program holds is refused.
    p["tls_port"] = pick(rng, pool.tlsPorts);
  } else if (method == "site.setRewrite") {
    p["template"] = pick(rng, kTemplates);
  } else if (method == "site.rewrite.set") {
    p["text"] = pick(rng, kCustomRules);
  } else if (method == "site.setProxy") {
    // Upstream ports run from 19000 to 19049.
    p["upstream"] = fmt::format("http://127.0.0.1:{}", 19000 + static_cast<int>(rng() % 50));
    if (coin(rng)) p["ws"] = coin(rng);
  } else if (method == "site.setRedirect") {
    p["from_path"] = pick(rng, kRedirectPaths);
    p["to_url"] = pick(rng, kRedirectTargets);
    if (coin(rng)) p["code"] = coin(rng) ? 301 : 302;
  } else if (method == "site.unsetRedirect") {
    p["from_path"] = pick(rng, kRedirectPaths);
  } else if (method == "site.setPassword") {
    // With only user0 to user2 to choose from, requests soon name the same user again, while the
    // serial keeps each password different.
    p["username"] = fmt::format("user{}", rng() % 3);
    p["password"] = fmt::format("secret-{}-pw", serial);
  } else if (method == "site.setPHP") {
    switch (rng() % 3) {
      case 0:
        p["socket"] = "/run/php/php8.2-fpm.sock";
        break;
      case 1:
        p["php_version"] = "auto";
        break;
      default:
        p["php_version"] = "8.2";
        p["socket"] = "/run/php/php8.2-fpm.sock";
    }
  } else if (method == "site.traffic") {
    if (!pool.accessLog.empty()) p["log_path"] = pool.accessLog;
    p["lines"] = 200;
  } else if (method == "site.clone") {
    // Drops the "domain" field set above, because a clone names its sites as source_domain and
    // new_domain. r.domain stays the source.
    p = Json::object();
    // Draws again until the target differs from the source. The size check ends the loop for a
    // pool of one, where both are the same; a larger pool must hold at least two different names
    // or the loop would not end.
    do r.other = pick(rng, pool.domains);
    while (r.other == r.domain && pool.domains.size() > 1);
    p["source_domain"] = r.domain;
    p["new_domain"] = r.other;
    switch (rng() % 3) {
      case 0:
        break;  // shares the source's root
      case 1:
        p["root"] = pool.rootsDir + "/" + r.other;
        break;
      default:
        // The serial gives each copy a directory of its own, for example "copy-17", so copies do
        // not land in one another's root.
        p["root"] = fmt::format("{}/copy-{}", pool.rootsDir, serial);
        p["copy_root"] = true;
    }
  }
  r.params = p;
  return r;
}

MixRequest randomRequest(std::mt19937_64& rng, const MixPool& pool, const std::vector<std::string>& methods,
                         int serial) {
  const std::string& m = pick(rng, methods);
  return makeRequest(rng, pool, m, serial);
}

void makePoolRoots(const MixPool& pool) {
  for (const auto& d : pool.domains) {
    makeDirs(pool.rootsDir + "/" + d);
    // The page body is the domain itself, so a served reply shows which site's root it came from.
    writeText(pool.rootsDir + "/" + d + "/index.html", d + "\n");
  }
}

namespace {

// A Unix socket file named like a PHP-FPM socket (nothing listens on it: the
// detection only asks for a socket).
void makeSocketFile(const std::string& path) {
  // bind() is what creates the file, and closing the descriptor does not remove it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

}  // namespace

// Call this before starting a plugin, because the environment set here reaches a process only at
// its start. The pool needs at least one domain: at(0) throws on an empty list.
std::string preparePool(PluginSandbox& sb, MixPool& pool, bool withSocket) {
  makePoolRoots(pool);
  auto cert = makeSelfSigned(sb.dir(), "cert", pool.domains.at(0));
  if (!cert) return cert.error().text;
  pool.certPath = cert->certPath;
  pool.keyPath = cert->keyPath;
  makeDirs(sb.path("php"));
  if (withSocket) makeSocketFile(sb.path("php") + "/php8.2-fpm.sock");
  // Set with or without a socket, so that the search stays inside the sandbox in both cases.
  sb.setEnv("TARV_SITE_PHP_SOCKET_DIRS", sb.path("php"));
  return "";
}

// Reads the manifest first, then checks its entries against the files, and last walks both
// directories to check the files against the entries. A missing manifest is no problem in itself,
// but then every enabled vhost in conf.d counts as an orphan.
StoreFindings inspectStore(const PluginSandbox& sb) {
  StoreFindings f;
  std::map<std::string, std::string> sites;
  if (auto raw = readFileOpt(sb.manifestPath())) {
    auto j = Json::parse(*raw, nullptr, false);
    // The order of the tests matters: value() throws on anything but an object, so that is settled
    // first. A missing "sites" reads as null and fails the last test.
    if (j.is_discarded() || !j.is_object() || j.value("version", 0) != 1 || !j["sites"].is_object()) {
      f.problems += "manifest unreadable: " + *raw + "\n";
    } else {
      // Json keeps keys in file order, so dumping it again reproduces a compact file byte for
      // byte, and extra whitespace shows up as a difference. A sorting JSON type would also hide
      // the disorder that the loop below looks for.
      if (j.dump() != *raw) f.problems += "manifest not in its compact form: " + *raw + "\n";
      std::string prev;
      for (auto it = j["sites"].begin(); it != j["sites"].end(); ++it) {
        if (!prev.empty() && it.key() <= prev) f.problems += "manifest keys out of order: " + *raw + "\n";
        prev = it.key();
        // A value that is not a string is stored as "", which can never equal the vhost path and
        // so is reported by the entry check below.
        sites[it.key()] = it.value().is_string() ? it.value().get<std::string>() : "";
      }
    }
  }
  for (const auto& [d, path] : sites) {
    if (path != sb.vhostPath(d)) f.problems += "entry " + d + " names " + path + "\n";
    // One of the two files is enough, as a site is either enabled in conf.d or disabled in the
    // state directory. Finding both is not reported.
    if (!pathExists(sb.vhostPath(d)) && !pathExists(sb.disabledPath(d)))
      f.problems += "entry " + d + " has neither its vhost nor its disabled copy\n";
  }
  if (auto cfg = readFileOpt(sb.stateDir() + "/config.json")) {
    auto j = Json::parse(*cfg, nullptr, false);
    if (j.is_discarded() || !j.is_object()) f.problems += "config.json unreadable: " + *cfg + "\n";
  }
  for (const auto& dir : {sb.confDir(), sb.stateDir()}) {
    for (const auto& name : listDir(dir)) {
      const std::string path = dir + "/" + name;
      // Temporary files are counted, not parsed, since an interrupted write may leave them
      // incomplete. The caller decides how many are acceptable.
      if (name.starts_with(".") && name.ends_with(".tmp")) {
        ++f.tempFiles;
        continue;
      }
      const std::string d = vhostDomain(name);
      if (d.empty()) continue;
      f.problems += wholeVHostProblem(path, d, readText(path));
      // Only the enabled name in conf.d can be an orphan; a disabled copy without an entry is
      // still checked for its content but not listed. Orphans stay out of problems, so each test
      // can judge them separately.
      if (dir == sb.confDir() && name == sb.vhostName(d) && !sites.contains(d)) f.orphans.push_back(d);
    }
  }
  return f;
}

}  // namespace tarv::e2e
