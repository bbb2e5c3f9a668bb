// Load pieces of the end-to-end harness: a seeded random mix of requests
// over every verb on a pool of sites, and the check of the store's promises
// (manifest entries, whole vhosts, temporary files) that the crash, soak and
// concurrency tests share.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace tarv::e2e {

// The seed of a randomised test: TARV_E2E_SEED when set, else fallback.
std::uint64_t testSeed(std::uint64_t fallback);

// What the requests of a mix refer to.
struct MixPool {
  std::vector<std::string> domains;              // the sites requests name
  std::string rootsDir;                          // site roots: rootsDir/<domain>, inside the state dir
  std::string certPath, keyPath;                 // one certificate every bindSSL uses
  std::vector<int> ports;                        // HTTP ports of created sites
  std::vector<int> tlsPorts;                     // TLS ports of bindSSL
  std::string confDir;                           // host_conf_dir of config.set
  std::vector<std::string> configModes{"host"};  // nginx_mode values config.set sends
  std::string accessLog;                         // log_path of traffic ("" leaves it out)
};

// Every verb that changes a site or the settings, and every verb that only
// reads, by full method name ("site.setIndex", "config.set", ...).
const std::vector<std::string>& changingMethods();
const std::vector<std::string>& readingMethods();

struct MixRequest {
  std::string method;
  Json params;
  std::string domain;  // the site the request is about ("" for config.* and list)
  std::string other;   // clone: the new domain
};

// A request of the method with random, valid parameters; serial makes
// names that must be fresh (clone roots, passwords) unique.
MixRequest makeRequest(std::mt19937_64& rng, const MixPool& pool, const std::string& method, int serial);
// A request of a method drawn from methods.
MixRequest randomRequest(std::mt19937_64& rng, const MixPool& pool, const std::vector<std::string>& methods,
                         int serial);

// Makes rootsDir/<domain>/index.html for every domain of the pool.
void makePoolRoots(const MixPool& pool);
// What the pool's requests use besides: its roots (makePoolRoots), one
// self-signed certificate for the first domain, set as the pool's, and the
// directory sb.path("php") as the plugin's PHP socket search path, holding a
// socket named like PHP-FPM's (nothing listens) when withSocket. "" or what
// failed.
std::string preparePool(PluginSandbox& sb, MixPool& pool, bool withSocket);

// What the store looks like after a run or a kill.
struct StoreFindings {
  std::string problems;              // broken promises, one per line
  std::vector<std::string> orphans;  // conf.d vhosts no manifest entry names
  int tempFiles = 0;                 // temporary files left in conf.d or the state dir
};

// The manifest is whole (compact, keys in order, every entry naming the
// domain's vhost path) and every entry has its vhost or its disabled copy;
// the settings file is whole; every vhost and disabled copy in conf.d and the
// state directory is exactly what the renderer makes of the plugin's own
// parse of it (so nothing is half-written and everything parses).
StoreFindings inspectStore(const PluginSandbox& sb);

}  // namespace tarv::e2e
