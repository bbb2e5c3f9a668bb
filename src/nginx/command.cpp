/*
 * Runs one nginx operation, as a local process or through a root-action channel, and folds both
 * routes into a CommandOutcome, so later steps need not know which was used. A failure travels as
 * a Fault beside the output; the error builders judge it and turn it into an Error with a code
 * and, for privilege failures, a hint. The remaining functions read the text of a configuration
 * dump: one line scanner serves the single lookup, the set of names and, section by section, the
 * search for declaring files. No state is kept between calls.
 */
#include "nginx/command.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/process.h"
#include "base/strings.h"
#include "pluginapi/text.h"

namespace tarv::nginx {

namespace {

constexpr std::string_view kCommandNeedRootHint =
    "nginx 命令需要 root：请以 root 启动 Tarv（sudo systemctl restart tarv），插件会经内核提权通道执行已声明的 root "
    "动作（nginx-test / nginx-reload / nginx-dump），插件进程自身不需要 root。若 tarv 已是 root "
    "仍报此错，检查插件是否已获 system:admin 授权。";
constexpr std::string_view kWriteNeedRootHint =
    "写 vhost 走内核受控写通道：请以 root 启动 Tarv（sudo systemctl restart tarv）后重试；插件自身不需要 "
    "root，也不需要给 conf.d 目录授权。若内核已是 root 仍失败，请确认插件版本包含 file_write 声明（旧内核收到 content "
    "会 E_INVALID）。";
constexpr std::string_view kDeleteNeedRootHint =
    "删除 vhost 走内核受控删除通道（ADR-0053）：请以 root 启动 Tarv（sudo systemctl restart "
    "tarv）后重试；插件自身不需要 root，也不需要给 conf.d 目录授权。若内核已是 root 仍失败，请确认插件版本包含 "
    "file_delete 声明（旧内核收到该动作会 E_INVALID）。";
constexpr std::string_view kConfDirNeedRootHint =
    "写 vhost 走内核受控写通道（ADR-0052），不需要给插件用户 conf.d 目录写权限：请以 root 启动 Tarv（sudo systemctl "
    "restart tarv）后重试；插件进程自身不持有 root，也不应把 conf.d 目录的写权限交给插件用户（那条路已被 ADR-0052 "
    "否决）。";

// The shared shape of vhostWriteErr and vhostDeleteErr.
Error vhostChangeErr(const std::string& confDir, const Fault& err, std::string_view needRootHint,
                     std::string_view fallback) {
  // A refusal already carries a code and a hint, so it passes through unchanged, except that
  // "E_NEED_ROOT" gets the hint of the operation at hand. Faults without a refusal are first
  // tested for a root-owned directory and otherwise end as "E_INTERNAL".
  if (err.refusal) {
    const auto& r = *err.refusal;
    if (r.code == "E_NEED_ROOT") return needRootErr(r.message, needRootHint);
    return Error::withHint(r.code, r.message, r.hint);
  }
  if (auto e = needRootForConfDir(confDir, err)) return *e;
  return Error::make("E_INTERNAL", std::string(fallback) + err.text);
}

}  // namespace

CommandOutcome runViaRootAction(const RootActionChannel& channel, std::string_view actionID) {
  CommandOutcome o;
  // Set before the call, so a channel that fails counts as a failed command and not as a skipped
  // one.
  o.ran = true;
  auto r = channel(actionID);
  if (!r) {
    o.output = r.error().text;
    o.err = r.error();
    return o;
  }
  o.output = r->stdoutText + r->stderrText;
  // The channel call itself succeeded here; a non-zero exit is the command's own failure, and its
  // output stays beside the error.
  if (r->exitCode != 0) {
    o.err = Fault::make(fmt::format("命令退出码 {}（内核 root-action {}）", r->exitCode, actionID));
  }
  return o;
}

CommandOutcome runCommand(const CommandSpec& spec, const std::vector<std::string>& fixedFlags,
                          std::chrono::milliseconds timeout) {
  // The prefix {"sudo", "nginx"} with the flags {"-t"} runs "sudo nginx -t". spec.disabled is not
  // looked at here, so the caller has to test it first.
  std::vector<std::string> argv = spec.prefix;
  argv.insert(argv.end(), fixedFlags.begin(), fixedFlags.end());
  auto r = base::runProcess(argv, base::ProcessOptions{timeout, base::StderrMode::kMerged});
  CommandOutcome o;
  o.ran = true;
  o.output = std::move(r.output);
  // The timeout flag lets a caller tell an unknown outcome from a failure. Output collected before
  // the limit is kept.
  if (r.timedOut) {
    Fault f = Fault::make(fmt::format("命令超时（{}）", base::formatDuration(timeout)));
    f.timeout = true;
    o.err = f;
  } else {
    o.err = std::move(r.err);
  }
  return o;
}

CommandOutcome runCommand(const CommandSpec& spec, const std::vector<std::string>& fixedFlags) {
  return runCommand(spec, fixedFlags, kCommandTimeout);
}

std::string describeCommand(std::string_view output, const std::optional<Fault>& err) {
  auto text = base::trimSpace(output);
  std::string shown;
  std::size_t i = 0, count = 0;
  // Counts code points but advances by the bytes each one takes, so the cut falls between
  // characters: of 5000 three-byte characters the first 4096 are kept, i stops at 12288 and the
  // mark is added.
  while (i < text.size() && count < kOutputShownLimit) {
    char32_t cp;
    i += pluginapi::decodeRune(text, i, cp);
    ++count;
  }
  shown.assign(text.substr(0, i));
  if (i < text.size()) shown += kOutputCutMark;
  if (!err) return shown;
  // A failed channel call carries the refusal both as its output and as its
  // error: show it once, cut like any output.
  if (shown.empty()) return err->text;
  if (text == base::trimSpace(err->text)) return shown;
  return err->text + ": " + shown;
}

bool looksLikePermissionDenied(std::string_view text) {
  // Lowering the text first means every marker below has to be written in lower case. "failed (13"
  // matches nginx's way of printing errno 13 after a failed system call.
  auto t = base::toLower(text);
  for (std::string_view marker : {"permission denied", "operation not permitted", "failed (13"}) {
    if (t.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool CommandOutcome::needRoot() const {
  if (!err) return false;
  if (err->refusal && err->refusal->code == "E_NEED_ROOT") return true;
  // Both texts are searched, since the telling words may stand in the command's output or only in
  // the error.
  return looksLikePermissionDenied(output + " " + err->text);
}

std::optional<Error> needRootCommandErr(const CommandOutcome& outcome, std::string_view label) {
  // A success answer of the host's endpoint that could not be read (EBADMSG)
  // is the endpoint's fault, not nginx's verdict.
  if (outcome.err && outcome.err->errnum == EBADMSG)
    return Error::make("E_INTERNAL",
                       std::string(label) + "未完成：内核 root-action 的应答无法读取（" + outcome.err->text + "）");
  if (!outcome.needRoot()) return std::nullopt;
  std::string text = describeCommand(outcome.output, outcome.err);
  // Only reached when the refusal's code alone told of the privilege failure: with output and
  // error text both blank, no marker could have matched.
  if (text.empty()) text = "权限被拒，无更多输出";
  return needRootErr(std::string(label) + "失败：" + text, kCommandNeedRootHint);
}

Error needRootErr(std::string message, std::string_view hint) {
  return Error::withHint("E_NEED_ROOT", std::move(message), hint);
}

Error conflictErr(std::string message, std::string_view hint) {
  return Error::withHint("E_CONFLICT", std::move(message), hint);
}

Error vhostWriteErr(const std::string& confDir, const Fault& err) {
  return vhostChangeErr(confDir, err, kWriteNeedRootHint, "写入 vhost 失败: ");
}

Error vhostDeleteErr(const std::string& confDir, const Fault& err) {
  return vhostChangeErr(confDir, err, kDeleteNeedRootHint, "删除 vhost 失败: ");
}

DirOwner dirOwnerIsRoot(const std::string& dir) {
  struct stat st {};
  // A failed stat leaves known false, so "could not tell" is not mistaken for "not owned by root".
  if (::stat(dir.c_str(), &st) != 0) return {};
  return DirOwner{st.st_uid == 0, true};
}

// Answers only when three things hold: the fault is a permission failure, this process is not root
// already, and the directory is known to belong to root. In other cases the root hint would
// mislead, and the caller falls back to its own error.
std::optional<Error> needRootForConfDir(const std::string& confDir, const Fault& err) {
  if (!err.permissionDenied()) return std::nullopt;
  if (::geteuid() == 0) return std::nullopt;
  auto owner = dirOwnerIsRoot(confDir);
  if (!owner.known || !owner.root) return std::nullopt;
  return needRootErr("conf.d 目录 " + confDir + " 属于 root 且当前用户无权写入（" + err.text + "）",
                     kConfDirNeedRootHint);
}

namespace {

// Calls fn with every name of the dump's server_name lines (views into the
// dump) until fn returns false: each line trimmed, comment lines skipped,
// the names the fields after "server_name", one trailing ";" cut.
template <typename F>
void forEachServerName(std::string_view dump, F&& fn) {
  for (auto raw : base::split(dump, '\n')) {
    auto line = base::trimSpace(raw);
    if (line.empty() || line.front() == '#' || !line.starts_with("server_name")) continue;
    auto f = base::fields(line);
    // The prefix test above also lets through longer directives such as "server_name_in_redirect";
    // comparing the whole first field drops them.
    if (f.size() < 2 || f[0] != "server_name") continue;
    for (std::size_t i = 1; i < f.size(); ++i) {
      auto name = f[i];
      // "server_name a.com b.com;" gives "a.com" and "b.com". A ";" standing alone becomes an
      // empty name, which is still passed to fn.
      if (!name.empty() && name.back() == ';') name.remove_suffix(1);
      if (!fn(name)) return;
    }
  }
}

}  // namespace

bool configHasServerName(std::string_view dump, std::string_view domain) {
  bool found = false;
  forEachServerName(dump, [&](std::string_view name) {
    // Plain assignment is enough because a match ends the scan at once, so no later name can
    // overwrite it.
    found = name == domain;
    return !found;
  });
  return found;
}

std::unordered_set<std::string_view> loadedServerNames(std::string_view dump) {
  std::unordered_set<std::string_view> names;
  forEachServerName(dump, [&](std::string_view name) {
    names.insert(name);
    return true;
  });
  return names;
}

// Walks the dump line by line; each header closes the section before it and opens its own. Text
// ahead of the first header belongs to no file and is ignored, because current is still empty
// then.
std::vector<std::string> filesDeclaringServerName(std::string_view dump, std::string_view domain) {
  constexpr std::string_view kFileHeader = "# configuration file ";
  std::vector<std::string> out;
  std::string current;  // the file whose text begins at from
  std::size_t from = 0;
  const auto endOfFile = [&](std::size_t to) {
    if (current.empty() || !configHasServerName(dump.substr(from, to - from), domain)) return;
    if (std::find(out.begin(), out.end(), current) == out.end()) out.push_back(current);
  };
  for (std::size_t at = 0; at < dump.size();) {
    std::size_t end = dump.find('\n', at);
    if (end == std::string_view::npos) end = dump.size();
    const auto line = base::trimSpace(dump.substr(at, end - at));
    if (line.starts_with(kFileHeader)) {
      endOfFile(at);
      current = std::string(line.substr(kFileHeader.size()));
      // "# configuration file /etc/nginx/nginx.conf:" leaves "/etc/nginx/nginx.conf".
      if (!current.empty() && current.back() == ':') current.pop_back();
      from = end;
    }
    // For a last line without a newline, end is the dump's size and this steps past it, which ends
    // the loop.
    at = end + 1;
  }
  // No header follows the last section, so it has to be closed here or its file would be missed.
  endOfFile(dump.size());
  return out;
}

}  // namespace tarv::nginx
