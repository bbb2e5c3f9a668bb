// site.setProxy and site.unsetProxy against a private real nginx and real
// upstreams (`tarv-site upstream`, which records every request head it gets
// and accepts WebSocket handshakes), by HTTP requests over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/served_site.h"
#include "support/texts.h"

using namespace tarv::e2e;

namespace {

using Keys = std::vector<std::string>;

const Keys kSetKeys{"nginx_mode", "domain",      "vhost_path", "changed",  "applied", "test_passed",
                    "reloaded",   "backup_path", "proxy",      "upstream", "ws",      "rewrite_cleared"};

// One `tarv-site upstream` on a free loopback port.
struct Upstream {
  int port = 0;
  std::string recordPath;
  Child child;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string recorded() const { return readFileOpt(recordPath).value_or(""); }
};

Result<std::unique_ptr<Upstream>> startUpstream(const PluginSandbox& sb, const std::string& name,
                                                const std::string& body) {
  auto u = std::make_unique<Upstream>();
  u->port = freePort();
  u->recordPath = sb.path(name + ".requests");
  auto c = Child::spawn(
      {TARV_SITE_BIN, "upstream", "--port", std::to_string(u->port), "--body", body, "--record", u->recordPath}, {},
      sb.path(name + ".log"));
  if (!c) return std::unexpected(c.error());
  u->child = std::move(*c);
  if (!waitServed(u->port, "up", "/", 200, body)) return tarv::pluginapi::fail("upstream " + name + " did not start");
  std::remove(u->recordPath.c_str());
  return u;
}

// A WebSocket handshake to 127.0.0.1:port, then one message through the
// tunnel: the answer's head and what came back after it.
struct WsReply {
  std::string head;
  std::string echoed;
};
Result<WsReply> webSocketExchange(int port, const std::string& host, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tarv::pluginapi::fail("socket");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } cl{fd};
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return tarv::pluginapi::fail("connect");
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return tarv::pluginapi::fail("send");
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return tarv::pluginapi::fail("no complete answer: " + got);
    got.append(buf, static_cast<std::size_t>(n));
  }
  WsReply r;
  const auto end = got.find("\r\n\r\n");
  r.head = got.substr(0, end);
  r.echoed = got.substr(end + 4);
  if (!r.head.starts_with("HTTP/1.1 101")) return r;
  const std::string msg = "tunnel-bytes";
  ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  while (r.echoed.size() < msg.size()) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.echoed.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

// Repeats the exchange until the answer's head starts as given (after a
// reload the old worker may still answer for a moment).
Result<WsReply> webSocketUntil(int port, const std::string& host, const std::string& path, const std::string& start) {
  Result<WsReply> last = tarv::pluginapi::fail("no exchange");
  waitFor(
      [&] {
        last = webSocketExchange(port, host, path);
        return last && last->head.starts_with(start);
      },
      Millis(10000), Millis(25));
  if (last && !last->head.starts_with(start)) return tarv::pluginapi::fail("the last answer was " + last->head);
  return last;
}

class SiteProxy : public ServedSite {
 protected:
  SiteProxy() : ServedSite("proxy", "p.test", "static\n") {}
};

}  // namespace

