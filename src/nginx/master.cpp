/*
 * Finds the nginx master and its children, on the host through the pid file and /proc, in a
 * container through docker exec, and reports them as a MasterLook. On the host, the reload
 * command's arguments lead to the main configuration file, whose main-context directives name the
 * pid file and the error logs; looks and log reads work from these facts. A log mark has to be
 * taken before the reload, since the later read starts from the sizes it recorded. servingSince
 * turns one look into the time the current generation of workers started.
 */
#include "nginx/master.h"

#include <dirent.h>
#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace tarv::nginx {

namespace {

// Bounds nested includes, so a file that includes itself does not recurse forever. Starting
// collectFacts at this depth turns includes off altogether.
constexpr int kIncludeDepth = 8;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string absoluteIn(const std::string& prefix, const std::string& path) {
  // An empty path stays empty instead of turning into the prefix itself. With the prefix
  // "/etc/nginx", "conf.d/a.conf" becomes "/etc/nginx/conf.d/a.conf".
  if (path.empty() || path.front() == '/') return path;
  return base::joinPath(prefix, path);
}

// Adds what one text declares to facts and descends into its includes in place, so directives are
// met in the order nginx reads them. A later pid replaces an earlier one, while error logs
// accumulate.
void collectFacts(const std::string& text, const std::string& prefix, int depth, MainConfigFacts& facts) {
  for (const auto& d : mainContextDirectives(text)) {
    if (d.size() < 2) continue;
    if (d[0] == "pid") {
      facts.pidFile = absoluteIn(prefix, d[1]);
    } else if (d[0] == "error_log") {
      // "stderr" and "syslog:…" are not files the plugin can read.
      if (d[1] != "stderr" && !d[1].starts_with("syslog:") && !d[1].starts_with("memory:"))
        facts.errorLogs.push_back(absoluteIn(prefix, d[1]));
    } else if (d[0] == "include" && depth < kIncludeDepth) {
      glob_t g{};
      const std::string pattern = absoluteIn(prefix, d[1]);
      // A pattern without matches makes glob return non-zero and is passed over, and a matched
      // file that cannot be read is skipped, so the facts may be partial but collecting goes on.
      if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) {
          if (auto inc = base::readFile(g.gl_pathv[i])) collectFacts(*inc, prefix, depth + 1, facts);
        }
      }
      ::globfree(&g);
    }
  }
}

