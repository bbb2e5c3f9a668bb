// Container mode against a real container engine: nginx runs in a container
// of the Debian image scripts/nginx-image builds, the plugin drives it with
// `docker exec`, reads its mounts with `docker inspect` and writes the vhosts
// into the host directory bind-mounted at /etc/nginx/conf.d. Sites are
// fetched over loopback from the container's nginx (host network).
//
// The tests of ContainerMode share one container (its conf.d emptied before
// each test); those that need other mounts or stop the container start
// their own.
#include <gtest/gtest.h>

#include "../support/harness.h"
#include "../support/texts.h"
#include "../support/tls.h"
#include "engine.h"

using namespace tarv::e2e;

namespace {

constexpr const char* kConfInContainer = "/etc/nginx/conf.d";

// The host side of a container: conf.d (mounted at /etc/nginx/conf.d), the
// site roots and certificates (mounted at their own paths, so that a path
// means the same inside and out).
struct ContainerHost {
  PluginSandbox dirs{"ctrhost"};
  std::string tlsDir() const { return dirs.path("tls"); }
  std::vector<BindMount> mounts(bool confReadOnly = false) const {
    return {{dirs.confDir(), kConfInContainer, confReadOnly},
            {dirs.wwwDir(), dirs.wwwDir(), true},
            {tlsDir(), tlsDir(), true}};
  }
  ContainerHost() { makeDirs(tlsDir()); }
};

// Environment of a plugin in docker mode with the `docker` front on its PATH.
void useContainer(PluginSandbox& sb, const std::string& container, const std::string& hostConfDir) {
  sb.prependPath(dockerFrontDir());
  sb.setEnv("TARV_NGINX_MODE", "docker");
  sb.setEnv("TARV_DOCKER_CONTAINER", container);
  sb.setEnv("TARV_HOST_CONF_DIR", hostConfDir);
}

std::string withName(std::string text, const std::string& name) {
  for (auto at = text.find("NAME"); at != std::string::npos; at = text.find("NAME", at + name.size()))
    text.replace(at, 4, name);
  return text;
}

Json createParams(const std::string& domain, const std::string& root, int port) {
  return {{"domain", domain}, {"root", root}, {"port", port}};
}

class ContainerMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!engineUnavailableReason().empty()) return;
    removeLeftoverContainers();
    sharedHost = std::make_unique<ContainerHost>();
    auto c = NginxContainer::start(sharedHost->dirs.dir(), "shared", sharedHost->mounts());
    if (c)
      sharedContainer = std::move(*c);
    else
      startError = c.error().text;
  }
  static void TearDownTestSuite() {
    sharedContainer.reset();
    sharedHost.reset();
  }

  void SetUp() override {
    if (auto why = engineUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(sharedContainer) << startError;
    // What an earlier test left in conf.d goes, and nginx forgets it.
    for (const auto& name : listDir(sharedHost->dirs.confDir()))
      std::remove((sharedHost->dirs.confDir() + "/" + name).c_str());
    ASSERT_TRUE(sharedContainer->reload()) << sharedContainer->logs();
    useContainer(sb, sharedContainer->name(), sharedHost->dirs.confDir());
    auto p = startPlugin(sb);
    ASSERT_TRUE(p) << p.error().text;
    plugin = std::move(*p);
  }

  Answer call(const std::string& method, const Json& params) { return plugin->call(method, params); }
  // A site with index.html = body on a free port, served before it returns.
  int createServed(const std::string& domain, const std::string& body) {
    const int port = freePort();
    Answer c = call("site.create", createParams(domain, root(domain, body), port));
    EXPECT_TRUE(c.ok) << c.str();
    EXPECT_TRUE(waitServed(port, domain, "/", 200, body)) << sharedContainer->logs();
    return port;
  }
  std::string root(const std::string& domain, const std::string& body) {
    return sharedHost->dirs.makeSiteRoot(domain, {{"index.html", body}});
  }
  std::string vhost(const std::string& domain) const { return sharedHost->dirs.vhostPath(domain); }

  static inline std::unique_ptr<ContainerHost> sharedHost;
  static inline std::unique_ptr<NginxContainer> sharedContainer;
  static inline std::string startError;
  PluginSandbox sb{"ctrplugin"};
  std::unique_ptr<Plugin> plugin;
};

