/*
 * Loads, validates and saves the plugin's nginx settings, and answers the requests that read and
 * change them. A load starts from the defaults, lays the settings file over them or, without a
 * file, the environment, and validates the result. A change takes the loaded settings, applies the
 * submitted values, validates again and writes the whole set back. The kKeys table ties each JSON
 * key to its member and drives decoding, merging and output. No settings are cached here: each
 * load reads the file anew, so a save shows in the next one.
 */
#include "settings/settings.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "pluginapi/frame.h"
#include "pluginapi/json.h"

namespace tarv::settings {

using base::quote;
using base::trimSpace;
using nlohmann::ordered_json;

namespace {

// One letter or digit and then at most 127 more characters give the limit of 128. The static is
// compiled on the first call and shared by later ones.
const RE2& containerRE() {
  static const RE2 kRe("^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$");
  return kRe;
}
// Checks the character set only; phpSocketPathProblem rules out redundant path parts before it
// gets here.
const RE2& phpSocketRE() {
  static const RE2 kRe("^/[A-Za-z0-9._/@+-]*$");
  return kRe;
}

// The five keys in their fixed order, with accessors.
struct KeyDef {
  const char* key;
  std::string PluginSettings::*field;
};
// The position in this table is also the index into DecodedSettings::present. A sixth key needs
// the array size, the initializers with five blanks and the loops that count to 5 changed along
// with it.
constexpr KeyDef kKeys[] = {
    {"nginx_mode", &PluginSettings::nginxMode},          {"docker_container", &PluginSettings::dockerContainer},
    {"docker_conf_dir", &PluginSettings::dockerConfDir}, {"host_conf_dir", &PluginSettings::hostConfDir},
    {"php_fpm_socket", &PluginSettings::phpFPMSocket},
};

// Merge: every non-blank overlay value replaces the current one, trimmed.
void mergeOver(PluginSettings& cur, const PluginSettings& overlay) {
  for (const auto& k : kKeys) {
    // A blank overlay value therefore cannot clear a setting: a file with "docker_conf_dir": "  "
    // leaves the directory that was there.
    auto v = trimSpace(overlay.*(k.field));
    if (!v.empty()) cur.*(k.field) = std::string(v);
  }
}

// The five values of a settings object, and which of them it set.
struct DecodedSettings {
  // Blank rather than default values, so that mergeOver takes nothing from a key the object did
  // not set.
  PluginSettings values{"", "", "", "", ""};
  // Tells a key that is absent or null from one set to "", which look the same in values;
  // handleConfigSet needs the difference.
  std::array<bool, 5> present{};
};

// Decodes an object whose five keys are strings (or null/absent).
std::expected<DecodedSettings, std::string> decodeStrings(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(pluginapi::decodeFailure(j.type_name(), "settings object"));
  DecodedSettings out;
  for (std::size_t i = 0; i < 5; ++i) {
    // The outer result is the type check, the inner optional the presence, hence the double
    // dereference below. Keys outside the table are not looked at here.
    auto v = pluginapi::readString(j, kKeys[i].key);
    if (!v) return std::unexpected(v.error());
    if (!*v) continue;
    out.values.*(kKeys[i].field) = std::move(**v);
    out.present[i] = true;
  }
  return out;
}

// Trims value in place, even when it then returns a problem; nullopt means the directory is
// acceptable. It need not exist, since only the text is checked. The empty test has to come before
// value[0] is read.
std::optional<std::string> checkDir(std::string& value, std::string_view name) {
  value = std::string(trimSpace(value));
  if (value.empty()) return fmt::format("{} 不能为空", name);
  if (value.find('\0') != std::string::npos) return fmt::format("{} 不能包含 NUL 字节", name);
  // unsigned char matters: where plain char is signed, the bytes of non-ASCII characters would be
  // negative and count as control characters.
  for (unsigned char c : value)
    if (c < 32) return fmt::format("{} 不能包含控制字符", name);
  if (value[0] != '/') return fmt::format("{} 必须是绝对路径（当前 {}）", name, quote(value));
  // A path with redundant parts is refused, not rewritten, so the stored text is the one the user
  // gave, apart from outer whitespace.
  if (base::cleanPath(value) != value) return fmt::format("{} 不能包含冗余路径分量（当前 {}）", name, quote(value));
  return std::nullopt;
}

// Every mode with its name, in the order the settings form offers them.
constexpr std::pair<NginxMode, std::string_view> kNginxModes[] = {
    {NginxMode::kAuto, "auto"}, {NginxMode::kHost, "host"}, {NginxMode::kDocker, "docker"}, {NginxMode::kOff, "off"}};

}  // namespace

std::string_view nginxModeName(NginxMode mode) {
  for (const auto& [m, name] : kNginxModes)
    if (m == mode) return name;
  return {};
}

// The match is exact, so "Docker" finds nothing; validateSettings trims and lowers the name first.
std::optional<NginxMode> nginxModeNamed(std::string_view name) {
  for (const auto& [m, n] : kNginxModes)
    if (n == name) return m;
  return std::nullopt;
}

bool validContainerName(std::string_view name) { return RE2::FullMatch(name, containerRE()); }

// Returns only the reason, without the field name, which the caller puts in front; nullopt means
// the path is fine. The value is not trimmed, so surrounding whitespace is a problem here.
std::optional<std::string> phpSocketPathProblem(std::string_view path) {
  if (path.empty()) return "不能为空";
  if (path[0] != '/') return "必须是绝对路径";
  if (base::cleanPath(path) != path) return "不能含冗余路径分量";
  if (!RE2::FullMatch(path, phpSocketRE())) return "仅允许字母数字与 ._/@+-，禁止空白、分号、花括号与换行";
  return std::nullopt;
}

std::string stateDirOf(const Environment& env) {
  auto v = trimSpace(env.stateDir);
  if (v.empty()) return {};
  return base::cleanPath(v);
}

// An empty result means there is no place for a settings file: loading then skips the file, and
// saving fails.
std::string settingsFilePath(const Environment& env) {
  auto dir = stateDirOf(env);
  if (dir.empty()) return {};
  return base::joinPath(dir, "config.json");
}

// Normalizes as well as checks: the mode is trimmed and lowered, a blank one becomes "auto", and
// both directories are trimmed, so " Docker " is stored as "docker". The container name and the
// socket are tested as they are, so callers trim them first. On a problem the text is returned,
// and s may already be partly changed.
std::optional<std::string> validateSettings(PluginSettings& s) {
  const std::string given = s.nginxMode;
  std::string mode = base::toLower(trimSpace(s.nginxMode));
  if (mode.empty()) mode = "auto";
  if (!nginxModeNamed(mode)) {
    return fmt::format("nginx_mode 只能是 auto/host/docker/off（当前 {}）", quote(given));
  }
  s.nginxMode = mode;
  if (!s.dockerContainer.empty() && !validContainerName(s.dockerContainer)) {
    return fmt::format(
        "docker_container 非法：必须字母或数字开头，只允许字母、数字、下划线、点和连字符，最长 128 字符（当前 {}）",
        quote(s.dockerContainer));
  }
  if (auto p = checkDir(s.dockerConfDir, "docker_conf_dir")) return p;
  if (auto p = checkDir(s.hostConfDir, "host_conf_dir")) return p;
  if (!s.phpFPMSocket.empty()) {
    if (auto why = phpSocketPathProblem(s.phpFPMSocket)) {
      return fmt::format("{} 非法: {}（示例 /run/php/php8.3-fpm.sock）", "php_fpm_socket", *why);
    }
  }
  // This rule spans two fields, so it runs after the mode is known to be one of the four names.
  if (s.mode() == NginxMode::kDocker && s.dockerContainer.empty()) {
    return "nginx_mode=docker 必须同时配置 docker_container（例如 tarv-nginx）";
  }
  return std::nullopt;
}

// A file holding just null counts as one that sets nothing, whereas an empty file is a parse
// error.
std::expected<PluginSettings, std::string> decodeSettingsFile(std::string_view text) {
  auto j = pluginapi::parseJSON(text);
  if (!j) return std::unexpected(j.error());
  if (j->is_null()) return PluginSettings{"", "", "", "", ""};
  auto d = decodeStrings(*j);
  if (!d) return std::unexpected(d.error());
  return std::move(d->values);
}

// The sources do not mix: once a file has been read, the environment is ignored even for keys the
// file leaves out. With {} in config.json and TARV_NGINX_MODE=docker, the mode stays at its
// default and the source is "file".
pluginapi::Result<LoadedSettings> loadPluginSettings(const Environment& environment) {
  LoadedSettings out{PluginSettings{}, "default"};
  const std::string path = settingsFilePath(environment);
  if (!path.empty()) {
    // Only a missing file lets the load go on to the environment. Another read error or a decoding
    // failure ends it, so a damaged file is never silently replaced by other values.
    auto data = base::readFile(path);
    if (data) {
      auto overlay = decodeSettingsFile(*data);
      if (!overlay) return pluginapi::fail(fmt::format("解析插件配置 {}: {}", path, overlay.error()));
      mergeOver(out.settings, *overlay);
      out.source = "file";
    } else if (!data.error().notExist()) {
      return pluginapi::fail(data.error().retext(fmt::format("读取插件配置 {}: {}", path, data.error().text)));
    }
  }
  if (out.source != "file") {
    PluginSettings env{"", "", "", "", ""};
    bool any = false;
    // The first variable with a non-blank value, trimmed.
    auto take = [&](std::string& dst, std::initializer_list<const std::string*> values) {
      for (const std::string* raw : values) {
        auto v = trimSpace(*raw);
        if (!v.empty()) {
          dst = std::string(v);
          any = true;
          return;
        }
      }
    };
    take(env.nginxMode, {&environment.nginxMode});
    take(env.dockerContainer, {&environment.dockerContainer});
    take(env.dockerConfDir, {&environment.dockerConfDir});
    // TARV_SITE_CONF_DIR counts only when TARV_HOST_CONF_DIR is blank, because take stops at the
    // first usable value.
    take(env.hostConfDir, {&environment.hostConfDir, &environment.siteConfDir});
    take(env.phpFPMSocket, {&environment.phpFpmSocket});
    if (any) {
      mergeOver(out.settings, env);
      out.source = "env";
    }
  }
  // Runs for every source, so a bad environment variable fails the load too, and the caller gets
  // the normalized values.
  if (auto p = validateSettings(out.settings)) return pluginapi::fail(*p);
  return out;
}

ordered_json settingsJSON(const PluginSettings& s) {
  ordered_json j = ordered_json::object();
  for (const auto& k : kKeys) j[k.key] = s.*(k.field);
  return j;
}

// Does not validate, so the caller has to run validateSettings first. All five keys are written,
// including those still at their default, and from then on the file takes precedence over the
// environment.
pluginapi::Status saveSettings(const Environment& env, const PluginSettings& s) {
  const std::string path = settingsFilePath(env);
  if (path.empty()) return pluginapi::fail("TARV_STATE_DIR 未设置，无法保存插件配置");
  const std::string dir = base::dirName(path);
  if (auto r = base::mkdirAll(dir, 0700); !r) {
    return pluginapi::fail(r.error().retext(fmt::format("创建插件状态目录 {}: {}", dir, r.error().text)));
  }
  // Only the write decides the outcome; a failed sync of the directory after it does not fail the
  // save.
  if (auto r = base::atomicWrite(path, pluginapi::dumpJSON(settingsJSON(s))); !r) return r;
  (void)base::syncDir(dir);
  return {};
}

ordered_json configSchema() {
  struct FieldDef {
    const char *key, *label, *type, *def;
    bool required;
    const char* help;
    bool options;
    const char* placeholder;
  };
  // The keys must match kKeys, since a submitted key that is not in that table is ignored with a
  // warning.
  static constexpr FieldDef kDefs[] = {
      {"nginx_mode", "nginx 运行方式", "select", "auto", true,
       "auto：先找宿主 nginx，找不到再找运行中的 nginx 容器；也可强制 host / docker / off", true, ""},
      {"docker_container", "Docker 容器名", "string", "", false,
       "容器模式下执行 nginx 的容器名（例如 tarv-nginx）；nginx_mode=docker 时必填", false, "tarv-nginx"},
      {"docker_conf_dir", "容器内 conf.d 路径", "string", "/etc/nginx/conf.d", false,
       "容器内 nginx 的 conf.d 目录；插件用它核对宿主目录是否真的挂载进容器", false, ""},
      {"host_conf_dir", "宿主 conf.d 路径", "string", "/etc/nginx/conf.d", false,
       "站点配置写入的宿主目录；容器模式下它必须已挂载到容器内的 conf.d", false, ""},
      {"php_fpm_socket", "PHP-FPM socket 路径", "string", "", false,
       "留空则自动探测 /run/php/php<版本>-fpm.sock；nginx 在容器内时填容器内路径（例如 /run/php/php8.3-fpm.sock）",
       false, "/run/php/php8.3-fpm.sock"},
  };
  ordered_json fields = ordered_json::array();
  for (const auto& d : kDefs) {
    ordered_json f = ordered_json::object();
    f["key"] = d.key;
    f["label"] = d.label;
    f["type"] = d.type;
    f["default"] = d.def;
    f["required"] = d.required;
    f["help"] = d.help;
    // Built from kNginxModes, so the form offers just the names that validateSettings accepts.
    if (d.options) {
      ordered_json names = ordered_json::array();
      for (const auto& m : kNginxModes) names.push_back(m.second);
      f["options"] = std::move(names);
    }
    if (*d.placeholder) f["placeholder"] = d.placeholder;
    fields.push_back(std::move(f));
  }
  ordered_json schema = ordered_json::object();
  schema["title"] = "nginx 集成";
  schema["fields"] = std::move(fields);
  return schema;
}

// The values are the effective ones after merging, not the raw file. A file that does not load
// makes this request fail, while handleConfigSet can still replace it.
std::expected<ordered_json, Error> handleConfigGet(const Environment& env) {
  auto loaded = loadPluginSettings(env);
  if (!loaded) return std::unexpected(Error::make("E_INTERNAL", "读取插件配置失败: " + loaded.error().text));
  ordered_json out = ordered_json::object();
  out["schema"] = configSchema();
  out["values"] = settingsJSON(loaded->settings);
  out["source"] = loaded->source;
  return out;
}

namespace {

// "<path>.bad.<UTC time to the nanosecond>Z", the name a settings file that
// could not be read is kept under.
std::string badCopyPath(const std::string& path) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The nanoseconds are padded to
  // nine digits, so a remainder of 5000000 prints as .005000000 and names sort by time.
  return fmt::format("{}.bad.{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}Z", path, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(ns % 1000000000));
}

// Keeps the settings file that did not load beside it (0600) before it is
// replaced: a hard link keeps it byte for byte even when it cannot be read;
// where no link can be made, a copy of what can be read.
pluginapi::Result<std::string> keepBadSettingsFile(const std::string& path) {
  const std::string bad = badCopyPath(path);
  // Both names share one inode after the link, so the mode change reaches the original too, and
  // the copy keeps its content only if the later save puts a new file at path instead of writing
  // into this one.
  if (::link(path.c_str(), bad.c_str()) == 0) {
    ::chmod(bad.c_str(), 0600);
    return bad;
  }
  auto data = base::readFile(path);
  if (!data) return std::unexpected(data.error());
  if (auto w = base::atomicWrite(bad, *data); !w) return std::unexpected(w.error());
  return bad;
}

}  // namespace