// A whole small file; none when it cannot be read. (A /proc file of a
// process that exits while it is read fails with ESRCH: as gone.)
std::optional<std::string> readSmall(const std::string& path) {
  auto r = base::readFile(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The title of a process: its command line with the NULs as blanks, trimmed.
std::string titleOf(std::string cmdline) {
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  return std::string(base::trimSpace(cmdline));
}

// The whole trimmed text has to be one positive number that fits: "123\n" gives 123, while "12a",
// "0", "-5" and an overflowing number give none. The /proc scan relies on this to drop names that
// are not processes.
std::optional<pid_t> parsePid(std::string_view text) {
  text = base::trimSpace(text);
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || p != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Sees a master running on this machine. The pid file and /proc are read afresh at each look, but
// the configuration facts and the program test are cached on first use, so a pid or error_log
// directive changed later needs a new object. The caches are filled from const methods without a
// lock.
class HostSight final : public MasterSight {
 public:
  HostSight(NginxCommandLine cmd, std::string procRoot) : cmd_(std::move(cmd)), proc_(std::move(procRoot)) {}

  MasterLook look() const override {
    MasterLook l;
    if (!isProgram()) {
      l.why = "重载命令 " + cmd_.program + " 不是可执行的 nginx 程序";
      l.standIn = true;
      return l;
    }
    const MainConfigFacts& f = facts();
    auto pidText = base::readFile(f.pidFile);
    if (!pidText) {
      if (pidText.error().notExist()) {
        l.state = MasterLook::State::kNotRunning;
        l.why = "pid 文件 " + f.pidFile + " 不存在";
      } else {
        l.why = "无法读取 pid 文件 " + f.pidFile + "：" + pidText.error().text;
      }
      return l;
    }
    auto pid = parsePid(*pidText);
    if (!pid) {
      l.state = MasterLook::State::kNotRunning;
      l.why = "pid 文件 " + f.pidFile + " 中没有有效的进程号";
      return l;
    }
    const std::string dir = proc_ + "/" + std::to_string(*pid);
    auto cmdline = readSmall(dir + "/cmdline");
    if (!cmdline) {
      // An unreadable cmdline can mean a dead process or a /proc that is not there; only the first
      // says anything about nginx, so the root is tested before the process is declared gone.
      struct stat st {};
      if (::stat(proc_.c_str(), &st) != 0) {
        l.why = "无法读取 " + proc_;
        return l;
      }
      l.state = MasterLook::State::kNotRunning;
      l.why = fmt::format("pid 文件 {} 记录的进程 {} 已不存在", f.pidFile, *pid);
      return l;
    }
    // A stale pid file may name a number the kernel has since given to another process, so the
    // title has to mention nginx as well.
    if (titleOf(*cmdline).find("nginx") == std::string::npos) {
      l.state = MasterLook::State::kNotRunning;
      l.why = fmt::format("pid 文件 {} 记录的进程 {} 不是 nginx", f.pidFile, *pid);
      return l;
    }
    l.state = MasterLook::State::kRunning;
    l.master = *pid;
    for (pid_t c : childrenOf(*pid)) {
      const std::string cdir = proc_ + "/" + std::to_string(c);
      auto stat = readSmall(cdir + "/stat");
      auto title = readSmall(cdir + "/cmdline");
      if (!stat || !title) continue;  // gone meanwhile
      auto ps = parseProcStat(*stat);
      // A child may exit after it was listed and its number be reused, so the parent is checked
      // again from the stat just read.
      if (!ps || ps->ppid != *pid) continue;
      l.children.push_back(NginxProcess{c, titleOf(std::move(*title)), ps->startTicks});
    }
    return l;
  }

  LogMark markLog() const override {
    LogMark m;
    for (const auto& p : facts().errorLogs) {
      struct stat st {};
      // A size of -1 records a log that did not exist yet; logSince then reads it from the start,
      // as everything in it is new.
      m.sizes.emplace_back(p, ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1);
    }
    return m;
  }

  std::string logSince(const LogMark& mark) const override {
    std::string out;
    for (const auto& [path, size] : mark.sizes) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      in.seekg(0, std::ios::end);
      const std::int64_t now = in.tellg();
      // A log rotated meanwhile is read from its start.
      const std::int64_t from = size < 0 || now < size ? 0 : size;
      // With a marked size of 500, a log now at 800 bytes is read from 500; one now at 200 has
      // shrunk and is read from 0. An unchanged log adds nothing.
      if (now <= from) continue;
      constexpr std::int64_t kMaxRead = 1 << 20;
      // Of more than 1 MiB of new text only the last 1 MiB is read, so the first line returned may
      // be cut.
      in.seekg(std::max(from, now - kMaxRead));
      std::string part(static_cast<std::size_t>(now - std::max(from, now - kMaxRead)), '\0');
      in.read(part.data(), static_cast<std::streamsize>(part.size()));
      // The file may shrink between measuring and reading; trimming to the bytes received keeps
      // padding NULs out of the text.
      part.resize(static_cast<std::size_t>(in.gcount()));
      out += part;
    }
    return out;
  }

  std::string whereToLook() const override {
    const MainConfigFacts& f = facts();
    if (f.errorLogs.empty()) return "请查看 nginx 的 error_log";
    std::string logs;
    for (const auto& p : f.errorLogs) logs += (logs.empty() ? "" : "、") + p;
    return "请查看 nginx 的 error_log（" + logs + "）";
  }

  std::chrono::milliseconds pollInterval() const override { return std::chrono::milliseconds(5); }

 private:
  // The master's children: /proc/<pid>/task/<pid>/children where the kernel
  // keeps it, else every process whose parent is the master.
  std::vector<pid_t> childrenOf(pid_t master) const {
    std::vector<pid_t> out;
    const std::string p = proc_ + "/" + std::to_string(master) + "/task/" + std::to_string(master) + "/children";
    // An empty file is an answer too: a master without children gives an empty list, and the
    // slower scan of all processes is not made.
    if (auto text = readSmall(p)) {
      for (auto f : base::fields(*text))
        if (auto c = parsePid(f)) out.push_back(*c);
      return out;
    }
    for (pid_t c : processIds(proc_)) {
      auto stat = readSmall(proc_ + "/" + std::to_string(c) + "/stat");
      if (!stat) continue;
      if (auto ps = parseProcStat(*stat); ps && ps->ppid == master) out.push_back(c);
    }
    return out;
  }

  // Whether the command runs a program (an ELF file), not a script or a
  // stand-in whose pid file would be some other nginx's.
  bool isProgram() const {
    if (!program_) {
      // Set to false first, so a program that is not found, or a file shorter than four bytes,
      // counts as no program.
      program_ = false;
      if (auto path = base::lookPath(cmd_.program)) {
        std::ifstream in(*path, std::ios::binary);
        char magic[4] = {};
        // The ELF magic is written as two literals because the E would otherwise be read as
        // another digit of the hex escape.
        program_ = in.read(magic, 4) && std::string_view(magic, 4) ==
                                            "\x7f"
                                            "ELF";
      }
    }
    return *program_;
  }

  // Read on first use: a request that does not reload never reads them.
  const MainConfigFacts& facts() const {
    if (!facts_) facts_ = readMainConfigFacts(cmd_);
    return *facts_;
  }

  NginxCommandLine cmd_;
  std::string proc_;
  mutable std::optional<MainConfigFacts> facts_;
  mutable std::optional<bool> program_;
};

// Sees a master inside a container. It offers no log text, so ReloadWatch::confirm cannot learn
// why a reload was refused and reports missing new workers once its time is up.
class ContainerSight final : public MasterSight {
 public:
  explicit ContainerSight(std::string container) : container_(std::move(container)) {}

  MasterLook look() const override {
    // The container's name is an argument of its own, so no shell on the host interprets it.
    // Standard error is discarded to keep stray messages out of the listing that gets parsed.
    auto r = base::runProcess({"docker", "exec", container_, "sh", "-c", kContainerListScript},
                              base::ProcessOptions{std::chrono::seconds(10), base::StderrMode::kDiscard});
    if (r.err) {
      MasterLook l;
      l.why = "docker exec " + container_ + " 列出 nginx 进程失败：" + r.err->text;
      return l;
    }
    return containerLook(r.output, container_);
  }

  LogMark markLog() const override { return {}; }
  std::string logSince(const LogMark&) const override { return {}; }
  std::string whereToLook() const override {
    return "请查看 docker logs " + container_ + " 与容器内 nginx 的 error_log";
  }
  // Ten times the host's interval, because each look starts a docker exec instead of reading a few
  // files.
  std::chrono::milliseconds pollInterval() const override { return std::chrono::milliseconds(50); }

 private:
  std::string container_;
};

}  // namespace

// Prints one line for each process whose title starts with "nginx:": its stat line, a tab, its
// title. containerLook depends on that tab and order. A process that exits before its stat is read
// prints nothing. The doubled backslashes leave the escapes for tr and printf to interpret.
const char* const kContainerListScript =
    "for d in /proc/[0-9]*; do t=$(tr '\\000' ' ' < \"$d/cmdline\" 2>/dev/null); case \"$t\" in nginx:*) "
    "s=$(cat \"$d/stat\" 2>/dev/null) && printf '%s\\t%s\\n' \"$s\" \"$t\";; esac; done";

// The earliest start among workers still taking connections, or 0 when there is none. With an old
// worker from tick 900 shutting down and new ones from 1500 and 1502, the answer is 1500.
std::uint64_t MasterLook::servingGenerationTicks() const {
  std::uint64_t earliest = 0;
  for (const auto& c : children) {
    if (!c.worker() || c.shuttingDown()) continue;
    if (earliest == 0 || c.startTicks < earliest) earliest = c.startTicks;
  }
  return earliest;
}

// Splits configuration text into directives and keeps those outside any block, each as its name
// followed by its arguments. "pid /run/n.pid; http { include x; }" gives the single entry {"pid",
// "/run/n.pid"}. Text at the end without a closing ";" is not returned.
std::vector<std::vector<std::string>> mainContextDirectives(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  int depth = 0;
  const auto endWord = [&] {
    if (inWord) words.push_back(std::move(word));
    word.clear();
    inWord = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "#" starts a comment only where a word could start; in "a#b" it is part of the word.
    if (c == '#' && !inWord) {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (isSpace(c)) {
      endWord();
    } else if (c == ';') {
      endWord();
      if (depth == 0 && !words.empty()) out.push_back(std::move(words));
      // Clearing drops directives that ended inside a block and resets the vector after the move
      // above.
      words.clear();
    } else if (c == '{') {
      endWord();
      words.clear();
      ++depth;
    } else if (c == '}') {
      endWord();
      words.clear();
      // A stray "}" must not take the depth below zero, or the directives after it would no longer
      // count as main context.
      if (depth > 0) --depth;
    } else if ((c == '"' || c == '\'') && !inWord) {
      // Marking the word as begun before reading it lets "" count as an empty argument. The loop
      // stops on the closing quote, which the outer loop then steps over.
      inWord = true;
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        word += text[i];
      }
    } else if (c == '\\' && i + 1 < text.size()) {
      inWord = true;
      word += text[++i];
    } else {
      inWord = true;
      word += c;
    }
  }
  return out;
}

// Picks out the options that decide which files nginx uses. {"nginx", "-p", "/srv/ngx/", "-c",
// "a.conf"} gives the prefix "/srv/ngx" and the file "/srv/ngx/a.conf"; fields without an option
// keep their defaults.
NginxCommandLine parseNginxCommandLine(const std::vector<std::string>& prefix) {
  NginxCommandLine cmd;
  if (!prefix.empty()) cmd.program = prefix[0];
  std::string conf;
  for (std::size_t i = 1; i < prefix.size(); ++i) {
    const std::string& a = prefix[i];
    if (a.size() < 2 || a[0] != '-') continue;
    const char opt = a[1];
    if (opt != 'c' && opt != 'p' && opt != 'g') continue;
    std::string value = a.substr(2);
    // Accepts both "-cfile" and "-c file"; stepping i over the separate value keeps it from being
    // read as an option.
    if (value.empty() && i + 1 < prefix.size()) value = prefix[++i];
    if (opt == 'c') conf = value;
    if (opt == 'p') cmd.prefix = value;
    if (opt == 'g') cmd.globals = value;
  }
  while (cmd.prefix.size() > 1 && cmd.prefix.back() == '/') cmd.prefix.pop_back();
  // Resolved only after the loop, because a relative -c depends on a -p that may come later.
  if (!conf.empty()) cmd.confFile = absoluteIn(cmd.prefix, conf);
  return cmd;
}

MainConfigFacts readMainConfigFacts(const NginxCommandLine& cmd) {
  MainConfigFacts facts;
  // An unreadable main file is not an error: the facts then come from the -g text and the defaults
  // below.
  if (auto text = base::readFile(cmd.confFile)) collectFacts(*text, cmd.prefix, 0, facts);
  // -g comes after the file for nginx too: a pid there is a duplicate nginx
  // refuses, so either names the one pid file.
  collectFacts(cmd.globals, cmd.prefix, kIncludeDepth, facts);
  if (facts.pidFile.empty()) facts.pidFile = "/run/nginx.pid";
  if (facts.errorLogs.empty()) facts.errorLogs.push_back("/var/log/nginx/error.log");
  return facts;
}

std::optional<ProcStat> parseProcStat(std::string_view line) {
  // "pid (comm) state ppid …": the command may hold blanks and brackets, so
  // the fields are counted after its last ')'.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // The list starts at field 3, so field n stands at index n - 3: the parent (4) at 1, the start
  // time (22) at 19.
  auto f = base::fields(line.substr(close + 1));
  // After the command: state (3), ppid (4), …, starttime (22).
  if (f.size() < 20) return std::nullopt;
  ProcStat s;
  auto [p1, e1] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), s.ppid);
  auto [p2, e2] = std::from_chars(f[19].data(), f[19].data() + f[19].size(), s.startTicks);
  if (e1 != std::errc() || e2 != std::errc()) return std::nullopt;
  return s;
}

