// Reading what the running nginx is from its files: the main configuration's
// pid file and error logs, /proc's stat lines, a container's process listing
// (through a fake docker), the listening tables and a dump's names.
#include "nginx/master.h"

#include <gtest/gtest.h>

#include <fstream>

#include "nginx/command.h"
#include "nginx/ports.h"
#include "support/env_guard.h"
#include "support/fake_command.h"
#include "support/temp_dir.h"

namespace tarv::nginx {
namespace {

using testsupport::EnvGuard;
using testsupport::TempDir;
using testsupport::writeScript;

// The stream is a temporary, so the file is truncated, written and closed by the end of the
// statement, before the tested code opens it.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(MainConfigFacts, MainContextOnlyWithIncludesAndThePrefix) {
  TempDir dir;
  write(dir / "modules.conf", "error_log logs/from-include.log;\n");
  // Each /wrong/ path sits where a reader blind to context would pick it up: in a comment, in http
  // and in a server block. The quoted pid path contains a blank and has to stay one argument. The
  // include is read in place, which puts its error_log ahead of the one at the end.
  write(dir / "nginx.conf",
        "# pid /wrong/commented.pid;\n"
        "user root; worker_processes 1;\n"
        "pid \"run/my nginx.pid\";\n"
        "include " +
            (dir / "modules.conf") +
            ";\n"
            "events { worker_connections 16; }\n"
            "http {\n  error_log /wrong/http.log;\n  server { pid /wrong/server.pid; }\n}\n"
            "error_log /var/log/main.log warn;\n");
  // Relative names are resolved against the -p prefix: nginx.conf becomes the file in dir, and so
  // do the pid path and the log path from the included file.
  const auto cmd = parseNginxCommandLine({"/usr/sbin/nginx", "-p", dir.path() + "/", "-c", "nginx.conf"});
  EXPECT_EQ(cmd.program, "/usr/sbin/nginx");
  EXPECT_EQ(cmd.confFile, dir / "nginx.conf");
  const auto facts = readMainConfigFacts(cmd);
  EXPECT_EQ(facts.pidFile, dir / "run/my nginx.pid");
  EXPECT_EQ(facts.errorLogs, (std::vector<std::string>{dir / "logs/from-include.log", "/var/log/main.log"}));

  // -g adds main-context directives; without a pid anywhere the default.
  write(dir / "bare.conf", "events {}\n");
  // Here -c is joined to its value, which must work like the separate form. stderr names no file,
  // so the default log path is what remains.
  const auto g =
      readMainConfigFacts(parseNginxCommandLine({"nginx", "-c" + (dir / "bare.conf"), "-g", "error_log stderr;"}));
  EXPECT_EQ(g.pidFile, "/run/nginx.pid");
  EXPECT_EQ(g.errorLogs, std::vector<std::string>{"/var/log/nginx/error.log"});
}

TEST(ProcStat, ParentAndStartBehindACommandWithBrackets) {
  // The command field may itself hold blanks and brackets, so fields can be counted only from the
  // last closing bracket. After "(b)" come the state S and the parent 4200; the start time is
  // field 22 of the line, 987654.
  const std::string line =
      "4242 (nginx: a) (b) S 4200 4200 4200 0 -1 4194624 100 0 0 0 1 2 0 0 20 0 1 0 987654 10000000 300";
  auto s = parseProcStat(line);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ppid, 4200);
  EXPECT_EQ(s->startTicks, 987654u);
  // A line that ends before the start time gives no result rather than a partial one.
  EXPECT_FALSE(parseProcStat("4242 (short) S 1 2"));
}

// Same layout as a real stat line, with only pid, parent and start time (field 22) variable.
std::string statLine(int pid, int ppid, int start) {
  return std::to_string(pid) + " (nginx) S " + std::to_string(ppid) + " 1 1 0 -1 4194624 100 0 0 0 1 2 0 0 20 0 1 0 " +
         std::to_string(start) + " 1000 30";
}

