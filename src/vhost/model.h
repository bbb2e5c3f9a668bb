// The model of one site: everything the plugin knows about a vhost, from which
// the whole file is rendered (render.h) and into which a file is parsed back
// (parse.h). A plain value: sub-records are owned, never shared.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::vhost {

// TLS binding.
struct SslState {
  std::string certPath;
  std::string keyPath;
  bool forceHTTPS = false;  // answer plain HTTP with a redirect to HTTPS
  // The stored TLS port. Named after the field it mirrors in the file model;
  // everything that writes the file uses effectiveTlsPort() instead.
  int tlsPort = 0;

  // tlsPort when it lies in 1..65535, else 443.
  int effectiveTlsPort() const { return tlsPort >= 1 && tlsPort <= 65535 ? tlsPort : 443; }
  bool operator==(const SslState&) const = default;
};

// Reverse proxy to a plain-HTTP upstream.
struct ProxyState {
  std::string upstream;
  bool ws = false;  // add the WebSocket upgrade headers
  bool operator==(const ProxyState&) const = default;
};

// An exact-path redirect.
struct RedirectRule {
  std::string fromPath;
  std::string toURL;
  int code = 0;
  bool operator==(const RedirectRule&) const = default;
};

// Password protection.
struct AuthState {
  std::string hashFile;  // absolute path of the password file
  bool operator==(const AuthState&) const = default;
};

// PHP-FPM hookup.
struct PhpState {
  std::string version;  // such as "8.3"; may be empty
  std::string socket;   // socket path, without "unix:"
  bool operator==(const PhpState&) const = default;
};

struct SiteState {
  std::string domain;
  std::string root;
  int port = 0;
  std::vector<std::string> index;
  std::optional<SslState> ssl;
  std::string rewrite = "none";
  std::optional<ProxyState> proxy;
  std::vector<RedirectRule> redirects;
  std::optional<AuthState> auth;
  std::vector<std::string> rewriteCustom;  // stored without the server block's indentation
  std::optional<PhpState> php;

  bool operator==(const SiteState&) const = default;
};

// The PHP version, or "" without a PHP hookup.
inline std::string versionOrEmpty(const std::optional<PhpState>& p) { return p ? p->version : std::string(); }
// The PHP-FPM socket, or "" without a PHP hookup.
inline std::string socketOrEmpty(const std::optional<PhpState>& p) { return p ? p->socket : std::string(); }

// The new-site model: every field empty, no template. The creator sets
// domain, root, port and index afterwards.
SiteState newSiteState();
// The model an empty file parses to, given the domain's default root.
SiteState parseDefaultSiteState(std::string_view domain, std::string defaultRoot);

// One rewrite template: its name and the lines of its content location, with
// their final indentation.
struct RewriteTemplate {
  std::string_view name;
  std::span<const std::string_view> lines;
};

// The rewrite templates, "none" first.
std::span<const RewriteTemplate> rewriteTemplates();
// The template of that exact name, or nullptr.
const RewriteTemplate* findRewriteTemplate(std::string_view name);

// The twenty values written after "fastcgi_param " in the php block.
std::span<const std::string_view> fastcgiParams();

}  // namespace tarv::vhost
