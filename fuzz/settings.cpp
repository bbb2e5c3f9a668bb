// Any bytes as the settings file: the decoder refuses with a reason or gives
// the values; merged over the defaults and validated, settings that pass
// validate again unchanged, and written out as the plugin writes them they
// load back to themselves.
#include "settings/settings.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "check.h"
#include "pluginapi/frame.h"

using namespace tarv::settings;

namespace {
// Every non-blank value of the file replaces the default, trimmed.
PluginSettings merged(const PluginSettings& file) {
  PluginSettings s;
  auto put = [](std::string& dst, const std::string& v) {
    auto t = tarv::base::trimSpace(v);
    if (!t.empty()) dst = std::string(t);
  };
  put(s.nginxMode, file.nginxMode);
  put(s.dockerContainer, file.dockerContainer);
  put(s.dockerConfDir, file.dockerConfDir);
  put(s.hostConfDir, file.hostConfDir);
  put(s.phpFPMSocket, file.phpFPMSocket);
  return s;
}

std::string fileText(const PluginSettings& s) {
  nlohmann::ordered_json j = {{"nginx_mode", s.nginxMode},
                              {"docker_container", s.dockerContainer},
                              {"docker_conf_dir", s.dockerConfDir},
                              {"host_conf_dir", s.hostConfDir},
                              {"php_fpm_socket", s.phpFPMSocket}};
  return tarv::pluginapi::dumpJSON(j);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = decodeSettingsFile(text);
  if (!file) {
    FUZZ_CHECK(!file.error().empty());
    return 0;
  }
  PluginSettings s = merged(*file);
  if (auto why = validateSettings(s)) {
    FUZZ_CHECK(!why->empty());
    nlohmann::ordered_json j = {{"message", *why}};
    FUZZ_CHECK(nlohmann::json::accept(tarv::pluginapi::dumpJSON(j)));
    return 0;
  }
  FUZZ_CHECK(s.nginxMode == "auto" || s.nginxMode == "host" || s.nginxMode == "docker" || s.nginxMode == "off");
  FUZZ_CHECK(!s.dockerConfDir.empty() && s.dockerConfDir[0] == '/');
  FUZZ_CHECK(!s.hostConfDir.empty() && s.hostConfDir[0] == '/');
  PluginSettings again = s;
  FUZZ_CHECK(!validateSettings(again).has_value() && again == s);

  auto back = decodeSettingsFile(fileText(s));
  FUZZ_CHECK(back.has_value());
  PluginSettings reloaded = merged(*back);
  FUZZ_CHECK(!validateSettings(reloaded).has_value());
  FUZZ_CHECK(reloaded == s);
  return 0;
}
