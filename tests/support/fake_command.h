// Generated stand-ins for the programs the plugin runs (nginx, docker): shell
// scripts with one behaviour per argument pattern and a log of their calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarv::testsupport {

// One behaviour of a fake command: applies to calls whose arguments, joined
// with blanks, match the shell case pattern `match` (e.g. "*-t", "*-s reload",
// "ps *"). With onCall > 0 it applies only to the Nth matching call (counted
// per rule, 1-based); other calls fall through to the next rule.
struct FakeRule {
  std::string match = "*";
  int exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
  int sleepMs = 0;
  int onCall = 0;
  std::string shell;     // a shell snippet run first (sabotage, side effects)
  std::string delegate;  // exec this command line with the arguments instead
};

class FakeCommand {
 public:
  // The script lies at path; its calls are logged next to it (path.d/).
  explicit FakeCommand(std::string path);
  // Rewrites the script (atomically): rules in order, then the fallback.
  void set(const std::vector<FakeRule>& rules, const FakeRule& fallback = FakeRule{});
  const std::string& path() const { return path_; }
  // The argument lines of every call so far, in order.
  std::vector<std::string> calls() const;
  void clearCalls();

 private:
  std::string path_;
  int generation_ = 0;
};

// Rules for a fake nginx: what "-t" and "-s reload" do.
FakeRule nginxTest(int exitCode, std::string output = "");
FakeRule nginxReload(int exitCode, std::string output = "");
// Host mode with all three TARV_NGINX_*_CMD naming the script.
std::vector<std::string> fakeNginxEnv(const FakeCommand& f);

// Writes an executable shell script ("#!/bin/sh", then body), making its
// directory first.
void writeScript(const std::string& path, const std::string& body);

// A fake nginx steered by files in dir: "-t", "-s reload" and "-T" print
// dir/<op>.out (op: test, reload, dump) and exit with the code in dir/<op>.rc
// (0 when absent); "-T" without dir/dump.out prints confDir/*.conf and exits
// 0. Each call's arguments are appended to dir/calls.
void writeSteeredFakeNginx(const std::string& path, const std::string& dir, const std::string& confDir);

// Quotes a string for the shell (single quotes).
std::string shellQuote(std::string_view s);

}  // namespace tarv::testsupport
