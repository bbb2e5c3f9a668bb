/*
 * Checks how the plugin finds, validates, saves and shows its settings, how it picks a site root,
 * and how it reads the process environment. Most cases hand an Environment value straight to the
 * functions, so real variables play no part; the last test sets real ones. The fixture points
 * stateDir at a directory of its own, and config.json there is what saving writes and a later load
 * reads. Steps inside a test share that file and env_, so their order matters.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "settings/environment.h"
#include "settings/siteroot.h"
#include "support/env_guard.h"

namespace st = tarv::settings;
namespace fs = std::filesystem;

namespace {

// Each test gets an environment that sets only its own state dir.
class Settings : public ::testing::Test {
 protected:
  // Process id and test name keep parallel runs apart, and the removal clears what an earlier run
  // with the same id left. The directory is not created here: ConfigSet checks the mode of the one
  // the save makes.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarv-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    env_.stateDir = dir_.string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary, so the text is flushed and closed before the next statement loads
  // it.
  void writeFile(const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config.json") << text;
  }
  fs::path dir_;
  st::Environment env_;
};

}  // namespace

// One env_ passes through defaults, variables, a valid file and a broken file. Nothing is reset in
// between, so each stage also shows which source outranks the ones still present.
TEST_F(Settings, DefaultsEnvAndFile) {
  auto d = st::loadPluginSettings(env_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->source, "default");
  EXPECT_EQ(d->settings, st::PluginSettings{});

  // Blanks and case are normalised on loading: " OFF " becomes "off".
  env_.nginxMode = " OFF ";
  env_.siteConfDir = "/srv/conf.d";
  auto e = st::loadPluginSettings(env_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->source, "env");
  EXPECT_EQ(e->settings.nginxMode, "off");
  EXPECT_EQ(e->settings.hostConfDir, "/srv/conf.d");
  env_.hostConfDir = "/a/conf.d";  // the first variable wins
  EXPECT_EQ(st::loadPluginSettings(env_)->settings.hostConfDir, "/a/conf.d");

  // A settings file makes the environment ineffective, even when it sets one key.
  writeFile(R"({"docker_container":"web"})");
  auto f = st::loadPluginSettings(env_);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->source, "file");
  // env_.nginxMode is still " OFF " here, so "auto" shows that keys absent from the file take the
  // defaults and not the variables.
  EXPECT_EQ(f->settings.nginxMode, "auto");
  EXPECT_EQ(f->settings.hostConfDir, "/etc/nginx/conf.d");
  EXPECT_EQ(f->settings.dockerContainer, "web");

  writeFile("{not json");
  auto bad = st::loadPluginSettings(env_);
  ASSERT_FALSE(bad);
  // Only the start is compared, because the JSON parser's own wording follows the path.
  EXPECT_TRUE(bad.error().text.starts_with("解析插件配置 " + (dir_ / "config.json").string() + ": "));
}

TEST_F(Settings, Validation) {
  struct Case {
    st::PluginSettings s;
    std::string message;  // empty: valid
  };
  // Starts from valid defaults and applies one edit, so a refusal can only come from the fields
  // that edit touched.
  auto with = [](auto f) {
    st::PluginSettings s;
    f(s);
    return s;
  };
  // The first row changes two fields because docker mode needs a container, and it shows that
  // "Docker " passes despite case and blank. The NUL row needs the explicit length 4: without it
  // the string would end at "/a", which has no NUL to refuse.
  const Case cases[] = {
      {with([](auto& s) {
         s.nginxMode = "Docker ";
         s.dockerContainer = "web";
       }),
       ""},
      {with([](auto& s) { s.nginxMode = "nginx"; }), "nginx_mode 只能是 auto/host/docker/off（当前 \"nginx\"）"},
      {with([](auto& s) { s.nginxMode = "docker"; }),
       "nginx_mode=docker 必须同时配置 docker_container（例如 tarv-nginx）"},
      {with([](auto& s) { s.dockerContainer = "-web"; }),
       "docker_container 非法：必须字母或数字开头，只允许字母、数字、下划线、点和连字符，最长 128 字符（当前 "
       "\"-web\"）"},
      {with([](auto& s) { s.hostConfDir = "/etc/nginx/conf.d/"; }),
       "host_conf_dir 不能包含冗余路径分量（当前 \"/etc/nginx/conf.d/\"）"},
      {with([](auto& s) { s.hostConfDir = "etc/nginx"; }), "host_conf_dir 必须是绝对路径（当前 \"etc/nginx\"）"},
      {with([](auto& s) { s.dockerConfDir = " "; }), "docker_conf_dir 不能为空"},
      {with([](auto& s) { s.dockerConfDir = std::string("/a\0b", 4); }), "docker_conf_dir 不能包含 NUL 字节"},
      {with([](auto& s) { s.hostConfDir = "/a\x01"; }), "host_conf_dir 不能包含控制字符"},
      {with([](auto& s) { s.phpFPMSocket = "/run/php/x;y"; }),
       "php_fpm_socket 非法: 仅允许字母数字与 ._/@+-，禁止空白、分号、花括号与换行（示例 /run/php/php8.3-fpm.sock）"},
      {with([](auto& s) { s.phpFPMSocket = "run/php.sock"; }),
       "php_fpm_socket 非法: 必须是绝对路径（示例 /run/php/php8.3-fpm.sock）"},
  };
  for (auto c : cases) {
    auto got = st::validateSettings(c.s);
    // A result without a value means no objection and turns into the empty message of a valid row.
    EXPECT_EQ(got.value_or(""), c.message);
  }
}

TEST_F(Settings, ConfigSet) {
  struct Case {
    std::string params, code, message;
  };
  // Four ways of giving no values end in the same message. The last row is refused only once
  // "DOCKER" has been lowered to docker, so normalising comes before the cross-field check.
  const Case refused[] = {
      {"", "E_INVALID", "缺少 values 对象"},
      {"null", "E_INVALID", "缺少 values 对象"},
      {"{}", "E_INVALID", "缺少 values 对象"},
      {R"({"values":null})", "E_INVALID", "缺少 values 对象"},
      {R"({"values":{"nginx_mode":"DOCKER"}})", "E_INVALID",
       "nginx_mode=docker 必须同时配置 docker_container（例如 tarv-nginx）"},
  };
  for (const auto& c : refused) {
    auto r = st::handleConfigSet(env_, c.params);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // "[1]" is valid JSON but no object, so params itself is blamed; the other two get past that and
  // fail on the type of values or of one value inside it.
  for (std::string p : {"[1]", R"({"values":5})", R"({"values":{"nginx_mode":1}})"}) {
    auto r = st::handleConfigSet(env_, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E_INVALID");
    EXPECT_TRUE(r.error().message.starts_with(p == "[1]" ? "params 解析失败: " : "values 解析失败: "))
        << r.error().message;
  }
  EXPECT_FALSE(fs::exists(dir_ / "config.json")) << "refused changes write nothing";

  auto ok = st::handleConfigSet(env_, R"({"values":{"nginx_mode":"DOCKER","docker_container":" web "}})");
  ASSERT_TRUE(ok);
  // Comparing the dump pins the order of the keys as well as their values.
  EXPECT_EQ(ok->dump(), R"({"saved":true,"applied":true,"restart_required":false,"warnings":[]})");
  struct stat sb {};
  ASSERT_EQ(::stat((dir_ / "config.json").c_str(), &sb), 0);
  // The mask drops the file type bits and leaves the permissions: owner only, 0600 for the file
  // and 0700 for its directory.
  EXPECT_EQ(sb.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(dir_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700);
  auto loaded = st::loadPluginSettings(env_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->settings.nginxMode, "docker");
  EXPECT_EQ(loaded->settings.dockerContainer, "web");

  // An explicit empty string clears a value.
  ASSERT_TRUE(st::handleConfigSet(env_, R"({"values":{"nginx_mode":"off","docker_container":""}})"));
  // The mode has to leave docker in the same call, since docker with an empty container is
  // refused.
  EXPECT_EQ(st::loadPluginSettings(env_)->settings.dockerContainer, "");

  // A broken file can still be replaced.
  writeFile("[");
  EXPECT_TRUE(st::handleConfigSet(env_, R"({"values":{"nginx_mode":"host"}})"));
  EXPECT_EQ(st::loadPluginSettings(env_)->settings.nginxMode, "host");

  // The submitted values are valid, so the failure is E_INTERNAL and not E_INVALID. TearDown works
  // on dir_, which still holds the path.
  env_.stateDir.clear();
  auto nodir = st::handleConfigSet(env_, R"({"values":{"nginx_mode":"off"}})");
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().code, "E_INTERNAL");
  EXPECT_EQ(nodir.error().message, "保存插件配置失败: TARV_STATE_DIR 未设置，无法保存插件配置");
}

// A settings file that does not load is kept beside the new one and named
// in a warning; keys the schema does not know are named too.
TEST_F(Settings, ConfigSetKeepsAFileThatDoesNotLoad) {
  struct Case {
    std::string name, file, cause;
  };
  const std::string path = (dir_ / "config.json").string();
  // The rows fail at three stages: JSON syntax, the type of a value, and validation of a
  // well-typed value, here a trailing slash. The first two causes stop before the parser's
  // wording.
  const Case cases[] = {
      {"not JSON", "{\"host_conf_dir\":", "解析插件配置 " + path + ": "},
      {"wrong type", R"({"host_conf_dir":7})", "解析插件配置 " + path + ": "},
      {"hand-edited value", R"({"nginx_mode":"docker","docker_container":"web","host_conf_dir":"/srv/nginx/conf.d/"})",
       "host_conf_dir 不能包含冗余路径分量（当前 \"/srv/nginx/conf.d/\"）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty directory per row makes the count of kept copies below belong to this row alone.
    fs::remove_all(dir_);
    writeFile(c.file);
    // The change leaves the broken key alone. The load at the end of the loop succeeds only if the
    // old bad value was not merged into the new file.
    auto r = st::handleConfigSet(env_, R"({"values":{"php_fpm_socket":"/run/php/php8.3-fpm.sock"}})");
    ASSERT_TRUE(r) << r.error().message;
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("config.json.bad.")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    // The suffix is eight digits, T, six digits, a dot, nine digits and Z. FullMatch anchors both
    // ends, so extra characters fail.
    EXPECT_TRUE(RE2::FullMatch(kept[0].filename().string(), R"(config\.json\.bad\.\d{8}T\d{6}\.\d{9}Z)")) << kept[0];
    std::ifstream in(kept[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.file);
    EXPECT_EQ(fs::status(kept[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // host_conf_dir was not submitted, so no directory warning may join this one, whether or not
    // the default directory exists on the machine.
    ASSERT_EQ((*r)["warnings"].size(), 1u) << r->dump();
    const std::string w = (*r)["warnings"][0];
    EXPECT_TRUE(w.starts_with("原插件配置无法读取（" + c.cause)) << w;
    EXPECT_TRUE(w.ends_with("），已保留为 " + kept[0].string() + "；本次未提交的设置已恢复默认值")) << w;
    EXPECT_EQ(st::loadPluginSettings(env_)->settings.phpFPMSocket, "/run/php/php8.3-fpm.sock");
  }

  // A change refused by validation keeps neither a copy nor a new file.
  fs::remove_all(dir_);
  writeFile("[");
  ASSERT_FALSE(st::handleConfigSet(env_, R"({"values":{"nginx_mode":"bogus"}})"));
  // The one entry is the broken config.json itself, so validation runs before the old file is set
  // aside.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // A loadable file gives no warning; unknown keys are named and ignored, and
  // a host_conf_dir that is not a directory is saved but said.
  fs::remove_all(dir_);
  // The raw string holds the JSON escape, so the third key is x"y. The unknown keys are reported
  // first and the directory last, although host_conf_dir stands between them.
  auto typo = st::handleConfigSet(env_, R"({"values":{"nginx_mdoe":"off","host_conf_dir":"/srv/c","x\"y":"1"}})");
  ASSERT_TRUE(typo);
  const auto& warnings = (*typo)["warnings"];
  ASSERT_EQ(warnings.size(), 3u) << warnings.dump();
  EXPECT_EQ(warnings[0], "未知的配置项 \"nginx_mdoe\" 已忽略");
  EXPECT_EQ(warnings[1], "未知的配置项 \"x\\\"y\" 已忽略");
  // rfind with position 0 can match only at the start, which makes it a prefix test; the system's
  // error text after the bracket is looked for separately.
  EXPECT_EQ(
      warnings[2].get<std::string>().rfind("host_conf_dir \"/srv/c\" 不是已存在的目录：站点配置写入前请先创建它（", 0),
      0u)
      << warnings[2];
  EXPECT_NE(warnings[2].get<std::string>().find("No such file or directory"), std::string::npos) << warnings[2];
  EXPECT_EQ(st::loadPluginSettings(env_)->settings.nginxMode, "auto");
  EXPECT_EQ(st::loadPluginSettings(env_)->settings.hostConfDir, "/srv/c");
  const std::string file = (dir_ / "config.json").string();
  // The second path is the config.json saved above: it exists but is a file, so existence alone
  // does not silence the warning.
  for (const auto& [dir, warned] : {std::pair{fs::temp_directory_path().string(), false}, std::pair{file, true}}) {
    auto set = st::handleConfigSet(env_, R"({"values":{"host_conf_dir":")" + dir + R"("}})");
    ASSERT_TRUE(set) << dir;
    EXPECT_EQ((*set)["warnings"].size(), warned ? 1u : 0u) << dir << " " << (*set)["warnings"].dump();
  }
}

TEST_F(Settings, ConfigGet) {
  auto g = st::handleConfigGet(env_);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)["source"], "default");
  const auto& fields = (*g)["schema"]["fields"];
  // The indexes below are positions in this array, so inserting or moving a field means changing
  // them too.
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ((*g)["schema"]["title"], "nginx 集成");
  EXPECT_EQ(fields[0].dump(),
            R"({"key":"nginx_mode","label":"nginx 运行方式","type":"select","default":"auto","required":true,)"
            R"("help":"auto：先找宿主 nginx，找不到再找运行中的 nginx 容器；也可强制 host / docker / off",)"
            R"("options":["auto","host","docker","off"]})");
  EXPECT_EQ(fields[4]["placeholder"], "/run/php/php8.3-fpm.sock");
  EXPECT_FALSE(fields[2].contains("placeholder"));
  EXPECT_EQ((*g)["values"].dump(),
            R"({"nginx_mode":"auto","docker_container":"","docker_conf_dir":"/etc/nginx/conf.d",)"
            R"("host_conf_dir":"/etc/nginx/conf.d","php_fpm_socket":""})");

  writeFile(R"({"nginx_mode":"bogus"})");
  auto bad = st::handleConfigGet(env_);
  ASSERT_FALSE(bad);
  // The same validation text that a save reports as E_INVALID is E_INTERNAL here, because the bad
  // value was stored and not sent by the caller. Reading does not fall back to defaults.
  EXPECT_EQ(bad.error().code, "E_INTERNAL");
  EXPECT_EQ(bad.error().message, "读取插件配置失败: nginx_mode 只能是 auto/host/docker/off（当前 \"bogus\"）");
}

TEST(SiteRoot, InstallDirectory) {
  // The warnings are once per process, so each case runs in a child process.
  struct Case {
    const char* install;
    std::string root, base;
    bool under, warns;
  };
  // An empty install directory falls back to /var/www silently; a trailing slash, a ".." or an "@"
  // does so with a warning. Only the clean path yields sites/<domain> below itself.
  const Case cases[] = {
      {"", "/var/www/example.com", "/var/www", false, false},
      {"/opt/app", "/opt/app/sites/example.com", "/opt/app/sites", true, false},
      {"/opt/app/", "/var/www/example.com", "/var/www", false, true},
      {"/opt/app/../x", "/var/www/example.com", "/var/www", false, true},
      {"/opt/a@b", "/var/www/example.com", "/var/www", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install);
    // EXPECT_EXIT needs the statement to end the process, hence std::exit on both paths. Code 3
    // marks a wrong value.
    auto child = [&c] {
      st::Environment env;
      env.installDir = c.install;
      auto [root, under] = st::defaultSiteRoot(env, "example.com");
      st::defaultSiteRoot(env, "example.com");  // a second look warns no more
      bool ok = root == c.root && under == c.under && st::defaultSiteRootBase(env) == c.base;
      std::exit(ok ? 0 : 3);
    };
    // The pattern is searched for in the child's stderr, so the anchors make it cover the whole
    // output: exactly one line, or nothing. A second warning would break the match.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
                c.warns ? "^\\[WARN\\] TARV_INSTALL_DIR=\"[^\n]*\" 非法[^\n]*\n$" : "^$");
  }
  st::Environment env;
  env.installDir = "/opt/app";
  EXPECT_FALSE(st::siteRootOutsideInstall(env, "/opt/app/sites/x"));
  EXPECT_FALSE(st::siteRootOutsideInstall(env, "/opt/app"));
  // "/opt/apple" begins with the text "/opt/app" but is another directory, so whole path
  // components are compared.
  EXPECT_TRUE(st::siteRootOutsideInstall(env, "/opt/apple"));
  EXPECT_FALSE(st::siteRootOutsideInstall(env, ""));
  env.installDir.clear();
  EXPECT_FALSE(st::siteRootOutsideInstall(env, "/srv/x"));
}

// The one place that reads this process's variables: each into its own
// field as set, blanks and all, and "" when unset.
TEST(ReadEnvironment, EachVariableIntoItsField) {
  using Field = std::string st::Environment::*;
  // A variable that readEnvironment reads needs a row here. Otherwise it is not cleared below, and
  // the comparisons with an empty Environment depend on the caller's shell.
  const std::vector<std::pair<const char*, Field>> vars = {
      {"TARV_STATE_DIR", &st::Environment::stateDir},
      {"TARV_NGINX_MODE", &st::Environment::nginxMode},
      {"TARV_DOCKER_CONTAINER", &st::Environment::dockerContainer},
      {"TARV_DOCKER_CONF_DIR", &st::Environment::dockerConfDir},
      {"TARV_HOST_CONF_DIR", &st::Environment::hostConfDir},
      {"TARV_SITE_CONF_DIR", &st::Environment::siteConfDir},
      {"TARV_SITE_PHP_FPM_SOCKET", &st::Environment::phpFpmSocket},
      {"TARV_SITE_PHP_SOCKET_DIRS", &st::Environment::phpSocketDirs},
      {"TARV_NGINX_TEST_CMD", &st::Environment::nginxTestCmd},
      {"TARV_NGINX_RELOAD_CMD", &st::Environment::nginxReloadCmd},
      {"TARV_NGINX_DUMP_CMD", &st::Environment::nginxDumpCmd},
      {"TARV_KERNEL_SOCK", &st::Environment::kernelSock},
      {"TARV_PLUGIN_ID", &st::Environment::pluginId},
      {"TARV_PLUGIN_TOKEN", &st::Environment::pluginToken},
      {"TARV_INSTALL_DIR", &st::Environment::installDir},
      {"TARV_PLUGIN_DATA", &st::Environment::pluginData},
      {"TARV_TEST_KILL_AT_FILE_STEP", &st::Environment::killAtFileStep},
  };
  tarv::testsupport::EnvGuard env;
  for (const auto& [name, field] : vars) env.unset(name);
  EXPECT_EQ(st::readEnvironment(), st::Environment{});
  for (const auto& [name, field] : vars) {
    SCOPED_TRACE(name);
    // The outer blanks show that nothing is trimmed at this level; loadPluginSettings does that
    // later.
    const std::string value = std::string(" ") + name + " value ";
    env.set(name, value);
    st::Environment want;
    want.*field = value;
    // Comparing whole structs also catches a value that lands in a second field.
    EXPECT_EQ(st::readEnvironment(), want);
    env.set(name, "");
    EXPECT_EQ(st::readEnvironment(), st::Environment{});
    env.unset(name);
  }
}
