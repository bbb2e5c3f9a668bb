/*
 * Exercises the checks that come before a write to nginx's conf.d. The configured host directory
 * must agree with the fixed one, and in docker mode the container's conf.d must be mounted from
 * that directory, which must be writable. Path logic is tested by tables, directory checks use
 * temporary directories, and the docker checks run a fake docker script that logs its arguments,
 * so a test can tell whether it was called. An empty optional lets the write go on; otherwise the
 * error's code is E_INVALID for a setup to be changed, or E_UPSTREAM when docker gives no usable
 * answer.
 */
#include "nginx/preflight.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/env_guard.h"
#include "support/fake_command.h"
#include "support/temp_dir.h"

namespace {

using namespace tarv::nginx;
using tarv::testsupport::EnvGuard;
using tarv::testsupport::TempDir;
using tarv::testsupport::writeScript;

TEST(CheckConfDirConsistency, Cases) {
  struct Tc {
    bool channel;
    std::string hostConfDir;
    std::string err;
  };
  // The message shows the cleaned path, so /srv/conf.d and /srv/x/../conf.d/ both lead to this one
  // text.
  const std::string fork =
      "配置路径分叉：内核受控写固定写入 /etc/nginx/conf.d，但 host_conf_dir=/srv/conf.d；请把 host_conf_dir 改为 "
      "/etc/nginx/conf.d（或恢复默认值）后重试。";
  // Without the channel a differing directory is accepted. With it, the paths are compared after
  // blanks, dot parts and extra slashes are removed, and a blank host_conf_dir counts as agreeing.
  const std::vector<Tc> cases = {
      {false, "/srv/conf.d", ""},
      {true, "/etc/nginx/conf.d", ""},
      {true, "/etc/nginx/conf.d/", ""},
      {true, " /etc/nginx/./conf.d//", ""},
      {true, "   ", ""},
      {true, "/srv/conf.d", fork},
      {true, "/srv/x/../conf.d/", fork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostConfDir);
    auto e = checkConfDirConsistency("/etc/nginx/conf.d", c.channel, c.hostConfDir);
    if (c.err.empty()) {
      // e->message is evaluated only if the expectation fails, which is when e holds an error.
      EXPECT_FALSE(e.has_value()) << e->message;
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->code, "E_INVALID");
      EXPECT_EQ(e->message, c.err);
    }
  }
}

TEST(MountHostPath, Cases) {
  using Mounts = std::vector<DockerMount>;
  struct Tc {
    std::string name;
    Mounts m;
    std::string path;
    std::optional<std::string> host;
  };
  // The longest destination that covers the path decides, and the rest of the path is added to its
  // source: with /srv/nginx on /etc/nginx, /etc/nginx/conf.d becomes /srv/nginx/conf.d. Covering
  // goes by whole path parts, so /etc/nginx/conf does not cover /etc/nginx/conf.d. A trailing
  // slash adds no length, which makes /etc/nginx/ and /etc/nginx a tie. A winner with an empty
  // source gives no host path; the search does not fall back to the parent mount.
  const std::vector<Tc> cases = {
      {"exact", {{"bind", "/srv/nginx/conf.d", "/etc/nginx/conf.d"}}, "/etc/nginx/conf.d", "/srv/nginx/conf.d"},
      {"parent mount", {{"bind", "/srv/nginx", "/etc/nginx"}}, "/etc/nginx/conf.d", "/srv/nginx/conf.d"},
      {"longest destination wins",
       {{"bind", "/srv/nginx", "/etc/nginx"}, {"bind", "/srv/confd", "/etc/nginx/conf.d"}},
       "/etc/nginx/conf.d",
       "/srv/confd"},
      {"longest wins whatever the order",
       {{"bind", "/srv/confd", "/etc/nginx/conf.d"}, {"bind", "/srv/nginx", "/etc/nginx"}},
       "/etc/nginx/conf.d",
       "/srv/confd"},
      {"equal lengths: the earlier wins",
       {{"bind", "/first", "/etc/nginx/"}, {"volume", "/second", "/etc/nginx"}},
       "/etc/nginx/conf.d",
       "/first/conf.d"},
      {"sibling prefix does not cover", {{"bind", "/srv/conf", "/etc/nginx/conf"}}, "/etc/nginx/conf.d", std::nullopt},
      // A mount without a host source over the path hides the host directory.
      {"tmpfs over a parent bind mount",
       {{"tmpfs", "", "/etc/nginx/conf.d"}, {"bind", "/srv/nginx", "/etc/nginx"}},
       "/etc/nginx/conf.d",
       std::nullopt},
      {"parent bind mount under a tmpfs, in either order",
       {{"bind", "/srv/nginx", "/etc/nginx"}, {"volume", "", "/etc/nginx/conf.d/"}},
       "/etc/nginx/conf.d",
       std::nullopt},
      {"tmpfs above the bind mount",
       {{"tmpfs", "", "/etc/nginx"}, {"bind", "/srv/confd", "/etc/nginx/conf.d"}},
       "/etc/nginx/conf.d",
       "/srv/confd"},
      {"tmpfs below the path does not cover it",
       {{"bind", "/srv/nginx", "/etc/nginx"}, {"tmpfs", "", "/etc/nginx/conf.d/cache"}},
       "/etc/nginx/conf.d",
       "/srv/nginx/conf.d"},
      {"deeper remainder cleaned", {{"bind", "/srv/root/", "/etc"}}, "/etc/nginx/conf.d", "/srv/root/nginx/conf.d"},
      {"no mounts", {}, "/etc/nginx/conf.d", std::nullopt},
      {"unrelated", {{"bind", "/data", "/var/lib/data"}}, "/etc/nginx/conf.d", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mountHostPath(c.m, c.path), c.host);
  }
}

