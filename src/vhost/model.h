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
struct sslState {
  std::string certPath;
  std::string keyPath;
  bool forceHTTPS = false;  // answer plain HTTP with a redirect to HTTPS
  // The stored TLS port. Named after the field it mirrors in the file model;
  // everything that writes the file uses tlsPort() instead.
  int TLSPort = 0;

  // TLSPort when it lies in 1..65535, else 443.
  int tlsPort() const { return TLSPort >= 1 && TLSPort <= 65535 ? TLSPort : 443; }
  bool operator==(const sslState&) const = default;
};

// Reverse proxy to a plain-HTTP upstream.
struct proxyState {
  std::string upstream;
  bool ws = false;  // add the WebSocket upgrade headers
  bool operator==(const proxyState&) const = default;
};

// An exact-path redirect.
struct redirectRule {
  std::string fromPath;
  std::string toURL;
  int code = 0;
  bool operator==(const redirectRule&) const = default;
};

// Password protection.
struct authState {
  std::string hashFile;  // absolute path of the password file
  bool operator==(const authState&) const = default;
};

// PHP-FPM hookup.
struct phpState {
  std::string version;  // such as "8.3"; may be empty
  std::string socket;   // socket path, without "unix:"
  bool operator==(const phpState&) const = default;
};

struct siteState {
  std::string domain;
  std::string root;
  int port = 0;
  std::vector<std::string> index;
  std::optional<sslState> ssl;
  std::string rewrite = "none";
  std::optional<proxyState> proxy;
  std::vector<redirectRule> redirects;
  std::optional<authState> auth;
  std::vector<std::string> rewriteCustom;  // stored without the server block's indentation
  std::optional<phpState> php;

  bool operator==(const siteState&) const = default;
};

// The PHP version, or "" without a PHP hookup.
inline std::string versionOrEmpty(const std::optional<phpState>& p) { return p ? p->version : std::string(); }
// The PHP-FPM socket, or "" without a PHP hookup.
inline std::string socketOrEmpty(const std::optional<phpState>& p) { return p ? p->socket : std::string(); }

// The new-site model: every field empty, no template. The creator sets
// domain, root, port and index afterwards.
siteState newSiteState();
// The model an empty file parses to, given the domain's default root.
siteState parseDefaultSiteState(std::string_view domain, std::string defaultRoot);

// One rewrite template: its name and the lines of its content location, with
// their final indentation.
struct rewriteTemplate {
  std::string_view name;
  std::span<const std::string_view> lines;
};

// The rewrite templates, "none" first.
std::span<const rewriteTemplate> rewriteTemplates();
// The template of that exact name, or nullptr.
const rewriteTemplate* findRewriteTemplate(std::string_view name);

// The twenty values written after "fastcgi_param " in the php block.
std::span<const std::string_view> fastcgiParams();

}  // namespace tarv::vhost
