// Generated fake commands.
#include "fake_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
#include "files.h"

namespace tarv::testsupport {

// Builds /bin/sh scripts that stand in for real programs. FakeCommand::set turns a rule list into
// one script that logs its argument line, tries one case block per rule and ends with the
// fallback; calls reads that log back. Every run is a new shell process, so whatever must outlast
// a run, such as the log and the match counters, lives in files under path.d. Output texts and
// those file paths pass through shellQuote, which closes the quote, adds an escaped one and
// reopens it: a'b becomes 'a'\''b'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

FakeCommand::FakeCommand(std::string path) : path_(std::move(path)) { set({}); }

void FakeCommand::set(const std::vector<FakeRule>& rules, const FakeRule& fallback) {
  // The generation is part of the counter file names, so within one object each set starts the
  // onCall counts afresh; calls.log carries on until clearCalls.
  ++generation_;
  const std::string base = path_ + ".d";
  makeDirs(base, 0755);
  std::string s = "#!/bin/sh\n";
  s += "printf '%s\\n' \"$*\" >> " + shellQuote(base + "/calls.log") + "\n";
  auto body = [&](const FakeRule& r) {
    std::string b;
    if (!r.shell.empty()) b += r.shell + "\n";
    // Zero padding keeps the fraction right: 1050 ms gives "sleep 1.050".
    if (r.sleepMs > 0) b += fmt::format("sleep {}.{:03d}\n", r.sleepMs / 1000, r.sleepMs % 1000);
    // exec replaces the shell, so the delegate's own output and exit status count, and the rule's
    // texts and exitCode go unused. The delegate is left unquoted so that it can carry arguments
    // of its own.
    if (!r.delegate.empty()) return b + "exec " + r.delegate + " \"$@\"\n";
    if (!r.stdoutText.empty()) b += "printf '%s' " + shellQuote(r.stdoutText) + "\n";
    if (!r.stderrText.empty()) b += "printf '%s' " + shellQuote(r.stderrText) + " >&2\n";
    return b + fmt::format("exit {}\n", r.exitCode);
  };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    const std::string cnt = shellQuote(fmt::format("{}/rule{}.g{}.count", base, i, generation_));
    std::string pattern;  // blanks in a case pattern are taken literally
    for (char ch : r.match) pattern += ch == ' ' ? std::string("\\ ") : std::string(1, ch);
    s += "case \"$*\" in\n" + pattern + ")\n";
    // The count goes up on every match, whether or not the body then runs. With onCall 2 the first
    // match stores 1, skips the body and goes on to the next rule; the second stores 2 and runs
    // it.
    s += "n=$(cat " + cnt + " 2>/dev/null || echo 0); n=$((n+1)); echo \"$n\" > " + cnt + "\n";
    s += fmt::format("if [ {} -eq 0 ] || [ \"$n\" -eq {} ]; then\n", r.onCall, r.onCall);
    s += body(r);
    s += "fi\n;;\nesac\n";
  }
  s += body(fallback);
  // The rename stays within one directory, so a call made meanwhile finds either the old script or
  // the new one, complete and executable.
  const std::string tmp = path_ + ".tmp";
  writeText(tmp, s, 0755);
  ::rename(tmp.c_str(), path_.c_str());
}

std::vector<std::string> FakeCommand::calls() const {
  std::vector<std::string> out;
  const std::string log = readText(path_ + ".d/calls.log");
  for (auto l : tarv::base::split(log, '\n'))
    if (!l.empty()) out.emplace_back(l);
  return out;
}

void FakeCommand::clearCalls() { ::unlink((path_ + ".d/calls.log").c_str()); }

namespace {
FakeRule ruleFor(std::string match, int exitCode, std::string output) {
  FakeRule r;
  r.match = std::move(match);
  r.exitCode = exitCode;
  r.stdoutText = std::move(output);
  return r;
}
}  // namespace

FakeRule nginxTest(int exitCode, std::string output) { return ruleFor("*-t", exitCode, std::move(output)); }

FakeRule nginxReload(int exitCode, std::string output) { return ruleFor("*-s reload", exitCode, std::move(output)); }

std::vector<std::string> fakeNginxEnv(const FakeCommand& f) {
  return {"TARV_NGINX_MODE=host", "TARV_NGINX_TEST_CMD=" + f.path(), "TARV_NGINX_RELOAD_CMD=" + f.path(),
          "TARV_NGINX_DUMP_CMD=" + f.path()};
}

void writeScript(const std::string& path, const std::string& body) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  writeText(path, "#!/bin/sh\n" + body + "\n", 0755);
}

void writeSteeredFakeNginx(const std::string& path, const std::string& dir, const std::string& confDir) {
  // The script reads its .out and .rc files at each run, so a test changes the outcome by writing
  // those files alone.
  writeScript(path, "b=" + shellQuote(dir) +
                        "\n"
                        "echo \"$*\" >> \"$b/calls\"\n"
                        "case \"$*\" in\n"
                        "  *-T) op=dump; [ -f \"$b/dump.out\" ] || { cat " +
                        shellQuote(confDir) +
                        "/*.conf 2>/dev/null; exit 0; };;\n"
                        "  *-t) op=test;;\n"
                        "  *reload) op=reload;;\n"
                        "esac\n"
                        "cat \"$b/$op.out\" 2>/dev/null\n"
                        "exit $(cat \"$b/$op.rc\" 2>/dev/null || echo 0)");
}

}  // namespace tarv::testsupport
