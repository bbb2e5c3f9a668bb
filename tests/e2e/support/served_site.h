// The fixture of the feature tests against a private real nginx: a sandbox,
// the nginx, one plugin and one site created on a free port with the given
// root files, served before the test starts.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "harness.h"

namespace tarv::e2e {

class ServedSite : public ::testing::Test {
 protected:
  // The site's root holds index.html with indexBody and the other files.
  ServedSite(std::string tag, std::string domain, std::string indexBody,
             std::map<std::string, std::string> otherFiles = {})
      : sb(tag), d(std::move(domain)), indexBody_(std::move(indexBody)), files_(std::move(otherFiles)) {
    files_["index.html"] = indexBody_;
  }

  void SetUp() override {
    ngx = std::make_unique<PrivateNginx>(sb.path("nginx"), sb.confDir());
    ASSERT_TRUE(ngx->start()) << ngx->errorLog();
    sb.setEnv(ngx->pluginEnv());
    configure();
    auto p = startPlugin(sb);
    ASSERT_TRUE(p) << p.error().text;
    plugin = std::move(*p);
    port = freePort();
    Answer c = call("site.create", {{"domain", d}, {"root", sb.makeSiteRoot(d, files_)}, {"port", port}});
    ASSERT_TRUE(c.ok) << c.str();
    ASSERT_TRUE(waitServed(port, d, "/", 200, indexBody_)) << ngx->errorLog();
  }
  // More of the plugin's environment, before it starts.
  virtual void configure() {}

  Answer call(const std::string& method, const Json& params) { return plugin->call(method, params); }

  PluginSandbox sb;
  std::unique_ptr<PrivateNginx> ngx;
  std::unique_ptr<Plugin> plugin;
  const std::string d;
  int port = 0;

 private:
  std::string indexBody_;
  std::map<std::string, std::string> files_;
};

}  // namespace tarv::e2e