TEST(DecodeMounts, Cases) {
  // Keys beyond type, source and destination are ignored.
  auto m = decodeMounts(
      R"([{"Type":"bind","Source":"/srv/a","Destination":"/etc/nginx/conf.d","Mode":"","RW":true,"Propagation":"rprivate"}])");
  ASSERT_TRUE(m.has_value()) << m.error();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0], (DockerMount{"bind", "/srv/a", "/etc/nginx/conf.d"}));
  // null means a container without mounts, not an error, and the line feed after it is accepted.
  auto none = decodeMounts("null\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(decodeMounts("[]")->empty());
  // An object in place of the list, a source of the wrong type and text ahead of the JSON are all
  // errors. Otherwise a warning mixed into the output could pass for a container without mounts.
  EXPECT_FALSE(decodeMounts("{}").has_value());
  EXPECT_FALSE(decodeMounts(R"([{"Source":1}])").has_value());
  EXPECT_FALSE(decodeMounts("Warning: x\n[]").has_value());
}

TEST(SameHostPath, CleanFormsAndLinks) {
  TempDir d;
  std::filesystem::create_directories(d / "real/conf.d");
  std::filesystem::create_directory_symlink(d / "real/conf.d", d / "link");
  EXPECT_TRUE(sameHostPath("/srv/a/", "/srv/./a"));  // no need to exist
  // Links are resolved on either side, so the order of the arguments and a trailing slash make no
  // difference.
  EXPECT_TRUE(sameHostPath(d / "link", d / "real/conf.d"));
  EXPECT_TRUE(sameHostPath(d / "real/conf.d", d / "link/"));
  EXPECT_FALSE(sameHostPath(d / "real", d / "link"));
  EXPECT_FALSE(sameHostPath(d / "missing", d / "real/conf.d"));
}