TEST_F(SiteProxy, ServesReplacesWebSocketAndUnsets) {
  auto a = startUpstream(sb, "a", "from upstream a\n");
  ASSERT_TRUE(a) << a.error().text;
  auto b = startUpstream(sb, "b", "from upstream b\n");
  ASSERT_TRUE(b) << b.error().text;

  Answer s = call("site.setProxy", {{"domain", d}, {"upstream", "  " + (*a)->url() + " "}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.keys(), kSetKeys) << s.raw;
  EXPECT_EQ(s.result["upstream"], (*a)->url());
  EXPECT_EQ(s.result["ws"], false);
  EXPECT_EQ(s.result["rewrite_cleared"], false);
  EXPECT_EQ(s.result["test_passed"], true);
  EXPECT_EQ(s.result["reloaded"], true);
  ASSERT_TRUE(waitServed(port, d, "/some/page?q=1", 200, "from upstream a\n")) << ngx->errorLog();
  const std::string head = (*a)->recorded();
  EXPECT_NE(head.find("GET /some/page?q=1 HTTP/1.0\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nHost: p.test\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Real-IP: 127.0.0.1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Forwarded-Proto: http\r\n"), std::string::npos) << head;
  // Without ws the upgrade headers do not pass: no handshake.
  auto plain = webSocketUntil(port, d, "/chat", "HTTP/1.1 200");
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ((*a)->recorded().find("Upgrade"), std::string::npos) << (*a)->recorded();

  // Replaced by b with ws: b answers, and the handshake reaches it.
  s = call("site.setProxy", {{"domain", d}, {"upstream", (*b)->url()}, {"ws", true}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.result["ws"], true);
  ASSERT_TRUE(waitServed(port, d, "/", 200, "from upstream b\n")) << ngx->errorLog();
  auto ws = webSocketUntil(port, d, "/chat", "HTTP/1.1 101 Switching Protocols\r\n");
  ASSERT_TRUE(ws) << ws.error().text;
  EXPECT_NE(ws->head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << ws->head;
  EXPECT_EQ(ws->echoed, "tunnel-bytes");
  const std::string wsHead = (*b)->recorded();
  EXPECT_NE(wsHead.find("GET /chat HTTP/1.1\r\n"), std::string::npos) << wsHead;
  EXPECT_NE(wsHead.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << wsHead;
  EXPECT_NE(wsHead.find("\r\nConnection: upgrade\r\n"), std::string::npos) << wsHead;

  // Unset: the static site again, the upstreams no longer asked.
  Answer u = call("site.unsetProxy", {{"domain", d}});
  ASSERT_TRUE(u.ok) << u.str();
  EXPECT_EQ(u.keys(), (Keys{"nginx_mode", "domain", "vhost_path", "changed", "applied", "test_passed", "reloaded",
                            "backup_path", "proxy"}));
  EXPECT_EQ(u.result["proxy"], false);
  // Once only the new worker answers, the upstream is asked no more.
  ASSERT_TRUE(waitFor(
      [&] {
        std::remove((*b)->recordPath.c_str());
        for (int i = 0; i < 5; ++i) {
          auto r = httpGet(port, d, "/");
          if (!r || r->body != "static\n") return false;
        }
        return (*b)->recorded().empty();
      },
      Millis(10000)));

  // Unset again: a success that runs nothing.
  u = call("site.unsetProxy", {{"domain", d}});
  ASSERT_TRUE(u.ok) << u.str();
  EXPECT_EQ(u.result["changed"], false);
  EXPECT_EQ(u.result["test_skipped"], true);
}

// A proxy next to a template clears the template but keeps the PHP hookup.
TEST_F(SiteProxy, ClearsTheTemplateKeepsPHP) {
  auto a = startUpstream(sb, "a", "app\n");
  ASSERT_TRUE(a) << a.error().text;
  // The site as the template verb leaves it: laravel and PHP-FPM.
  std::string v = readText(sb.vhostPath(d));
  const std::string loc = "    location / {\n        try_files $uri $uri/ =404;\n    }\n";
  const auto at = v.find(loc);
  ASSERT_NE(at, std::string::npos) << v;
  std::string php =
      "    # >>> tarv-site:php >>>\n    # version: 8.2\n    location ~ \\.php$ {\n"
      "        try_files $uri =404;\n        fastcgi_pass unix:" +
      sb.path("php-fpm.sock") + ";\n        fastcgi_index index.php;\n    }\n    # <<< tarv-site:php <<<\n";
  v.replace(at, loc.size(),
            "    # >>> tarv-site:rewrite >>>\n    # template: laravel\n    location / {\n"
            "        try_files $uri $uri/ /index.php?$query_string;\n    }\n    # <<< tarv-site:rewrite <<<\n" +
                php);
  writeText(sb.vhostPath(d), v, 0600);

  Answer s = call("site.setProxy", {{"domain", d}, {"upstream", (*a)->url()}});
  ASSERT_TRUE(s.ok) << s.str();
  EXPECT_EQ(s.result["rewrite_cleared"], true);
  const std::string after = readText(sb.vhostPath(d));
  EXPECT_EQ(after.find("tarv-site:rewrite"), std::string::npos) << after;
  EXPECT_NE(after.find("    # >>> tarv-site:php >>>\n    # version: 8.2\n"), std::string::npos) << after;
  EXPECT_NE(after.find("fastcgi_pass unix:" + sb.path("php-fpm.sock") + ";"), std::string::npos) << after;
  EXPECT_TRUE(waitServed(port, d, "/", 200, "app\n")) << ngx->errorLog();

  Answer again = call("site.setProxy", {{"domain", d}, {"upstream", (*a)->url()}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.result["rewrite_cleared"], false);
  EXPECT_EQ(again.result["changed"], false);
}

// Bad upstreams are refused before anything is written or run.
TEST_F(SiteProxy, BadUpstreamsChangeNothing) {
  const Tree before = storeTree(sb);
  const std::string shape = "upstream 必须是 http://host:port（host 只允许域名或 IP，禁止路径与凭据）";
  const std::string portMsg = "upstream 端口必须在 1..65535";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080/app", shape},
      {"http://u:p@127.0.0.1:8080", shape},
      {"https://127.0.0.1:8443", "upstream 只支持 http://，TLS 终止由站点 SSL 承担"},
      {"http://[::1]:8080", shape},
      {"http://127.0.0.1:0", portMsg},
      {"http://127.0.0.1:65536", portMsg},
      {"http://127.0.0.1:123456", shape},
      {"http://127.0.0.1:80\nreturn 200", shape},
      {"http://127.0.0.1:80;return 200", shape},
      {"http://127.0.0.1:80{", shape},
      {"http://127.0.0 .1:80", shape},
      {"", "缺少必填字段 upstream"},
  };
  for (const auto& [up, msg] : cases) {
    Answer a = call("site.setProxy", {{"domain", d}, {"upstream", up}});
    ASSERT_FALSE(a.ok) << up;
    EXPECT_EQ(a.code, "E_INVALID") << up;
    EXPECT_EQ(a.message, msg) << up;
  }
  EXPECT_EQ(diffTrees(before, storeTree(sb)), "");
}

// A vhost written by hand with both a template and a proxy is read as it
// stands: site.get shows both. (A managed one is brought back to its
// rendering by the next request, which writes the proxy alone; so the file
// here is one the plugin does not manage.)
TEST_F(SiteProxy, HandWrittenTemplateBesideProxyIsKept) {
  ASSERT_TRUE(call("site.setProxy", {{"domain", d}, {"upstream", "http://127.0.0.1:3000"}}).ok);
  std::string text = readText(sb.vhostPath(d));
  for (auto at = text.find(d); at != std::string::npos; at = text.find(d, at + 1))
    text.replace(at, d.size(), "hand.test");
  const auto at = text.find("    # >>> tarv-site:proxy >>>\n");
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at, "    # >>> tarv-site:rewrite >>>\n    # template: wordpress\n    # <<< tarv-site:rewrite <<<\n");
  writeText(sb.vhostPath("hand.test"), text, 0600);

  Answer g = call("site.get", {{"domain", "hand.test"}});
  ASSERT_TRUE(g.ok) << g.str();
  EXPECT_EQ(g.result["managed"], false);
  EXPECT_EQ(g.result["rewrite"], Json({{"template", "wordpress"}}));
  EXPECT_EQ(g.result["proxy"]["enabled"], true);
}
