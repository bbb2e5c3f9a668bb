/*
 * Binds a certificate and key to a site, or removes the binding, by editing the site's model.
 * Binding checks both file paths before the edit starts and settles the port inside it, where the
 * current binding and the HTTP port are known. The chosen port goes into the model and into a
 * local that the answer reads. A hint function handed over with the edit turns a privilege failure
 * on a low port into a specific error.
 */
#include "features/ssl.h"

#include <re2/re2.h>

#include "base/files.h"
#include "base/params.h"
#include "base/strings.h"
#include "features/verb.h"
#include "nginx/ports.h"
#include "pluginapi/frame.h"

namespace tarv::features {

namespace {

// Used with FullMatch, so one character outside the class refuses the path. A space, semicolon or
// brace has a meaning of its own in nginx configuration syntax. The static is compiled once, on
// first use.
const RE2& certPathRE() {
  static const RE2 kRe(R"(/[A-Za-z0-9._/@+-]*)");
  return kRe;
}

Error invalid(std::string message) { return Error::make("E_INVALID", std::move(message)); }

}  // namespace

std::optional<Error> checkCertFile(std::string_view field, std::string_view path) {
  const std::string n(field);
  const std::string p(path);
  if (p.empty()) return invalid("缺少必填字段 " + n);
  // The path has to be clean already: /etc//ssl/a.pem is refused, not rewritten, so the stored
  // text is what the caller sent.
  if (!p.starts_with('/') || base::cleanPath(p) != p) return invalid(n + " 必须是规范化的绝对路径");
  if (!RE2::FullMatch(p, certPathRE())) return invalid(n + " 仅允许字母数字与 ._/@+-，禁止空白、分号、花括号与换行");
  auto st = base::statPath(p);
  if (!st) return invalid(n + " 不可读: " + st.error().text);
  if (!st->isRegular()) return invalid(n + " 不是普通文件: " + p);
  return std::nullopt;
}

std::expected<int, Error> resolveTlsPort(const std::optional<vhost::SslState>& current,
                                         std::optional<std::int64_t> requested, int httpPort) {
  // Without a request, a rebinding keeps its port: a current 8443 stays 8443, while a first
  // binding gets 443.
  int port = current ? current->effectiveTlsPort() : kDefaultTlsPort;
  if (requested) {
    // The range is checked on the 64-bit value, before the narrowing cast; 4294967739 could
    // otherwise turn into 443.
    if (*requested < 1 || *requested > 65535) {
      return std::unexpected(invalid("tls_port 必须在 1..65535（当前 " + std::to_string(*requested) +
                                     "）：443 是默认 HTTPS 端口，自定义 HTTPS 常用 8443"));
    }
    port = static_cast<int>(*requested);
  }
  // Compared after the choice, so a kept or default port is checked as well as a requested one.
  // The message suggests 8443, or 9443 when 8443 is itself the clash.
  if (port == httpPort) {
    const std::string p = std::to_string(port);
    return std::unexpected(invalid("tls_port 不能与站点 HTTP 监听端口相同（当前都是 " + p +
                                   "）：同一地址:端口不能同时以明文和 ssl 监听。请把 tls_port 改为其他端口（例如 " +
                                   (port == 8443 ? "9443" : "8443") + "），或先调整站点 port 后再绑定证书。"));
  }
  return port;
}

std::optional<Error> withTLSPermissionHint(const nginx::CommandOutcome& outcome, const vhost::SiteState& edited) {
  if (!edited.ssl) return std::nullopt;
  const int port = edited.ssl->effectiveTlsPort();
  // A privilege failure gets the hint on port 1023 but not on 1024, and other failures on low
  // ports get none.
  if (port >= 1024 || !outcome.needRoot()) return std::nullopt;
  std::string desc = nginx::describeCommand(outcome.output, outcome.err);
  if (desc.empty()) desc = "权限被拒，无更多输出";
  const std::string p = std::to_string(port);
  return nginx::needRootErr(
      "nginx 绑定 TLS 端口失败（TLS 端口 " + p + " 是特权端口：<1024 需要 root 或 CAP_NET_BIND_SERVICE）：" + desc,
      "TLS 端口 " + p +
          " 属于特权端口（<1024）：nginx master 需以 root 或持有 CAP_NET_BIND_SERVICE "
          "运行；请以 root 启动 Tarv（sudo systemctl restart tarv）后重试，或把 tls_port 改为 "
          "≥1024 的端口（例如 8443）。");
}

std::expected<std::string, Error> bindSSLHandler(site::SiteService& svc, std::string_view params) {
  std::string certPath, keyPath;
  std::optional<bool> forceHTTPS;
  std::optional<std::int64_t> tlsPort;
  auto domain = site::decodeDomainParams(params, [&](base::ParamsDecoder& d) {
    d.str("cert_path", certPath).str("key_path", keyPath);
    d.optBool("force_https", forceHTTPS).optInt("tls_port", tlsPort);
  });
  if (!domain) return std::unexpected(domain.error());
  if (auto e = checkCertFile("cert_path", certPath)) return std::unexpected(*e);
  if (auto e = checkCertFile("key_path", keyPath)) return std::unexpected(*e);
  const bool force = forceHTTPS.value_or(true);

  int port = 0;
  return editAndAnswer(
      svc, *domain,
      [&](vhost::SiteState& m) -> std::optional<Error> {
        auto p = resolveTlsPort(m.ssl, tlsPort, m.port);
        if (!p) return p.error();
        // Both port checks come before the assignment, so a refusal leaves the model's binding as
        // it was.
        if (auto e = nginx::busyPortErr(svc.runner, *p, "tls_port")) return e;
        port = *p;
        // The whole binding is replaced. Of the earlier one only the port can carry over, through
        // resolveTlsPort.
        m.ssl = vhost::SslState{certPath, keyPath, force, port};
        return std::nullopt;
      },
      [&](nlohmann::ordered_json& j, const site::EditOutcome&) {
        j["ssl_bound"] = true;
        j["force_https"] = force;
        j["cert_path"] = certPath;
        j["key_path"] = keyPath;
        j["tls_port"] = port;
      },
      nullptr, {withTLSPermissionHint});
}

std::expected<std::string, Error> unbindSSLHandler(site::SiteService& svc, std::string_view params) {
  auto domain = site::decodeDomainParams(params);
  if (!domain) return std::unexpected(domain.error());
  return editAndAnswer(
      svc, *domain,
      [](vhost::SiteState& m) -> std::optional<Error> {
        // The TLS port goes with the binding, so a later bind without tls_port starts from 443
        // again.
        m.ssl.reset();
        return std::nullopt;
      },
      [](nlohmann::ordered_json& j, const site::EditOutcome&) { j["ssl_bound"] = false; });
}

}  // namespace tarv::features