TEST_F(ContainerMode, CreateIsServedAndReportedFromTheContainer) {
  const std::string d = "made.test";
  const int port = freePort();
  Answer c = call("site.create", createParams(d, root(d, "made in a container\n"), port));
  ASSERT_TRUE(c.ok) << c.str();
  EXPECT_EQ(c.result["nginx_mode"], "docker");
  EXPECT_EQ(c.result["vhost_path"], vhost(d));
  EXPECT_EQ(c.result["test_passed"], true);
  EXPECT_EQ(c.result["reloaded"], true);
  EXPECT_EQ(c.result["applied"], true);
  EXPECT_TRUE(waitServed(port, d, "/", 200, "made in a container\n")) << sharedContainer->logs();

  Answer st = call("site.status", {{"domain", d}});
  ASSERT_TRUE(st.ok) << st.str();
  EXPECT_EQ(st.result["test_passed"], true);
  EXPECT_EQ(st.result["loaded"], true) << "nginx -T inside the container lists the site";
  EXPECT_EQ(st.result["site_dir_state"], "present");

  // The document root is looked for inside the container: a directory that
  // exists on the host only is absent there.
  const std::string hostOnly = sb.path("host-only");
  makeDirs(hostOnly);
  Answer h = call("site.create", createParams("hostonly.test", hostOnly, freePort()));
  ASSERT_TRUE(h.ok) << h.str();
  Answer g = call("site.get", {{"domain", "hostonly.test"}});
  ASSERT_TRUE(g.ok) << g.str();
  EXPECT_EQ(g.result["site_dir_state"], "absent");

  Answer l = call("site.list", Json::object());
  ASSERT_TRUE(l.ok) << l.str();
  EXPECT_EQ(l.result["count"], 2);
  EXPECT_EQ(l.result["applied"], true);
  for (const auto& s : l.result["sites"]) EXPECT_EQ(s["reloaded"], true) << s.dump();
}

TEST_F(ContainerMode, TlsWithAMountedCertificate) {
  const std::string d = "tls.test";
  const int port = createServed(d, "tls body\n");
  auto cert = makeSelfSigned(sharedHost->tlsDir(), "tls", d);
  ASSERT_TRUE(cert) << cert.error().text;
  const int tls = freePort();
  Answer b = call("site.bindSSL", {{"domain", d},
                                   {"cert_path", cert->certPath},
                                   {"key_path", cert->keyPath},
                                   {"force_https", true},
                                   {"tls_port", tls}});
  ASSERT_TRUE(b.ok) << b.str();
  EXPECT_EQ(b.result["applied"], true);
  EXPECT_TRUE(waitServedTLS(tls, d, "/", cert->certPath, 200, "tls body\n")) << sharedContainer->logs();
  auto fp = certFingerprint(cert->certPath);
  ASSERT_TRUE(fp);
  auto r = httpsGet(tls, d, "/", cert->certPath);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->peerFingerprint, *fp);
  HttpReply plain = pollGet(port, d, "/", [](const HttpReply& x) { return x.status == 301; });
  EXPECT_EQ(plain.status, 301) << "force_https redirects plain HTTP";
}

