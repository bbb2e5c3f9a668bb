// site.clone end to end: a source with every feature the plugin has verbs
// for, cloned with copy_root inside the state directory and served by a
// private real nginx (with a real PHP-FPM pool) with the same features.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/process.h"
#include "support/fpm.h"
#include "support/harness.h"

using namespace tarv::e2e;

namespace {

const char* kFront =
    "<?php\n"
    "echo 'front ', $_SERVER['SERVER_NAME'], ' ', $_SERVER['REQUEST_URI'], ' ', array_sum([40, 2]), \"\\n\";\n";

// GET over TLS with curl (certificate not checked: it is self-signed).
std::string httpsGet(int port, const std::string& host, const std::string& path) {
  auto r = tarv::base::runProcess({"curl", "-sk", "--max-time", "3", "--resolve",
                                   host + ":" + std::to_string(port) + ":127.0.0.1",
                                   "https://" + host + ":" + std::to_string(port) + path});
  return r.output;
}

// Polls the HTTPS GET until it answers want: right after a reload a worker of
// the old configuration may still take a connection.
bool waitHttps(int port, const std::string& host, const std::string& path, const std::string& want) {
  for (int i = 0; i < 100; ++i) {
    if (httpsGet(port, host, path) == want) return true;
    ::usleep(100 * 1000);
  }
  return false;
}

}  // namespace

TEST(SiteClone, EveryFeatureServedByRealNginx) {
  if (fpmBinary().empty()) GTEST_SKIP() << "php-fpm8.2 is not installed (scripts/install-deps)";
  PluginSandbox sb("clone");
  PrivateNginx ngx(sb.path("nginx"), sb.confDir());
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  PrivateFpm fpm(sb.path("fpm"), sb.path("run-php/php8.2-fpm.sock"));
  auto up = fpm.start();
  ASSERT_TRUE(up) << up.error().text;
  sb.setEnv(ngx.pluginEnv());
  sb.setEnv("TARV_SITE_PHP_SOCKET_DIRS", sb.path("run-php"));

  // The source root inside the state directory, with what a copy skips.
  const std::string src = sb.stateDir() + "/www/src.test";
  makeDirs(src + "/assets/css");
  writeText(src + "/index.php", kFront);
  writeText(src + "/hello.html", "hello page\n");
  writeText(src + "/assets/css/site.css", "body{}\n");
  ASSERT_EQ(::symlink("/etc/hostname", (src + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(sb.stateDir().c_str(), 0755), 0);
  const std::string cert = sb.path("tls/cert.pem"), key = sb.path("tls/key.pem");
  makeDirs(sb.path("tls"));
  auto gen = tarv::base::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                     "/CN=src.test", "-days", "2", "-keyout", key, "-out", cert});
  ASSERT_EQ(gen.exitCode, 0) << gen.output;

  const int port = freePort(), tls = freePort();
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  auto ok = [&](const std::string& m, const Json& params) {
    Answer a = p.call(m, params);
    EXPECT_TRUE(a.ok) << m << ": " << a.str();
    return a;
  };
  ok("site.create", {{"domain", "src.test"}, {"root", src}, {"port", port}});
  ok("site.setPHP", {{"domain", "src.test"}, {"socket", fpm.socket()}});
  ok("site.setIndex", {{"domain", "src.test"}, {"files", {"hello.html", "index.php"}}});
  ok("site.setRewrite", {{"domain", "src.test"}, {"template", "wordpress"}});
  ok("site.rewrite.set", {{"domain", "src.test"}, {"text", "location = /old {\n    rewrite ^ /hello.html last;\n}"}});
  ok("site.bindSSL",
     {{"domain", "src.test"}, {"cert_path", cert}, {"key_path", key}, {"force_https", false}, {"tls_port", tls}});
  ASSERT_TRUE(waitServed(port, "src.test", "/blog/post", 200, "front src.test /blog/post 42\n")) << ngx.errorLog();

  const std::string root = sb.stateDir() + "/www/copy.test";
  Answer c = p.call("site.clone",
                    {{"source_domain", "src.test"}, {"new_domain", "copy.test"}, {"root", root}, {"copy_root", true}});
  ASSERT_TRUE(c.ok) << c.str();
  EXPECT_EQ(c.result.dump(), Json({{"nginx_mode", "host"},
                                   {"source_domain", "src.test"},
                                   {"domain", "copy.test"},
                                   {"vhost_path", sb.vhostPath("copy.test")},
                                   {"source_vhost_path", sb.vhostPath("src.test")},
                                   {"root", root},
                                   {"root_copied", true},
                                   {"copied_files", 3},
                                   {"copied_bytes", std::string(kFront).size() + 11 + 7},
                                   {"ssl_copied", true},
                                   {"rewrite_copied", true},
                                   {"proxy_copied", false},
                                   {"redirect_count", 0},
                                   {"index_copied", true},
                                   {"test_passed", true},
                                   {"reloaded", true},
                                   {"applied", true},
                                   {"hint", "站点根目录已复制到 " + root + "。"}})
                                 .dump());
  EXPECT_EQ(listDir(root), (std::vector<std::string>{"assets", "hello.html", "index.php"}));

  // The clone's vhost is the source's but for its name and root.
  std::string want = readText(sb.vhostPath("src.test"));
  for (auto [from, to] : {std::pair<std::string, std::string>{"src.test", "copy.test"}, {src, root}}) {
    for (auto at = want.find(from); at != std::string::npos; at = want.find(from, at + to.size()))
      want.replace(at, from.size(), to);
  }
  EXPECT_EQ(readText(sb.vhostPath("copy.test")), want);

  // Served with the same features: index, template to the PHP front
  // controller, the hand-written rule, TLS on the same port.
  EXPECT_TRUE(waitServed(port, "copy.test", "/", 200, "hello page\n")) << ngx.errorLog();
  EXPECT_TRUE(waitServed(port, "copy.test", "/blog/post?x=1", 200, "front copy.test /blog/post?x=1 42\n"))
      << ngx.errorLog() << fpm.log();
  EXPECT_TRUE(waitServed(port, "copy.test", "/old", 200, "hello page\n"));
  EXPECT_TRUE(waitServed(port, "copy.test", "/assets/css/site.css", 200, "body{}\n"));
  EXPECT_TRUE(waitHttps(tls, "copy.test", "/hello.html", "hello page\n"));
  EXPECT_TRUE(waitHttps(tls, "copy.test", "/index.php", "front copy.test /index.php 42\n"))
      << httpsGet(tls, "copy.test", "/index.php");

  Answer g = p.call("site.getPHP", {{"domain", "copy.test"}});
  ASSERT_TRUE(g.ok) << g.str();
  EXPECT_EQ(g.result["php_socket"], fpm.socket());
}

