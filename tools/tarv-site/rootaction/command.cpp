/*
 * Adds the root-action subcommand and runs its server in the foreground until SIGINT or SIGTERM.
 * Parsing fills one CliState, which serve turns into the server's options, finding the token and
 * the owner's uid on the way. The callback does not return to the parser: serve exits with 0 after
 * a stop signal, and failAndExit with 1 when the setup fails.
 */
#include "rootaction/command.h"

#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/files.h"
#include "base/strings.h"
#include "rootaction/server.h"

namespace tarvsite {

namespace {

// Holds the values in the form the command line gives them, such as plain millisecond counts;
// serve converts them and merges them into a copy of opts.
struct CliState {
  RootActionOptions opts;
  std::string nginx = "nginx";
  std::vector<std::string> refuse;
  RootActionAnswer answer;
  std::optional<std::string> refuseBody;
  int delayMs = 0;
  int lateMs = 0;
  std::vector<std::string> late;
  std::vector<std::string> neverAnswerTo;
  std::size_t oversize = 0;
  std::string token;      // --token (visible to every local user in the process list)
  std::string tokenFile;  // --token-file
  std::string owner;      // --owner
};

// Being noreturn, it can end tokenOf, which has no return after its last call.
[[noreturn]] void failAndExit(const std::string& text) {
  std::fprintf(stderr, "tarv-site root-action: %s\n", text.c_str());
  std::exit(1);
}

// The token from --token-file, else TARV_PLUGIN_TOKEN, else --token (with a warning).
std::string tokenOf(const CliState& st) {
  // Once --token-file is given, the other sources are not tried: a file that cannot be read, or
  // holds only blanks, ends the program.
  if (!st.tokenFile.empty()) {
    auto data = tarv::base::readFile(st.tokenFile);
    if (!data) failAndExit("读取 --token-file 失败: " + data.error().text);
    // Trimmed so that the newline an editor leaves at the end does not become part of the token.
    std::string t(tarv::base::trimSpace(*data));
    if (t.empty()) failAndExit("--token-file " + st.tokenFile + " 是空的");
    return t;
  }
  // A variable that is set but empty counts as missing.
  if (const char* env = std::getenv("TARV_PLUGIN_TOKEN"); env && *env) return env;
  if (!st.token.empty()) {
    std::fprintf(stderr,
                 "tarv-site root-action: 警告：--token 会让本机任何用户从进程列表读到令牌，请改用 --token-file 或 "
                 "TARV_PLUGIN_TOKEN\n");
    return st.token;
  }
  failAndExit("缺少令牌：请用 --token-file 或环境变量 TARV_PLUGIN_TOKEN 提供");
}

void serve(CliState& st) {
  RootActionOptions o = st.opts;
  o.token = tokenOf(st);
  o.record = false;  // nothing of a request is kept once it is answered
  if (!st.owner.empty()) {
    const passwd* pw = ::getpwnam(st.owner.c_str());
    if (pw == nullptr) failAndExit("--owner 指定的用户不存在: " + st.owner);
    // getpwnam's record lives in static storage that a later lookup may overwrite, so the uid is
    // copied out at once.
    o.owner = pw->pw_uid;
  }
  o.nginx.clear();
  // "sudo nginx" becomes the two words sudo and nginx.
  for (auto f : tarv::base::fields(st.nginx)) o.nginx.emplace_back(f);
  for (const auto& action : st.refuse) {
    // Every refused action gets its own copy of the one answer described by the --refuse options;
    // an id given twice just overwrites its entry.
    RootActionAnswer a = st.answer;
    a.rawBody = st.refuseBody;
    o.refusals[action] = a;
  }
  o.delay = std::chrono::milliseconds(st.delayMs);
  o.late = {st.late.begin(), st.late.end()};
  o.lateBy = std::chrono::milliseconds(st.lateMs);
  o.neverAnswerTo = {st.neverAnswerTo.begin(), st.neverAnswerTo.end()};
  o.oversizeBytes = st.oversize;

  // Block the stop signals before any server thread exists, so that only
  // sigwait below sees them; children get a clean mask from the runner.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A stop signal that arrives while the server is starting stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  RootActionServer server;
  if (auto s = server.start(o); !s) failAndExit(s.error().text);
  // Printed only once start has succeeded, so whoever launched this can take the line as the sign
  // that it is ready.
  std::printf("root-action: listening on %s\n", o.socketPath.c_str());
  // Output to a pipe is buffered in full, and without the flush the line would stay unseen while
  // the server runs.
  std::fflush(stdout);
  int sig = 0;
  // sigwait returns 0 when it has taken a signal and an error number otherwise, so the loop waits
  // again after an error.
  while (sigwait(&set, &sig) != 0) {
  }
  // std::exit does not destroy locals, so the server is stopped explicitly first.
  server.stop();
  std::exit(0);
}

}  // namespace

void registerRootAction(CLI::App& app) {
  // Shared because this function returns before the command line is parsed: the options write into
  // the state later, and the callback's copy of the pointer keeps it alive until then.
  auto st = std::make_shared<CliState>();
  auto* sub = app.add_subcommand("root-action", "stand in for the host's privileged root-action endpoint");
  sub->add_option("--socket", st->opts.socketPath, "Unix socket to serve on")->required();
  sub->add_option("--dir", st->opts.dir, "directory vhost-write writes into and vhost-delete removes from")->required();
  sub->add_option("--token-file", st->tokenFile, "file holding the bearer token every request must carry");
  sub->add_option("--token", st->token,
                  "the token on the command line (readable by every local user; prefer --token-file or "
                  "TARV_PLUGIN_TOKEN)");
  sub->add_option("--owner", st->owner, "user that alone may connect (socket mode 0600; default 0660)");
  sub->add_option("--nginx", st->nginx, "nginx command for nginx-test/-reload/-dump, split at blanks")
      ->capture_default_str();
  sub->add_option("--plugin-id", st->opts.pluginID, "accept only this plugin id in the path");
  sub->add_option("--refuse", st->refuse, "refuse this action id (repeatable; * for all)");
  // The defaults shown in the help for status, code and message are those RootActionAnswer starts
  // with.
  sub->add_option("--refuse-status", st->answer.status, "HTTP status of a refusal")->capture_default_str();
  sub->add_option("--refuse-code", st->answer.code, "code of a refusal")->capture_default_str();
  sub->add_option("--refuse-message", st->answer.message, "message of a refusal")->capture_default_str();
  sub->add_option("--refuse-hint", st->answer.hint, "hint of a refusal");
  sub->add_option("--refuse-body", st->refuseBody, "answer refused actions with this raw body instead");
  sub->add_option("--delay-ms", st->delayMs, "wait this many milliseconds before every answer");
  sub->add_flag("--never-answer", st->opts.neverAnswer, "accept requests and never answer");
  sub->add_option("--never-answer-to", st->neverAnswerTo,
                  "accept this action id and never answer it, nor carry it out (repeatable; * for all)");
  sub->add_option("--late", st->late,
                  "carry this action id out, then answer only --late-ms later (repeatable; * for all)");
  sub->add_option("--late-ms", st->lateMs, "how late --late answers come, in milliseconds");
  sub->add_option("--oversize-bytes", st->oversize, "answer every request with a 200 body of this many bytes");
  // Captures the pointer by value; a reference to the local st would dangle by the time the
  // callback runs.
  sub->callback([st] { serve(*st); });
}

}  // namespace tarvsite