TEST_F(ContainerMode, ProxyToAnUpstreamOnTheHost) {
  const std::string d = "proxy.test";
  const int port = createServed(d, "own body\n");
  const int upPort = freePort();
  auto up = Child::spawn({TARV_SITE_BIN, "upstream", "--port", std::to_string(upPort), "--body", "from upstream\n"}, {},
                         sb.path("upstream.log"));
  ASSERT_TRUE(up) << up.error().text;
  ASSERT_TRUE(waitServed(upPort, "up", "/", 200, "from upstream\n"));
  Answer s = call("site.setProxy", {{"domain", d}, {"upstream", "http://127.0.0.1:" + std::to_string(upPort)}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_TRUE(waitServed(port, d, "/", 200, "from upstream\n")) << sharedContainer->logs();
  Answer u = call("site.unsetProxy", {{"domain", d}});
  ASSERT_TRUE(u.ok) << u.str();
  EXPECT_TRUE(waitServed(port, d, "/", 200, "own body\n"));
}

TEST_F(ContainerMode, PasswordProtectsTheSite) {
  const std::string d = "pw.test";
  const int port = createServed(d, "secret body\n");
  Answer s = call("site.setPassword", {{"domain", d}, {"username", "alice"}, {"password", "s3cret-pass"}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.result["applied"], true);
  EXPECT_EQ(s.result["auth_file"], sharedHost->dirs.confDir() + "/tarv-site-pw.test.htpasswd");
  EXPECT_TRUE(waitServed(port, d, "/", 401)) << sharedContainer->logs();
  auto ok = httpGet(port, d, "/", {"Authorization: Basic YWxpY2U6czNjcmV0LXBhc3M="});  // alice:s3cret-pass
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200) << ok->body << "\n" << sharedContainer->logs();
  EXPECT_EQ(ok->body, "secret body\n");

  // nginx opens the file where the container has it, not where the host does.
  EXPECT_NE(readText(vhost(d)).find("auth_basic_user_file /etc/nginx/conf.d/tarv-site-pw.test.htpasswd;"),
            std::string::npos);

  // A clone gets a password file of its own, copied from the one the
  // source's vhost names.
  Answer cl = call("site.clone", {{"source_domain", d}, {"new_domain", "pwcopy.test"}});
  ASSERT_TRUE(cl.ok) << cl.str();
  EXPECT_TRUE(pathExists(sharedHost->dirs.confDir() + "/tarv-site-pwcopy.test.htpasswd"));

  Answer c = call("site.clearPassword", {{"domain", d}});
  ASSERT_TRUE(c.ok) << c.str();
  EXPECT_EQ(c.result["auth_file"], sharedHost->dirs.confDir() + "/tarv-site-pw.test.htpasswd");
  EXPECT_TRUE(waitServed(port, d, "/", 200, "secret body\n"));
  EXPECT_FALSE(pathExists(sharedHost->dirs.confDir() + "/tarv-site-pw.test.htpasswd"));

  EXPECT_TRUE(waitServed(port, "pwcopy.test", "/", 401)) << "the clone stays protected";
  auto copy = httpGet(port, "pwcopy.test", "/", {"Authorization: Basic YWxpY2U6czNjcmV0LXBhc3M="});
  ASSERT_TRUE(copy) << copy.error().text;
  EXPECT_EQ(copy->status, 200) << sharedContainer->logs();
}

TEST_F(ContainerMode, Redirects) {
  const std::string d = "redir.test";
  const int port = createServed(d, "page\n");
  Answer r = call("site.setRedirect", {{"domain", d}, {"from_path", "/old"}, {"to_url", "https://example.com/new"}});
  ASSERT_TRUE(r.ok) << r.str();
  HttpReply got = pollGet(port, d, "/old", [](const HttpReply& x) { return x.status == 301; });
  EXPECT_EQ(got.status, 301) << sharedContainer->logs();
  EXPECT_EQ(location(got), "https://example.com/new");
  Answer u = call("site.unsetRedirect", {{"domain", d}, {"from_path", "/old"}});
  ASSERT_TRUE(u.ok) << u.str();
  EXPECT_TRUE(waitServed(port, d, "/old", 404));
}

// A certificate the host has but the container does not: the plugin's own
// checks pass, nginx inside the container refuses the configuration, and
// the change is undone.
TEST_F(ContainerMode, ChangeTheContainerRefusesIsUndone) {
  const std::string d = "refused.test";
  const int port = createServed(d, "still plain\n");
  const std::string before = readText(vhost(d));
  makeDirs(sb.path("tls"));
  auto cert = makeSelfSigned(sb.path("tls"), "host-only", d);
  ASSERT_TRUE(cert) << cert.error().text;
  const int tls = freePort();
  Answer b = call("site.bindSSL", {{"domain", d},
                                   {"cert_path", cert->certPath},
                                   {"key_path", cert->keyPath},
                                   {"force_https", false},
                                   {"tls_port", tls}});
  ASSERT_FALSE(b.ok) << b.str();
  EXPECT_EQ(b.code, "E_INVALID");
  EXPECT_TRUE(b.message.starts_with(text::kTestFailedEdit)) << b.message;
  EXPECT_NE(b.message.find(cert->certPath), std::string::npos) << "nginx names the file it could not load";
  EXPECT_EQ(readText(vhost(d)), before);
  EXPECT_TRUE(waitServed(port, d, "/", 200, "still plain\n"));
  EXPECT_TRUE(waitNotListening(tls, Millis(500)));
}

// A change is answered only once the container's nginx serves it: the very
// next request after each create meets the new site. A reload that nginx in
// the container cannot carry out (the new port is another program's; its
// test passes, its bind fails) starts no new workers: the change is undone
// and said so, and the next change is served at once again.
TEST_F(ContainerMode, AChangeIsAppliedOnlyWhenTheContainersNginxServesIt) {
  const int port = freePort();
  const auto servedAtOnce = [&](const std::string& d) {
    const std::string body = d + "\n";
    Answer c = call("site.create", createParams(d, root(d, body), port));
    ASSERT_TRUE(c.ok) << c.str();
    EXPECT_EQ(c.result["applied"], true);
    EXPECT_FALSE(c.result.contains("reload_hint")) << "the reload was seen to take: " << c.str();
    auto r = httpGet(port, d, "/");
    ASSERT_TRUE(r) << d << ": " << r.error().text;
    EXPECT_EQ(std::to_string(r->status) + " " + r->body, "200 " + body) << d;
  };
  for (const char* d : {"now0.test", "now1.test", "now2.test"}) servedAtOnce(d);

  const int busy = freePort();
  HeldPort held(busy);
  ASSERT_TRUE(held.ok());
  const std::vector<std::string> files = listDir(sharedHost->dirs.confDir());
  const std::string vhostBefore = readText(vhost("now0.test"));
  Answer b = call("site.create", createParams("busy.test", root("busy.test", "never\n"), busy));
  ASSERT_FALSE(b.ok) << b.str();
  EXPECT_EQ(b.code, "E_UPSTREAM");
  EXPECT_TRUE(b.message.starts_with(text::kNoNewConfig)) << b.message;
  EXPECT_NE(b.message.find("docker logs " + sharedContainer->name()), std::string::npos)
      << "where to look: " << b.message;
  EXPECT_FALSE(pathExists(vhost("busy.test")));
  EXPECT_EQ(listDir(sharedHost->dirs.confDir()), files);
  EXPECT_EQ(readText(vhost("now0.test")), vhostBefore);
  EXPECT_EQ(call("site.get", {{"domain", "busy.test"}}).code, "E_NOTFOUND");

  // The master took no harm: the next change is confirmed and served.
  servedAtOnce("after.test");
  Answer st = call("site.status", {{"domain", "after.test"}});
  ASSERT_TRUE(st.ok) << st.str();
  EXPECT_EQ(st.result["loaded"], true) << st.str();
}

TEST_F(ContainerMode, DisableEnableDelete) {
  const std::string d = "toggle.test";
  const int port = createServed(d, "toggled\n");
  Answer off = call("site.disable", {{"domain", d}});
  ASSERT_TRUE(off.ok) << off.str();
  EXPECT_EQ(off.result["applied"], true);
  EXPECT_TRUE(waitNotListening(port)) << "the container's nginx no longer serves it";
  EXPECT_FALSE(pathExists(vhost(d)));

  Answer on = call("site.enable", {{"domain", d}});
  ASSERT_TRUE(on.ok) << on.str();
  EXPECT_EQ(on.result["applied"], true);
  EXPECT_TRUE(waitServed(port, d, "/", 200, "toggled\n")) << sharedContainer->logs();

  Answer del = call("site.delete", {{"domain", d}});
  ASSERT_TRUE(del.ok) << del.str();
  EXPECT_EQ(del.result["applied"], true);
  EXPECT_TRUE(waitNotListening(port));
  EXPECT_FALSE(pathExists(vhost(d)));
  Answer l = call("site.list", Json::object());
  ASSERT_TRUE(l.ok) << l.str();
  EXPECT_EQ(l.result["count"], 0);
}

// ---------------------------------------------------------------------------
// Containers of their own.

class OwnContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = engineUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }
  Answer callOnceIn(PluginSandbox& sb, const std::string& container, const std::string& hostConfDir,
                    const std::string& method, const Json& params) {
    useContainer(sb, container, hostConfDir);
    return callOnce(sb, method, params);
  }
  ContainerHost host;
};