// The order protects the disk: the request is fully decoded before anything is touched, an
// unreadable old file is kept before it is replaced, and the merged settings are validated before
// the save. Problems in the request give E_INVALID, failures to keep or write a file E_INTERNAL.
std::expected<ordered_json, Error> handleConfigSet(const Environment& env, std::string_view raw) {
  if (raw.empty() || raw == "null") return std::unexpected(Error::make("E_INVALID", "缺少 values 对象"));
  auto j = pluginapi::parseJSON(raw);
  // A value of the wrong type becomes the same kind of error as a parse failure, so one check
  // below reports both. Null is let through to get the message about missing values.
  if (j && !j->is_object() && !j->is_null()) {
    j = std::unexpected(pluginapi::decodeFailure(j->type_name(), "config.set params"));
  }
  if (!j) return std::unexpected(Error::make("E_INVALID", "params 解析失败: " + j.error()));
  if (j->is_null()) return std::unexpected(Error::make("E_INVALID", "缺少 values 对象"));
  auto it = j->find("values");
  if (it == j->end() || it->is_null()) return std::unexpected(Error::make("E_INVALID", "缺少 values 对象"));
  auto patch = decodeStrings(*it);
  if (!patch) return std::unexpected(Error::make("E_INVALID", "values 解析失败: " + patch.error()));

  ordered_json warnings = ordered_json::array();
  PluginSettings cur;
  auto loaded = loadPluginSettings(env);
  std::string keptAs;  // where a settings file that did not load is kept
  // A load can also fail with no file present, for example on a bad environment variable; then
  // nothing needs keeping and cur simply stays at the defaults. If a file is there but no copy can
  // be made, the request is refused rather than the file overwritten.
  if (loaded) {
    cur = loaded->settings;
  } else if (const std::string path = settingsFilePath(env); !path.empty() && base::lstatPath(path)) {
    auto kept = keepBadSettingsFile(path);
    if (!kept)
      return std::unexpected(Error::make("E_INTERNAL", fmt::format("原插件配置无法读取（{}），也无法保留副本: {}",
                                                                   loaded.error().text, kept.error().text)));
    keptAs = *kept;
    warnings.push_back(fmt::format("原插件配置无法读取（{}），已保留为 {}；本次未提交的设置已恢复默认值",
                                   loaded.error().text, keptAs));
  }
  for (const auto& [key, value] : it->items()) {
    if (std::none_of(std::begin(kKeys), std::end(kKeys), [&](const KeyDef& k) { return key == k.key; }))
      warnings.push_back(fmt::format("未知的配置项 {} 已忽略", quote(key)));
  }
  // Unlike mergeOver, this applies blank values too, so sending "" for php_fpm_socket clears it. A
  // blank nginx_mode becomes "auto" in validation, and a blank directory is refused there.
  for (std::size_t i = 0; i < 5; ++i) {
    if (!patch->present[i]) continue;
    std::string v = patch->values.*(kKeys[i].field);
    if (kKeys[i].field == &PluginSettings::dockerContainer || kKeys[i].field == &PluginSettings::phpFPMSocket) {
      v = std::string(trimSpace(v));
    }
    cur.*(kKeys[i].field) = std::move(v);
  }
  // A refused or failed change leaves the old file alone: its copy goes again.
  auto dropCopy = [&] {
    if (!keptAs.empty()) (void)base::removeFile(keptAs);
  };
  // Checks the merged whole, not just the submitted keys: nginx_mode=docker alone is refused
  // unless a container name is already stored.
  if (auto p = validateSettings(cur)) {
    dropCopy();
    return std::unexpected(Error::make("E_INVALID", *p));
  }
  if (auto r = saveSettings(env, cur); !r) {
    dropCopy();
    return std::unexpected(Error::make("E_INTERNAL", "保存插件配置失败: " + r.error().text));
  }
  // A conf directory that is not there is saved as asked (it may be made
  // later) but said, as an unknown key is: every site write would fail.
  const auto hostConfDirKey =
      static_cast<std::size_t>(std::find_if(std::begin(kKeys), std::end(kKeys),
                                            [](const KeyDef& k) { return k.field == &PluginSettings::hostConfDir; }) -
                               std::begin(kKeys));
  // Checked only when this request set the directory. The index is looked up by member, so
  // reordering kKeys cannot make it point at another key.
  if (patch->present[hostConfDirKey]) {
    auto dir = base::statPath(cur.hostConfDir);
    if (!dir || !dir->isDir())
      warnings.push_back(fmt::format("host_conf_dir {} 不是已存在的目录：站点配置写入前请先创建它（{}）",
                                     quote(cur.hostConfDir), dir ? std::string("不是目录") : dir.error().text));
  }
  ordered_json out = ordered_json::object();
  out["saved"] = true;
  out["applied"] = true;
  out["restart_required"] = false;
  out["warnings"] = std::move(warnings);
  return out;
}

}  // namespace tarv::settings
