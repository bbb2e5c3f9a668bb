/*
 * Copies the process environment into one plain value, a variable per field, without trimming or
 * checking; changes made to the environment after the call do not show in it.
 */
#include "settings/environment.h"

#include <cstdlib>

namespace tarv::settings {

namespace {

std::string variable(const char* name) {
  // getenv gives null for an unset name, from which a std::string must not be built; the text is
  // copied because a later setenv may invalidate the pointer.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Environment readEnvironment() {
  Environment e;
  e.stateDir = variable("TARV_STATE_DIR");
  e.nginxMode = variable("TARV_NGINX_MODE");
  e.dockerContainer = variable("TARV_DOCKER_CONTAINER");
  e.dockerConfDir = variable("TARV_DOCKER_CONF_DIR");
  e.hostConfDir = variable("TARV_HOST_CONF_DIR");
  e.siteConfDir = variable("TARV_SITE_CONF_DIR");
  e.phpFpmSocket = variable("TARV_SITE_PHP_FPM_SOCKET");
  e.phpSocketDirs = variable("TARV_SITE_PHP_SOCKET_DIRS");
  e.nginxTestCmd = variable("TARV_NGINX_TEST_CMD");
  e.nginxReloadCmd = variable("TARV_NGINX_RELOAD_CMD");
  e.nginxDumpCmd = variable("TARV_NGINX_DUMP_CMD");
  e.kernelSock = variable("TARV_KERNEL_SOCK");
  e.pluginId = variable("TARV_PLUGIN_ID");
  e.pluginToken = variable("TARV_PLUGIN_TOKEN");
  e.installDir = variable("TARV_INSTALL_DIR");
  e.pluginData = variable("TARV_PLUGIN_DATA");
  e.killAtFileStep = variable("TARV_TEST_KILL_AT_FILE_STEP");
  return e;
}

}  // namespace tarv::settings