// What the preflight makes of the mounts the engine reports.
TEST_F(OwnContainer, PreflightReadsTheEnginesMounts) {
  const std::string confd = host.dirs.confDir();
  const std::string other = host.dirs.path("other-conf.d");
  makeDirs(other);
  const std::string link = host.dirs.path("conf.d-link");
  ASSERT_EQ(::symlink(confd.c_str(), link.c_str()), 0);

  struct Case {
    std::string tag;
    std::vector<BindMount> mounts;
    std::string hostConfDir;
    std::string code;     // "" when the create succeeds and is served
    std::string message;  // with NAME for the container's name
  };
  const std::vector<BindMount> www{{host.dirs.wwwDir(), host.dirs.wwwDir(), true}};
  auto with = [&](std::vector<BindMount> m) {
    m.insert(m.end(), www.begin(), www.end());
    return m;
  };
  const std::vector<Case> cases = {
      {"nomount", with({}), confd, "E_INVALID",
       "容器 NAME 没有把 /etc/nginx/conf.d 挂载到宿主目录；请用 -v <宿主目录>:/etc/nginx/conf.d 启动容器（当前 "
       "host_conf_dir=" +
           confd + "）"},
      {"elsewhere", with({{other, kConfInContainer}}), confd, "E_INVALID",
       "容器 NAME 的 /etc/nginx/conf.d 实际来自宿主 " + other + "，与 host_conf_dir=" + confd +
           " 不一致；请把 host_conf_dir 改为 " + other},
      {"readonly", with({{confd, kConfInContainer, true}}), confd, "", ""},
      {"vialink", with({{link, kConfInContainer}}), link, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    for (const auto& name : listDir(confd)) std::remove((confd + "/" + name).c_str());
    auto ctr = NginxContainer::start(host.dirs.dir(), c.tag, c.mounts);
    ASSERT_TRUE(ctr) << ctr.error().text;
    PluginSandbox sb("ctrpre");
    const int port = freePort();
    const std::string d = c.tag + ".test";
    Answer a = callOnceIn(sb, (*ctr)->name(), c.hostConfDir, "site.create",
                          createParams(d, host.dirs.makeSiteRoot(d, {{"index.html", c.tag}}), port));
    if (c.code.empty()) {
      ASSERT_TRUE(a.ok) << a.str();
      EXPECT_EQ(a.result["applied"], true);
      EXPECT_TRUE(waitServed(port, d, "/", 200, c.tag)) << (*ctr)->logs();
      continue;
    }
    ASSERT_FALSE(a.ok) << a.str();
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, withName(c.message, (*ctr)->name()));
    EXPECT_EQ(listDir(confd), std::vector<std::string>{}) << "nothing written";
  }
}

