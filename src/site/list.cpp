#include "site/list.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_set>

#include "base/fd.h"
#include "base/files.h"
#include "base/params.h"
#include "base/process.h"
#include "base/strings.h"
#include "nginx/command.h"
#include "nginx/master.h"
#include "pluginapi/frame.h"
#include "settings/siteroot.h"
#include "site/probes.h"
#include "vhost/parse.h"
#include "vhost/siteinfo.h"
#include "vhost/store.h"

namespace tarv::site {

namespace {

void putDirState(ordered_json& j, const SiteDirState& s) {
  j["site_dir_exists"] = s.state == "present";
  j["site_dir_state"] = s.state;
  if (!s.reason.empty()) j["site_dir_reason"] = s.reason;
}

// The answer of site.list is written as text: for thousands of sites,
// building a JSON tree only to serialise it costs more than the check of
// every file. The text is byte for byte what dumpJSON makes of the same
// members.

// The members of an object's text, without its braces ("" for "{}").
std::string_view membersOf(const std::string& objectText) {
  return std::string_view(objectText).substr(1, objectText.size() - 2);
}

// The manifest lock held shared while it is: every change holds it
// exclusively from its write to its undo, so the files are at rest until this
// goes away. No lock file yet: no change has ever run.
struct FilesAtRest {
  base::UniqueFd fd;
  std::optional<base::FileLock> lock;
};
std::unique_ptr<FilesAtRest> waitForFilesAtRest(const vhost::VHostStore& store) {
  auto rest = std::make_unique<FilesAtRest>();
  rest->fd.reset(::open(store.manifestLockPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (rest->fd.valid()) {
    if (auto l = base::FileLock::lockShared(rest->fd.get())) rest->lock.emplace(std::move(*l));
  }
  return rest;
}

// The last change of a file, as a wall-clock time; none when it cannot be read.
std::optional<std::chrono::system_clock::time_point> changedAt(const std::string& path) {
  const auto t = vhost::modTimeOf(path);
  if (!t) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t->tv_sec) + std::chrono::nanoseconds(t->tv_nsec)));
}

// Whether the running nginx serves what a vhost holds now: its serving
// workers started after the file's last change.
bool servedSinceChange(const nginx::Serving& s, const std::string& vhostPath) {
  if (s.state != nginx::Serving::State::kServing) return s.state == nginx::Serving::State::kUnseen;
  const auto changed = changedAt(vhostPath);
  return changed && *changed <= s.since;
}

// Why "loaded" says less than the dump: nginx stopped. (A master the plugin
// cannot see leaves "loaded" to the dump, as it always was.)
std::string servingReason(const nginx::Serving& s) {
  if (s.state != nginx::Serving::State::kStopped) return {};
  return "nginx 未运行（" + s.why + "）：配置中的站点都没有在服务，启动 nginx 后才会生效";
}

std::string trimmedDescription(const nginx::CommandOutcome& o) {
  const std::string d = nginx::describeCommand(o.output, o.err);
  return std::string(base::trimSpace(d));
}

}  // namespace

// ---------------------------------------------------------------------------
// site.list

