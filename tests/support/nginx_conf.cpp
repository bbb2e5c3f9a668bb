// The configuration of a private nginx.
#include "nginx_conf.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/process.h"
#include "files.h"

namespace tarv::testsupport {

// Finds the nginx program and writes a configuration that keeps pid, logs and temp files under one
// prefix, apart from any system instance. writePrivateNginxConf prepares the directories and
// stores the text built by privateNginxConfText; starting nginx is left to the caller.
std::string nginxBinary() {
  auto p = tarv::base::lookPath("nginx");
  return p ? *p : std::string("/usr/sbin/nginx");
}

std::string privateNginxConfText(const NginxConf& c) {
  std::string conf;
  // Without this line a root master would run its workers as an unprivileged user, who may lack
  // access to the test's files.
  if (::geteuid() == 0) conf += "user root;\n";
  conf += "worker_processes 1;\n";
  if (c.daemonOff) conf += "daemon off;\n";
  conf += fmt::format(
      "pid {p}/nginx.pid;\n"
      "error_log {p}/logs/error.log;\n"
      "events {{\n    worker_connections 256;\n}}\n"
      "http {{\n"
      "    access_log {a};\n"
      "    client_body_temp_path {p}/temp/body;\n"
      "    proxy_temp_path {p}/temp/proxy;\n"
      "    fastcgi_temp_path {p}/temp/fastcgi;\n"
      "    uwsgi_temp_path {p}/temp/uwsgi;\n"
      "    scgi_temp_path {p}/temp/scgi;\n",
      fmt::arg("p", c.prefix), fmt::arg("a", c.accessLog.empty() ? std::string("off") : c.accessLog));
  // The server's own access_log off overrides the http-level setting, keeping its requests out of
  // accessLog.
  if (c.controlPort > 0)
    conf += fmt::format(
        "    server {{\n        listen 127.0.0.1:{};\n        access_log off;\n        location / {{ return 204; }}\n"
        "    }}\n",
        c.controlPort);
  conf += fmt::format("    include {}/{};\n}}\n", c.confDir, c.include);
  return conf;
}

std::string writePrivateNginxConf(const NginxConf& c) {
  // nginx does not create logs/ or temp/ itself, so they must exist before it starts.
  for (const auto& d : {c.prefix, c.prefix + "/logs", c.prefix + "/temp"}) makeDirs(d, 0755);
  const std::string path = c.prefix + "/nginx.conf";
  writeText(path, privateNginxConfText(c), 0644);
  return path;
}

}  // namespace tarv::testsupport
