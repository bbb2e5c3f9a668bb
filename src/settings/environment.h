// The TARV_* variables that steer the plugin, read once into one plain value
// when a request's service is built and handed down from there to the
// settings, the runner, the root-action client and the store. A field holds
// the variable as set ("" when unset); each user trims it as its rule says.
#pragma once

#include <string>

namespace tarv::settings {

struct Environment {
  std::string stateDir;         // TARV_STATE_DIR
  std::string nginxMode;        // TARV_NGINX_MODE
  std::string dockerContainer;  // TARV_DOCKER_CONTAINER
  std::string dockerConfDir;    // TARV_DOCKER_CONF_DIR
  std::string hostConfDir;      // TARV_HOST_CONF_DIR
  std::string siteConfDir;      // TARV_SITE_CONF_DIR
  std::string phpFpmSocket;     // TARV_SITE_PHP_FPM_SOCKET
  std::string phpSocketDirs;    // TARV_SITE_PHP_SOCKET_DIRS
  std::string nginxTestCmd;     // TARV_NGINX_TEST_CMD
  std::string nginxReloadCmd;   // TARV_NGINX_RELOAD_CMD
  std::string nginxDumpCmd;     // TARV_NGINX_DUMP_CMD
  std::string kernelSock;       // TARV_KERNEL_SOCK
  std::string pluginId;         // TARV_PLUGIN_ID
  std::string pluginToken;      // TARV_PLUGIN_TOKEN
  std::string installDir;       // TARV_INSTALL_DIR
  std::string pluginData;       // TARV_PLUGIN_DATA
  // TARV_TEST_KILL_AT_FILE_STEP: a test's kill point (base/filestep.h).
  std::string killAtFileStep;

  bool operator==(const Environment&) const = default;
};

// The variables of this process now.
Environment readEnvironment();

}  // namespace tarv::settings