TEST_F(OwnContainer, MissingContainerIsTheEnginesAnswer) {
  PluginSandbox sb("ctrmissing");
  const std::string name = std::string(kContainerPrefix) + std::to_string(::getpid()) + "-never-started";
  Answer a = callOnceIn(sb, name, host.dirs.confDir(), "site.create",
                        createParams("missing.test", host.dirs.makeSiteRoot("missing.test", {}), freePort()));
  ASSERT_FALSE(a.ok) << a.str();
  EXPECT_EQ(a.code, "E_UPSTREAM");
  const std::string lead = "容器 " + name + " 不存在或 docker 不可用（docker inspect 失败）：";
  EXPECT_TRUE(a.message.starts_with(lead)) << a.message;
  EXPECT_NE(a.message.find("no such container " + name), std::string::npos) << a.message;
}

// The container stops between two requests: the next change is refused and
// undone, the status cannot see the site's directory, and once the
// container runs again it serves the site and takes changes.
TEST_F(OwnContainer, ContainerStoppedBetweenTwoRequests) {
  auto ctr = NginxContainer::start(host.dirs.dir(), "stopped", host.mounts());
  ASSERT_TRUE(ctr) << ctr.error().text;
  PluginSandbox sb("ctrstop");
  useContainer(sb, (*ctr)->name(), host.dirs.confDir());
  auto p = startPlugin(sb);
  ASSERT_TRUE(p) << p.error().text;
  const std::string d = "stop.test";
  const int port = freePort();
  const std::string root = host.dirs.makeSiteRoot(d, {{"index.html", "up\n"}, {"other.html", "other\n"}});
  Answer c = (*p)->call("site.create", createParams(d, root, port));
  ASSERT_TRUE(c.ok) << c.str();
  ASSERT_TRUE(waitServed(port, d, "/", 200, "up\n"));
  const std::string before = readText(host.dirs.vhostPath(d));

  ASSERT_TRUE((*ctr)->stop());
  Answer i = (*p)->call("site.setIndex", {{"domain", d}, {"files", {"other.html"}}});
  ASSERT_FALSE(i.ok) << i.str();
  EXPECT_EQ(i.code, "E_INVALID");
  EXPECT_TRUE(i.message.starts_with(text::kTestFailedEdit)) << i.message;
  EXPECT_NE(i.message.find("container state improper"), std::string::npos) << "the engine's own words: " << i.message;
  EXPECT_EQ(readText(host.dirs.vhostPath(d)), before);

  Answer st = (*p)->call("site.status", {{"domain", d}});
  ASSERT_TRUE(st.ok) << st.str();
  EXPECT_EQ(st.result["test_passed"], false);
  EXPECT_EQ(st.result["site_dir_state"], "unknown");
  EXPECT_TRUE(st.result["site_dir_reason"].get<std::string>().starts_with(
      "容器 " + (*ctr)->name() + " 内无法判断站点目录 " + root + "（docker exec test -d 退出码 "))
      << st.result.dump();

  ASSERT_TRUE((*ctr)->restart());
  EXPECT_TRUE(waitServed(port, d, "/", 200, "up\n"));
  Answer again = (*p)->call("site.setIndex", {{"domain", d}, {"files", {"other.html"}}});
  ASSERT_TRUE(again.ok) << again.str();
  EXPECT_TRUE(waitServed(port, d, "/", 200, "other\n"));
}

}  // namespace