TEST(ContainerSight, LooksThroughDockerExec) {
  TempDir bin;
  EnvGuard env;
  // The fake docker is found first, while the system directories stay on the path because the
  // script needs cat.
  env.set("PATH", bin.path() + ":/usr/bin:/bin");
  // Each entry is a stat line, a tab and the process title. Pid 1 is the master, and 30 and 31
  // name it as their parent.
  const std::string listing = statLine(1, 0, 100) + "\tnginx: master process nginx -g daemon off;\n" +
                              statLine(30, 1, 500) + "\tnginx: worker process is shutting down\n" +
                              statLine(31, 1, 900) + "\tnginx: worker process\n" + statLine(77, 5, 900) +
                              "\tnginx: worker process\n";
  write(bin / "listing", listing);
  // The script records its arguments and prints the listing file, so rewriting that file changes
  // what the next look sees without touching the script.
  writeScript(bin / "docker", "printf '%s\\n' \"$*\" >> '" + (bin / "args") + "'\ncat '" + (bin / "listing") + "'");
  auto sight = openContainerSight("web");
  MasterLook l = sight->look();
  ASSERT_TRUE(l.running()) << l.why;
  EXPECT_EQ(l.master, 1);
  ASSERT_EQ(l.children.size(), 2u);  // pid 77 belongs to another parent
  EXPECT_TRUE(l.children[0].shuttingDown());
  // Worker 30 started at 500 but is shutting down, so the generation comes from worker 31, which
  // started at 900.
  EXPECT_EQ(l.servingGenerationTicks(), 900u);
  std::ifstream args(bin / "args");
  std::string first;
  std::getline(args, first);
  EXPECT_TRUE(first.starts_with("exec web sh -c ")) << first;

  // No master listed, or docker failing: nothing can be told.
  write(bin / "listing", statLine(31, 1, 900) + "\tnginx: worker process\n");
  // A worker line without its master is not taken as proof that nginx is down: the state is
  // kUnseen, not kNotRunning.
  EXPECT_EQ(sight->look().state, MasterLook::State::kUnseen);
  writeScript(bin / "docker", "echo 'Error: no such container' >&2; exit 125");
  l = sight->look();
  EXPECT_EQ(l.state, MasterLook::State::kUnseen);
  EXPECT_NE(l.why.find("docker exec web"), std::string::npos) << l.why;
}

TEST(HostSight, ScriptsAreNotNginxAndAStalePidFileIsNotRunning) {
  TempDir dir;
  writeScript(dir / "nginx", "exit 0");
  // A shell script is not the nginx program itself, so the look gives kUnseen, although no master
  // was found either.
  EXPECT_EQ(openHostSight({dir / "nginx"})->look().state, MasterLook::State::kUnseen);

  write(dir / "nginx.conf", "pid " + (dir / "nginx.pid") + ";\nevents {}\n");
  const std::string real = "/bin/true";  // an ELF program standing in for nginx
  // With an ELF program the configuration is read and the pid file decides. While that file is
  // absent the state is kNotRunning, and the reason names the path.
  auto sight = openHostSight({real, "-c", dir / "nginx.conf"});
  MasterLook l = sight->look();
  EXPECT_EQ(l.state, MasterLook::State::kNotRunning);
  EXPECT_EQ(l.why, "pid 文件 " + (dir / "nginx.pid") + " 不存在");
  // This number is above the highest pid Linux can give out, so no live process can have it.
  write(dir / "nginx.pid", "999999999\n");
  l = sight->look();
  EXPECT_EQ(l.state, MasterLook::State::kNotRunning);
  EXPECT_NE(l.why.find("已不存在"), std::string::npos) << l.why;
}

TEST(ListeningTables, PortsOfListenersOnly) {
  // Ports are in hex: 1F90 is 8080 and 1F91 is 8081. State 0A is listening and 01 is established,
  // so row 1 has the right port but its inode 222 must not appear. Addresses are in reversed byte
  // order, 0100007F being 127.0.0.1.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0\n"
      "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 222 1 0\n"
      "   2: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 333 1 0\n";
  EXPECT_EQ(listeningInodes(tcp, 8080, false), std::vector<std::string>{"111"});
  EXPECT_EQ(listeningInodes(tcp, 8081, false), std::vector<std::string>{"333"});
  EXPECT_TRUE(listeningInodes(tcp, 80, false).empty());
  // The final group 01000000 is ::1 in the same reversed order. The last argument, true, marks the
  // text as the IPv6 table.
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 444 1 0\n"
      "   1: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 555 1 0\n";
  // [::]:8080 may take IPv4 too; [::1]:8080 cannot.
  EXPECT_EQ(listeningInodes(tcp6, 8080, true), std::vector<std::string>{"444"});
}

TEST(DumpReading, ListenPortsAndTheFilesOfAName) {
  const std::string dump =
      "# configuration file /etc/nginx/nginx.conf:\n"
      "http { include /etc/nginx/conf.d/*.conf; }\n\n"
      "# configuration file /etc/nginx/conf.d/tarv-site-a.test.conf:\n"
      "server {\n    listen 8080;\n    server_name a.test;\n}\n"
      "# configuration file /etc/nginx/conf.d/hand.conf:\n"
      "server {\n    listen 127.0.0.1:8443 ssl;\n    server_name b.test a.test;\n    # server_name c.test;\n}\n";
  EXPECT_EQ(dumpListenPorts(dump), (std::vector<int>{8080, 8443}));
  EXPECT_EQ(filesDeclaringServerName(dump, "a.test"),
            (std::vector<std::string>{"/etc/nginx/conf.d/tarv-site-a.test.conf", "/etc/nginx/conf.d/hand.conf"}));
  EXPECT_TRUE(filesDeclaringServerName(dump, "c.test").empty());
}

}  // namespace
}  // namespace tarv::nginx