std::vector<pid_t> processIds(const std::string& procRoot) {
  std::vector<pid_t> out;
  DIR* d = ::opendir(procRoot.c_str());
  // A directory that cannot be opened gives an empty list, which looks the same as one without
  // processes.
  if (d == nullptr) return out;
  while (const struct dirent* e = ::readdir(d))
    if (auto pid = parsePid(e->d_name)) out.push_back(*pid);
  ::closedir(d);
  return out;
}

MasterLook containerLook(std::string_view listing, const std::string& name) {
  struct Line {
    pid_t pid;
    ProcStat stat;
    std::string title;
  };
  std::vector<Line> lines;
  for (auto raw : base::split(listing, '\n')) {
    const auto tab = raw.find('\t');
    if (tab == std::string_view::npos) continue;
    // The pid is the stat line's first field; taking the smaller position keeps the search from
    // running into the title when no blank comes before the tab.
    auto pid = parsePid(raw.substr(0, std::min(tab, raw.find(' '))));
    auto st = parseProcStat(raw.substr(0, tab));
    if (!pid || !st) continue;
    lines.push_back(Line{*pid, *st, std::string(base::trimSpace(raw.substr(tab + 1)))});
  }
  MasterLook l;
  // Masters are gathered in a pass of their own because the listing follows the shell's name
  // order, where "10" comes before "7", so a child can precede its parent.
  std::vector<pid_t> masters;
  for (const auto& x : lines)
    if (x.title.starts_with("nginx: master process")) masters.push_back(x.pid);
  if (masters.empty()) {
    // A container whose nginx stopped has stopped itself (docker exec
    // fails): a listing without a master says only that none was found.
    l.why = "容器 " + name + " 中没有列出 nginx 主进程";
    return l;
  }
  // With several masters, picking one could confirm a reload on the wrong nginx, so the look only
  // says why it cannot tell.
  if (masters.size() > 1) {
    l.why = fmt::format("容器 {} 中有 {} 个 nginx 主进程，无法判断哪个在服务", name, masters.size());
    return l;
  }
  l.state = MasterLook::State::kRunning;
  l.master = masters[0];
  for (const auto& x : lines)
    if (x.stat.ppid == l.master) l.children.push_back(NginxProcess{x.pid, x.title, x.stat.startTicks});
  return l;
}

