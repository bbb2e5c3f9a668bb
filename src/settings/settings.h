// The plugin's persisted settings: how nginx is reached and where its
// configuration lives. Read afresh for every request; never cached.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pluginapi/error.h"
#include "settings/environment.h"

namespace tarv::settings {

using pluginapi::Error;
using pluginapi::Fault;

// How the plugin reaches nginx: looked for on every request (kAuto, a
// setting only: a runner is always one of the other three), on the host,
// inside a container, or not at all.
enum class NginxMode { kAuto, kHost, kDocker, kOff };

// The name of a mode as the settings, TARV_NGINX_MODE and every answer's
// "nginx_mode" spell it.
std::string_view nginxModeName(NginxMode mode);
// The mode of an exact (lower-case, trimmed) name, or none.
std::optional<NginxMode> nginxModeNamed(std::string_view name);

struct PluginSettings {
  std::string nginxMode = "auto";  // a name of nginxModeName once validated
  std::string dockerContainer;
  std::string dockerConfDir = "/etc/nginx/conf.d";
  std::string hostConfDir = "/etc/nginx/conf.d";
  std::string phpFPMSocket;

  // nginxMode as a mode; none for a name validateSettings would refuse.
  std::optional<NginxMode> mode() const { return nginxModeNamed(nginxMode); }

  bool operator==(const PluginSettings&) const = default;
};

struct LoadedSettings {
  PluginSettings settings;
  std::string source;  // "default", "file" or "env"
};

// The settings file: "config.json" in TARV_STATE_DIR (trimmed, cleaned); empty
// when that variable is empty.
std::string settingsFilePath(const Environment& env);
// TARV_STATE_DIR trimmed and cleaned, or empty.
std::string stateDirOf(const Environment& env);

// The settings file, else the TARV_* settings variables, else the defaults.
pluginapi::Result<LoadedSettings> loadPluginSettings(const Environment& env);
// The values a settings file's content gives (blank where it gives none;
// null gives none), or why the content is not a settings file.
std::expected<PluginSettings, std::string> decodeSettingsFile(std::string_view text);
// Validates and normalises in place; the first failure's message.
std::optional<std::string> validateSettings(PluginSettings& s);
pluginapi::Status saveSettings(const Environment& env, const PluginSettings& s);
nlohmann::ordered_json settingsJSON(const PluginSettings& s);

// The PHP-FPM socket path rule: the reason a path is refused, or nullopt.
std::optional<std::string> phpSocketPathProblem(std::string_view path);
// The container name rule.
bool validContainerName(std::string_view name);

// config.get / config.set: the result value, or a coded Error.
std::expected<nlohmann::ordered_json, Error> handleConfigGet(const Environment& env);
std::expected<nlohmann::ordered_json, Error> handleConfigSet(const Environment& env, std::string_view rawParams);
nlohmann::ordered_json configSchema();

}  // namespace tarv::settings