std::expected<std::string, Error> list(SiteService& svc) {
  std::string installCommand, container;
  if (svc.runner.mode == settings::NginxMode::kOff) {
    installCommand = nginxInstallCommand();
    container = nginx::detectNginxContainer();
  }
  auto sites = vhost::listSites(svc.store);
  if (!sites) return std::unexpected(sites.error());
  // The manifest keeps its sites in this order already: sorting is then
  // only the check that it does.
  const auto byDomain = [](const auto& a, const auto& b) { return a.domain < b.domain; };
  if (!std::is_sorted(sites->begin(), sites->end(), byDomain)) std::sort(sites->begin(), sites->end(), byDomain);

  bool applied = true;
  std::string loadReason;
  std::string testOutput;  // as JSON
  if (!sites->empty()) {
    const auto test = svc.runner.runTest();
    const auto dump = svc.runner.runDump();
    if (test.ran && test.err) {
      const std::string d = nginx::describeCommand(test.output, test.err);
      if (!d.empty()) pluginapi::appendJSONString(testOutput, d);
    }
    const auto loaded = dump.passed() ? nginx::loadedServerNames(dump.output) : std::unordered_set<std::string_view>{};
    const nginx::Serving serving = dump.passed() ? nginx::servingSince(svc.runner.sight.get()) : nginx::Serving{};
    if (dump.passed()) loadReason = servingReason(serving);
    bool allExist = true, allLoaded = true;
    for (auto& s : *sites) {
      s.testOK = test.passed();
      s.testSkipped = test.skipped();
      s.reloadSkipped = dump.skipped();
      s.reloaded = loaded.contains(s.domain) && servedSinceChange(serving, s.vhostPath);
      allExist = allExist && s.exists;
      if (s.enabled && !s.reloaded) allLoaded = false;
    }
    applied = test.passed() && allExist && (dump.skipped() || allLoaded);
  }

  // The members before and after "sites" go through the JSON library; the
  // list itself is written here.
  ordered_json head = ordered_json::object();
  svc.runner.status().appendTo(head);
  ordered_json tail = ordered_json::object();
  tail["count"] = sites->size();
  tail["applied"] = applied;
  tail["default_root_base"] = settings::defaultSiteRootBase(svc.env);
  if (!loadReason.empty()) tail["load_reason"] = loadReason;
  if (!installCommand.empty()) tail["nginx_install_command"] = installCommand;
  if (!container.empty()) tail["nginx_container"] = container;
  const std::string headText = pluginapi::dumpJSON(head), tailText = pluginapi::dumpJSON(tail);

  std::string out;
  out.reserve(headText.size() + tailText.size() + sites->size() * (160 + testOutput.size()));
  out.push_back('{');
  out.append(membersOf(headText));
  if (out.size() > 1) out.push_back(',');
  out.append("\"sites\":[");
  for (std::size_t i = 0; i < sites->size(); ++i) {
    if (i > 0) out.push_back(',');
    (*sites)[i].appendJSON(out, testOutput);
  }
  out.append("],");
  out.append(membersOf(tailText));
  out.push_back('}');
  return out;
}

// ---------------------------------------------------------------------------
// site.get

std::expected<ordered_json, Error> get(SiteService& svc, std::string_view domain) {
  auto read = svc.readSiteState(domain);
  if (!read) return std::unexpected(read.error());
  auto manifest = svc.store.requestManifest();
  if (!manifest) return std::unexpected(manifest.error());
  const vhost::SiteState& m = read->state;
  const std::string vp = svc.store.vhostPath(domain);
  const auto& sites = (*manifest)->sites;
  const auto entry = sites.find(std::string(domain));

  ordered_json j = ordered_json::object();
  j["domain"] = std::string(domain);
  j["vhost_path"] = vp;
  j["managed"] = entry != sites.end() && entry->second == vp;
  j["enabled"] = read->enabled;
  j["disabled"] = !read->enabled;
  j["root"] = m.root;
  j["port"] = m.port;
  j["index"] = m.index;
  putDirState(j, probeSiteDir(svc.runner, m.root));

  ordered_json ssl = ordered_json::object();
  ssl["bound"] = m.ssl.has_value();
  if (m.ssl) {
    if (!m.ssl->certPath.empty()) ssl["cert_path"] = m.ssl->certPath;
    if (!m.ssl->keyPath.empty()) ssl["key_path"] = m.ssl->keyPath;
    ssl["force_https"] = m.ssl->forceHTTPS;
    ssl["protocols"] = "TLSv1.2 TLSv1.3";
    ssl["tls_port"] = m.ssl->effectiveTlsPort();
  } else {
    ssl["force_https"] = false;
  }
  j["ssl"] = std::move(ssl);
  j["rewrite"] = ordered_json{{"template", m.rewrite}};

  ordered_json proxy = ordered_json::object();
  proxy["enabled"] = m.proxy.has_value();
  if (m.proxy && !m.proxy->upstream.empty()) proxy["upstream"] = m.proxy->upstream;
  proxy["ws"] = m.proxy && m.proxy->ws;
  j["proxy"] = std::move(proxy);

  ordered_json php = ordered_json::object();
  php["enabled"] = m.php.has_value();
  if (m.php && !m.php->version.empty()) php["version"] = m.php->version;
  if (m.php && !m.php->socket.empty()) php["socket"] = m.php->socket;
  j["php"] = std::move(php);

  ordered_json redirects = ordered_json::array();
  for (const auto& r : m.redirects)
    redirects.push_back(ordered_json{{"from_path", r.fromPath}, {"to_url", r.toURL}, {"code", r.code}});
  j["redirects"] = std::move(redirects);
  return j;
}