std::unique_ptr<MasterSight> openHostSight(const std::vector<std::string>& commandPrefix, std::string procRoot) {
  return std::make_unique<HostSight>(parseNginxCommandLine(commandPrefix), std::move(procRoot));
}

std::unique_ptr<MasterSight> openContainerSight(std::string container) {
  return std::make_unique<ContainerSight>(std::move(container));
}

// A null result means that nothing can be seen, which ReloadWatch and servingSince both accept. A
// host reload through the channel gives null, as does a disabled reload or a docker mode without a
// container name.
std::shared_ptr<const MasterSight> openMasterSight(settings::NginxMode mode, bool hasChannel, const CommandSpec& reload,
                                                   const std::string& container) {
  switch (mode) {
    case settings::NginxMode::kHost:
      if (hasChannel || reload.disabled) return nullptr;
      return openHostSight(reload.prefix);
    case settings::NginxMode::kDocker:
      if (container.empty() || reload.disabled) return nullptr;
      return openContainerSight(container);
    case settings::NginxMode::kAuto:
    case settings::NginxMode::kOff:
      break;
  }
  return nullptr;
}

Serving servingSince(const MasterSight* sight) {
  Serving s;
  if (sight == nullptr) {
    s.why = "插件看不到 nginx 主进程（经内核 root-action 通道或未启用重载）";
    return s;
  }
  const MasterLook l = sight->look();
  if (l.state == MasterLook::State::kNotRunning) {
    s.state = Serving::State::kStopped;
    s.why = l.why;
    return s;
  }
  if (!l.running()) {
    s.why = l.why;
    return s;
  }
  const std::uint64_t ticks = l.servingGenerationTicks();
  // The master can be up while all its workers are shutting down or gone; there is then no start
  // time to give, only a reason.
  if (ticks == 0) {
    s.why = fmt::format("nginx 主进程 {} 没有在服务的 worker 进程", l.master);
    return s;
  }
  s.state = Serving::State::kServing;
  s.since = ticksToWallClock(ticks);
  return s;
}

// Converts a start time counted in clock ticks since boot. At 100 ticks a second, tick 36000 is
// 360 s after boot; with the boot clock at 1000 s the result is 640 s before now. The two clocks
// are read one after the other, so repeated calls for the same ticks can differ slightly and
// should not be compared for equality.
std::chrono::system_clock::time_point ticksToWallClock(std::uint64_t ticks) {
  struct timespec boot {};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const auto now = std::chrono::system_clock::now();
  const auto sinceBoot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  static const long kTicksPerSecond = ::sysconf(_SC_CLK_TCK);
  const auto started = std::chrono::nanoseconds(static_cast<std::int64_t>(ticks) * 1000000000 / kTicksPerSecond);
  return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceBoot - started);
}

}  // namespace tarv::nginx