// nginx refuses the clone (here: its TLS key is gone by the time nginx tests
// it): the new site is removed again and the source is still served.
TEST(SiteClone, RefusedByRealNginxIsRemovedAgain) {
  PluginSandbox sb("clone2");
  PrivateNginx ngx(sb.path("nginx"), sb.confDir());
  ASSERT_TRUE(ngx.start()) << ngx.errorLog();
  sb.setEnv(ngx.pluginEnv());
  const std::string cert = sb.path("tls/cert.pem"), key = sb.path("tls/key.pem");
  makeDirs(sb.path("tls"));
  auto gen = tarv::base::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=a.test",
                                     "-days", "2", "-keyout", key, "-out", cert});
  ASSERT_EQ(gen.exitCode, 0) << gen.output;
  const std::string src = sb.makeSiteRoot("a.test", {{"index.html", "A\n"}});
  const int port = freePort(), tls = freePort();
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  ASSERT_TRUE(p.call("site.create", {{"domain", "a.test"}, {"root", src}, {"port", port}}).ok);
  Answer b =
      p.call("site.bindSSL",
             {{"domain", "a.test"}, {"cert_path", cert}, {"key_path", key}, {"force_https", false}, {"tls_port", tls}});
  ASSERT_TRUE(b.ok) << b.str();
  ASSERT_TRUE(waitServed(port, "a.test", "/", 200, "A\n")) << ngx.errorLog();
  writeText(key, "not a key any more\n", 0600);  // the running nginx keeps what it loaded
  auto withoutBackups = [&] {
    Tree t = storeTree(sb);
    for (auto it = t.begin(); it != t.end();)
      it = it->first.find(".bak.") != std::string::npos ? t.erase(it) : std::next(it);
    return t;
  };
  const Tree before = withoutBackups();

  Answer c = p.call("site.clone", {{"source_domain", "a.test"}, {"new_domain", "b.test"}});
  EXPECT_EQ(c.code, "E_INVALID") << c.str();
  EXPECT_TRUE(c.message.starts_with("nginx 配置校验失败，已回滚: ")) << c.message;
  const Tree after = withoutBackups();
  EXPECT_EQ(diffTrees(before, after), "");
  EXPECT_EQ(sb.manifestSites(), (std::map<std::string, std::string>{{"a.test", sb.vhostPath("a.test")}}));
  EXPECT_TRUE(waitServed(port, "a.test", "/", 200, "A\n"));
}