TEST(CheckWritableConfDir, Cases) {
  TempDir d;
  std::filesystem::create_directories(d / "conf.d");
  // The plain file serves twice below: as a target that is not a directory, and as a parent
  // through which no path can lead.
  std::ofstream(d / "file") << "x";
  std::filesystem::create_directory_symlink(d / "conf.d", d / "link");

  EXPECT_FALSE(checkWritableConfDir(d / "conf.d").has_value());
  EXPECT_FALSE(checkWritableConfDir(d / "link").has_value());
  EXPECT_TRUE(std::filesystem::is_empty(d / "conf.d"));  // the probe is gone

  auto missing = checkWritableConfDir(d / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->code, "E_INVALID");
  EXPECT_EQ(missing->message,
            "宿主的 conf.d 目录 " + (d / "missing") + " 不存在，请确认容器把 conf.d 挂载到了这个目录");
  auto file = checkWritableConfDir(d / "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->message, "宿主的 conf.d 路径不是目录: " + (d / "file"));
  auto under = checkWritableConfDir(d / "file/sub");
  ASSERT_TRUE(under.has_value());
  // The system's own error text follows the colon, so only the start is compared; rfind(text, 0)
  // == 0 means "begins with".
  EXPECT_EQ(under->message.rfind("宿主的 conf.d 目录 " + (d / "file/sub") + " 无法访问: ", 0), 0u) << under->message;
}

TEST(CheckWritableConfDir, ReadOnlyDirectory) {
  TempDir d;
  // The child below runs as another user and has to pass through this directory. Without access it
  // would fail here, before the missing write permission on conf.d came into play.
  chmod(d.path().c_str(), 0755);
  const std::string dir = d / "conf.d";
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0555);
  std::string message;
  if (geteuid() == 0) {
    // Root writes anywhere: check as user nobody in a child process.
    int p[2];
    // The child's memory is separate after fork, so its outcome travels back through this pipe as
    // code|message.
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      // The group has to be changed first: once the user id is given up, the process may no longer
      // change its group.
      std::string out = (setgid(65534) == 0 && setuid(65534) == 0) ? "" : "setuid failed";
      if (out.empty()) {
        auto e = checkWritableConfDir(dir);
        out = e ? e->code + "|" + e->message : "passed";
      }
      (void)!write(p[1], out.data(), out.size());
      // _exit runs no destructors, so d is not destroyed in the child while the parent still uses
      // the directory.
      _exit(0);
    }
    // The parent must close its own write end, or the read loop would never see the end of the
    // data. Waiting for the child comes after the loop, so a child still writing is not left
    // blocked.
    close(p[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    waitpid(pid, nullptr, 0);
  } else {
    auto e = checkWritableConfDir(dir);
    message = e ? e->code + "|" + e->message : "passed";
  }
  const std::string want = "E_INVALID|宿主的 conf.d 目录 " + dir + " 不可写: ";
  EXPECT_EQ(message.rfind(want, 0), 0u) << message;
  EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
  chmod(dir.c_str(), 0755);
}

// A fake docker that answers "inspect" from mounts-<name>.json files.
class DockerPreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.pathOnly(bin.path());
    // The loop in the script does nothing but leave the last argument, the container name, in
    // $last. If a mounts file exists for that name it is printed with status 0; otherwise the
    // script complains on stderr and exits with 1.
    writeScript(bin / "docker", "printf '%s\\n' \"$*\" >> '" + (bin / "docker.args") +
                                    "'\n"
                                    "for last; do :; done\n"
                                    "f='" +
                                    bin.path() +
                                    "/mounts-'\"$last\"'.json'\n"
                                    "if [ -f \"$f\" ]; then cat \"$f\"; exit 0; fi\n"
                                    "echo \"Error: No such container: $last\" >&2; exit 1");
    std::filesystem::create_directories(hostDir);
  }
  // A container exists for the fake docker once its file is written here. The text is stored as
  // given, so invalid JSON can be served too.
  void mounts(const std::string& name, const std::string& json) {
    std::ofstream(bin / ("mounts-" + name + ".json")) << json;
  }
  PluginSettings docker(std::string container, std::string host) {
    PluginSettings s;
    s.nginxMode = "docker";
    s.dockerContainer = std::move(container);
    s.hostConfDir = std::move(host);
    return s;
  }
  // If docker was never run there is no log file, and the unopened stream reads as an empty
  // string.
  std::string dockerArgs() {
    std::ifstream in(bin / "docker.args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir bin;
  TempDir data;
  // Must stay below data: members are initialised in the order of declaration, and this path is
  // built from it.
  std::string hostDir = data / "nginx/conf.d";
  EnvGuard env;
};

TEST_F(DockerPreflightTest, MountsDecideTheOutcome) {
  const std::string src = hostDir;
  std::filesystem::create_directories(data / "other");
  std::filesystem::create_directory_symlink(hostDir, data / "link");
  // The raw string is closed and reopened around the path, so the JSON names directories that
  // really exist on this host.
  mounts("exact", R"([{"Type":"bind","Source":")" + src + R"(","Destination":"/etc/nginx/conf.d"}])");
  mounts("parent", R"([{"Type":"bind","Source":")" + data.path() + R"(/nginx","Destination":"/etc/nginx"}])");
  // /etc/nginx comes from one directory and conf.d inside it from another. The inner mount has to
  // decide, so giving data/other as the host directory fails and the message names src.
  mounts("nested", R"([{"Type":"bind","Source":")" + data.path() + R"(/other","Destination":"/etc/nginx"},)" +
                       R"({"Type":"bind","Source":")" + src + R"(","Destination":"/etc/nginx/conf.d"}])");
  mounts("none", "null");
  mounts("sibling", R"([{"Type":"bind","Source":")" + src + R"(","Destination":"/etc/nginx/conf"}])");
  mounts("broken", "not json");
  // conf.d a tmpfs over a bind-mounted /etc/nginx, as docker inspect reports it.
  mounts("tmpfs", R"([{"Type":"bind","Source":")" + data.path() +
                      R"(/nginx","Destination":"/etc/nginx","Mode":"","RW":true,"Propagation":"rprivate"},)" +
                      R"({"Type":"tmpfs","Source":"","Destination":"/etc/nginx/conf.d","Mode":"","RW":true,)" +
                      R"("Propagation":""}])");

  struct Tc {
    std::string container;
    std::string host;
    std::string code;
    std::string message;  // prefix
  };
  // An empty code means that the write may go on. For a mismatch the message offers the mounted
  // source as the value to set. The last row differs from the mount as well but reports the
  // missing directory, so that finding takes precedence over the comparison. The "missing" and
  // "broken" rows give E_UPSTREAM, since nothing is known about the mounts.
  const std::vector<Tc> cases = {
      {"exact", hostDir, "", ""},
      {"parent", hostDir, "", ""},
      {"nested", hostDir, "", ""},
      {"exact", data / "link", "", ""},  // a symbolic link to the mounted source
      {"exact", data / "other", "E_INVALID",
       "容器 exact 的 /etc/nginx/conf.d 实际来自宿主 " + src + "，与 host_conf_dir=" + (data / "other") +
           " 不一致；请把 host_conf_dir 改为 " + src},
      {"nested", data / "other", "E_INVALID",
       "容器 nested 的 /etc/nginx/conf.d 实际来自宿主 " + src + "，与 host_conf_dir=" + (data / "other") +
           " 不一致；请把 host_conf_dir 改为 " + src},
      {"none", hostDir, "E_INVALID",
       "容器 none 没有把 /etc/nginx/conf.d 挂载到宿主目录；请用 -v <宿主目录>:/etc/nginx/conf.d 启动容器（当前 "
       "host_conf_dir=" +
           hostDir + "）"},
      {"sibling", hostDir, "E_INVALID", "容器 sibling 没有把 /etc/nginx/conf.d 挂载到宿主目录"},
      {"tmpfs", hostDir, "E_INVALID",
       "容器 tmpfs 没有把 /etc/nginx/conf.d 挂载到宿主目录；请用 -v <宿主目录>:/etc/nginx/conf.d 启动容器（当前 "
       "host_conf_dir=" +
           hostDir + "）"},
      {"missing", hostDir, "E_UPSTREAM",
       "容器 missing 不存在或 docker 不可用（docker inspect 失败）：Error: No such container: missing"},
      {"broken", hostDir, "E_UPSTREAM", "解析容器挂载信息失败: "},
      {"exact", data / "absent", "E_INVALID", "宿主的 conf.d 目录 " + (data / "absent") + " 不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container + " " + c.host);
    auto e = preflightDockerWrite(docker(c.container, c.host));
    if (c.code.empty()) {
      EXPECT_FALSE(e.has_value()) << e->message;
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->code, c.code);
      EXPECT_EQ(e->message.rfind(c.message, 0), 0u) << e->message;
    }
  }
  // The query is limited to containers and to their mounts as JSON, and the name comes last, where
  // the fake docker looks for it.
  EXPECT_NE(dockerArgs().find("inspect --type container --format {{json .Mounts}} exact\n"), std::string::npos);
}