// ---------------------------------------------------------------------------
// site.status

std::expected<ordered_json, Error> status(SiteService& svc, std::string_view domain) {
  auto manifest = svc.store.requestManifest();
  if (!manifest) return std::unexpected(manifest.error());
  const std::string vp = svc.store.vhostPath(domain);
  const auto& sites = (*manifest)->sites;
  const auto entry = sites.find(std::string(domain));
  const bool managed = entry != sites.end() && entry->second == vp;

  // A managed site was read by the check when the store was built (when its
  // disabled copy is the one enable and disable use); any other is read here.
  bool found = false, disabled = false;
  std::string root;
  std::optional<vhost::PhpState> php;
  const vhost::SeenVHost* seen = managed ? svc.store.seenAtStartOf(domain) : nullptr;
  if (seen && (!seen->disabled || svc.store.disabledPath(domain) == svc.store.disabledVHostPath(domain))) {
    found = true;
    disabled = seen->disabled;
    root = seen->facts->rootDirective;
    php = seen->facts->php;
  } else {
    auto data = base::readFile(vp);
    if (!data && data.error().notExist()) {
      data = base::readFile(svc.store.disabledVHostPath(domain));
      if (data) disabled = true;
    }
    if (!data && !data.error().notExist())
      return std::unexpected(Error::make("E_INTERNAL", "读取 vhost 失败: " + data.error().text));
    if (data) {
      found = true;
      root = vhost::parseRootDirective(*data);
      php = vhost::parsePHPState(vhost::scanBlocks(*data));
    }
  }

  SiteDirState dir;
  if (!found) {
    dir = {"unknown", "vhost 不存在，无法解析 root 指令，因此无法判断站点目录"};
  } else {
    dir = root.empty() ? SiteDirState{"unknown", std::string(kNoRootReason)} : probeSiteDir(svc.runner, root);
  }

  ordered_json j = ordered_json::object();
  svc.runner.status().appendTo(j);
  j["domain"] = std::string(domain);
  j["vhost_path"] = vp;
  j["managed"] = managed;
  j["conf_exists"] = found && !disabled;
  j["disabled"] = disabled;

  // Another process's change, tested while it is half done, is not this
  // site's verdict: the test and the dump run on the files at rest.
  auto rest = waitForFilesAtRest(svc.store);
  const auto test = svc.runner.runTest();
  j["test_passed"] = test.passed();
  j["test_skipped"] = test.skipped();
  if (test.ran) {
    if (std::string out = trimmedDescription(test); !out.empty()) j["test_output"] = std::move(out);
  }
  putDirState(j, dir);

  const auto dump = svc.runner.runDump();
  rest.reset();
  bool loaded = dump.passed() && nginx::configHasServerName(dump.output, domain);
  std::string loadReason;
  if (dump.passed()) {
    const nginx::Serving serving = nginx::servingSince(svc.runner.sight.get());
    loadReason = servingReason(serving);
    if (loaded && !servedSinceChange(serving, vp)) {
      loaded = false;
      if (loadReason.empty()) loadReason = "vhost 在 nginx 当前的 worker 进程启动之后被修改过，尚未重载生效";
    }
  }
  j["loaded"] = loaded;
  j["load_checked"] = dump.passed();
  j["reload_skipped"] = dump.skipped();
  if (!loadReason.empty()) j["load_reason"] = loadReason;
  if (settings::siteRootOutsideInstall(svc.env, root)) {
    j["outside_install"] = true;
    j["outside_install_hint"] = std::string(vhost::kOutsideInstallHint);
  }
  j["php_enabled"] = php.has_value();
  if (php && !php->version.empty()) j["php_version"] = php->version;
  return j;
}

// ---------------------------------------------------------------------------
// Handlers

std::expected<std::string, Error> listHandler(SiteService& svc, std::string_view) { return list(svc); }

std::expected<std::string, Error> getHandler(SiteService& svc, std::string_view params) {
  auto domain = decodeDomainParams(params);
  if (!domain) return std::unexpected(domain.error());
  return answerText(get(svc, *domain));
}

std::expected<std::string, Error> statusHandler(SiteService& svc, std::string_view params) {
  auto p = parseSiteParams(params);
  if (!p) return std::unexpected(p.error());
  return answerText(status(svc, p->domain));
}

}  // namespace tarv::site