// The two domains are refused before anything is read or locked: a store
// closed by the migration's error still answers the domains' own refusals,
// and no lock file is made.
TEST(SiteClone, DomainsCheckedBeforeTheManifest) {
  PluginSandbox sb("clonedomains");
  struct DomainCase {
    std::string source, target, message;
  };
  const std::vector<DomainCase> cases = {
      {"a.test", " a.test ", "source_domain 与 new_domain 不能相同"},
      {"A.test", "b.test", "source_domain 非法: domain 必须为小写"},
      {"a.test", "b", "domain 非法：仅允许小写字母数字、连字符与点，且至少两个标签"},
  };
  for (const auto& c : cases) {
    Answer a = callOnce(sb, "site.clone", {{"source_domain", c.source}, {"new_domain", c.target}});
    EXPECT_EQ(a.code, "E_INVALID") << a.str();
    EXPECT_EQ(a.message, c.message);
  }
  EXPECT_FALSE(pathExists(sb.stateDir() + "/tarv-site-manifest.json.lock"));

  // A managed file edited by hand closes the store; the domains still come first.
  ASSERT_TRUE(callOnce(sb, "site.create", {{"domain", "a.test"}, {"root", sb.makeSiteRoot("a.test", {})}}).ok);
  writeText(sb.vhostPath("a.test"), "# edited by hand\n" + readText(sb.vhostPath("a.test")), 0600);
  Answer closed = callOnce(sb, "site.clone", {{"source_domain", "a.test"}, {"new_domain", "b.test"}});
  ASSERT_FALSE(closed.ok);
  EXPECT_NE(closed.message, "source_domain 与 new_domain 不能相同");
  for (const auto& c : cases) {
    Answer a = callOnce(sb, "site.clone", {{"source_domain", c.source}, {"new_domain", c.target}});
    EXPECT_EQ(a.message, c.message) << a.str();
  }
}