TEST_F(DockerPreflightTest, LongDockerErrorIsCut) {
  // The script writes 5000 bytes to stderr; the message keeps the first 4096 and puts a note in
  // place of the other 904.
  writeScript(bin / "docker", "i=0; while [ $i -lt 5000 ]; do printf 'e'; i=$((i+1)); done >&2; exit 1");
  auto e = inspectContainerMounts("web");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message,
            "容器 web 不存在或 docker 不可用（docker inspect 失败）：" + std::string(4096, 'e') + "…（输出截断）");
}

TEST_F(DockerPreflightTest, NoDockerProgram) {
  // With no program to start, the error has the same code and opening as a failed inspect, and the
  // detail after it must still mention docker.
  std::filesystem::remove(bin / "docker");
  auto e = inspectContainerMounts("web");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code, "E_UPSTREAM");
  EXPECT_EQ(e.error().message.rfind("容器 web 不存在或 docker 不可用（docker inspect 失败）：", 0), 0u);
  EXPECT_NE(e.error().message.find("docker"), std::string::npos);
}

TEST_F(DockerPreflightTest, OtherModesSkipTheDockerChecks) {
  for (const char* mode : {"host", "auto", "off"}) {
    // Container and directory are both bad, so a docker check that ran by mistake would return an
    // error. The empty argument log below shows that docker was not even called.
    PluginSettings s = docker("missing", data / "absent");
    s.nginxMode = mode;
    EXPECT_FALSE(preflightWrite("/etc/nginx/conf.d", false, s).has_value()) << mode;
  }
  EXPECT_EQ(dockerArgs(), "");
}

TEST_F(DockerPreflightTest, PreflightWriteChecksConsistencyFirst) {
  // Both checks would fail with these settings: the container does not exist, and hostDir is not
  // /etc/nginx/conf.d. The error that comes back therefore shows which check ran first.
  auto s = docker("missing", hostDir);
  auto e = preflightWrite("/etc/nginx/conf.d", true, s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message.rfind("配置路径分叉：", 0), 0u) << e->message;
  // A path mismatch ends the preflight before docker is asked.
  EXPECT_EQ(dockerArgs(), "");
  // The same settings without the channel pass the path check and go on to fail at docker.
  auto e2 = preflightWrite("/etc/nginx/conf.d", false, s);
  ASSERT_TRUE(e2.has_value());
  EXPECT_EQ(e2->code, "E_UPSTREAM");
}

}  // namespace