// copy_root never writes into another managed site: a target that is,
// contains or lies inside its root, or any directory that holds files
// already, is refused before anything is copied, naming the other site.
TEST(SiteClone, CopyNeverOverwritesAnotherSite) {
  PluginSandbox sb("cloneother");
  const std::string state = sb.stateDir();
  const std::string a = state + "/sites/a", b = state + "/other/b";
  makeDirs(a);
  makeDirs(b + "/sub");
  writeText(a + "/index.html", "A\n");
  writeText(b + "/index.html", "B\n");
  writeText(b + "/sub/page.html", "B page\n");
  makeDirs(state + "/full");
  writeText(state + "/full/keep.txt", "keep\n");
  makeDirs(state + "/empty");
  ASSERT_EQ(::symlink(b.c_str(), (state + "/b-link").c_str()), 0);
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  ASSERT_TRUE(p.call("site.create", {{"domain", "a.test"}, {"root", a}}).ok);
  ASSERT_TRUE(p.call("site.create", {{"domain", "b.test"}, {"root", b}}).ok);
  const Tree before = snapshotTree(state);

  const std::string hint = "请为新站点指定一个不属于任何已管理站点的空目录或新目录作为 root。";
  auto overlap = [&](const std::string& target) {
    return "copy_root 的目标目录 " + target + " 与站点 b.test 的根目录 " + b +
           " 重叠，拒绝复制（克隆不覆盖其他站点的文件）";
  };
  struct TargetCase {
    std::string target, message;
  };
  const std::vector<TargetCase> cases = {
      {b, overlap(b)},
      {b + "/sub", overlap(b + "/sub")},
      {b + "/new", overlap(b + "/new")},
      {state + "/other", overlap(state + "/other")},
      {state + "/b-link/x", overlap(state + "/b-link/x")},
      {state + "/full", "copy_root 的目标目录 " + state + "/full 已存在且不为空，拒绝复制"},
  };
  for (const auto& c : cases) {
    Answer r = p.call("site.clone",
                      {{"source_domain", "a.test"}, {"new_domain", "c.test"}, {"root", c.target}, {"copy_root", true}});
    EXPECT_EQ(r.code, "E_CONFLICT") << c.target << ": " << r.str();
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_EQ(diffTrees(before, snapshotTree(state)), "");
  EXPECT_EQ(sb.manifestSites().count("c.test"), 0U);

  // An empty directory of no site's is a fine target.
  Answer ok =
      p.call("site.clone",
             {{"source_domain", "a.test"}, {"new_domain", "c.test"}, {"root", state + "/empty"}, {"copy_root", true}});
  ASSERT_TRUE(ok.ok) << ok.str();
  EXPECT_EQ(readText(state + "/empty/index.html"), "A\n");
  EXPECT_EQ(readText(b + "/index.html"), "B\n");
}

// A file that grows while it is copied (the writer starts once the copy's
// target file exists, and each copy call of the plugin is held back under
// strace so that the writer always gets in) is refused: only what was
// counted was copied, and the clone is not created. A sparse file is copied
// with its holes.
TEST(SiteClone, FileGrowingDuringTheCopyIsRefused) {
  if (!tarv::base::lookPath("strace")) GTEST_SKIP() << "strace is not installed";
  PluginSandbox sb("clonegrow");
  const std::string state = sb.stateDir();
  const std::string src = state + "/sites/src", dst = state + "/sites/dst";
  makeDirs(src);
  const std::string counted(1 << 20, 'c');
  writeText(src + "/grow.bin", counted);
  const std::string wrapper = sb.binDir() + "/slow-copy-plugin";
  writeText(wrapper,
            "#!/bin/sh\nexec strace -f -q -o /dev/null -e trace=copy_file_range,pread64 "
            "-e inject=copy_file_range,pread64:delay_enter=300000 " +
                std::string(TARV_PLUGIN_BIN) + " \"$@\"\n",
            0755);
  auto opts = sb.spawnOptions();
  opts.pluginPath = wrapper;
  auto started = Plugin::start(opts);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  ASSERT_TRUE(p.call("site.create", {{"domain", "src.test"}, {"root", src}}).ok);

  std::thread writer([&] {
    for (int i = 0; i < 3000 && !pathExists(dst + "/grow.bin"); ++i) ::usleep(10 * 1000);
    const int fd = ::open((src + "/grow.bin").c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return;
    const std::string more(1 << 20, 'm');
    (void)!::write(fd, more.data(), more.size());
    ::close(fd);
  });
  Answer c = p.call("site.clone",
                    {{"source_domain", "src.test"}, {"new_domain", "dst.test"}, {"root", dst}, {"copy_root", true}});
  writer.join();
  EXPECT_EQ(c.code, "E_INTERNAL") << c.str();
  EXPECT_EQ(c.message, "复制站点根目录失败: " + src + "/grow.bin → " + dst +
                           "/grow.bin: grow.bin 在复制过程中发生了变化，请在文件不再写入时重试");
  EXPECT_EQ(readFileOpt(dst + "/grow.bin").value_or("").size(), counted.size()) << "no byte past what was counted";
  EXPECT_EQ(sb.manifestSites().count("dst.test"), 0U);
  EXPECT_FALSE(pathExists(sb.vhostPath("dst.test")));

  // Holes stay holes: 1 GiB of which 4 KiB are written.
  const std::string sparseSrc = state + "/sites/sparse";
  makeDirs(sparseSrc);
  {
    const int fd = ::open((sparseSrc + "/disk.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'p');
    ASSERT_EQ(::pwrite(fd, page.data(), page.size(), off_t{512} << 20), 4096);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  ASSERT_TRUE(p.call("site.create", {{"domain", "sparse.test"}, {"root", sparseSrc}}).ok);
  Answer s = p.call("site.clone", {{"source_domain", "sparse.test"},
                                   {"new_domain", "copy.test"},
                                   {"root", state + "/sites/sparse-copy"},
                                   {"copy_root", true}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.result["copied_bytes"], std::int64_t{1} << 30);
  struct stat st {};
  ASSERT_EQ(::stat((state + "/sites/sparse-copy/disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{1} << 30);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written out";
  const int fd = ::open((state + "/sites/sparse-copy/disk.img").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string page(4096, '\0');
  EXPECT_EQ(::pread(fd, page.data(), page.size(), off_t{512} << 20), 4096);
  ::close(fd);
  EXPECT_EQ(page, std::string(4096, 'p'));
}
