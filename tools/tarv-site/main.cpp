// tarv-site: a stand-in for the Tarv host. It starts the plugin, answers its
// handshake, sends requests and prints the answers.
//
//   tarv-site call METHOD [PARAMS_JSON] [METHOD [PARAMS_JSON]]...
//   tarv-site call --raw site.list
//   tarv-site upstream --port N --body TEXT   (a loopback HTTP application)
//   tarv-site root-action --socket PATH ...   (the host's privileged endpoint)
//   tarv-site help [METHOD] | help --markdown  (the verb reference)
//   tarv-site console --listen 127.0.0.1:PORT  (a web console, URL printed)
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console/console.h"
#include "host/reference.h"
#include "link/link.h"
#include "rootaction/command.h"
#include "upstream/upstream.h"

namespace {

// Params follow a method when they look like a JSON value rather than a name.
bool looksLikeParams(const std::string& arg) {
  // An empty argument counts as params, so a method can be given explicitly empty ones.
  if (arg.empty()) return true;
  // The first character that is not blank decides; an argument of blanks alone yields ' ' and
  // counts as params too.
  char c = arg.find_first_not_of(" \t\n") == std::string::npos ? ' ' : arg[arg.find_first_not_of(" \t\n")];
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || arg == "null" || arg == "true" ||
         arg == "false" || c == ' ';
}

// Text that does not parse is returned as it came. ordered_json keeps the keys in the order the
// plugin sent them.
std::string pretty(const std::string& raw) {
  auto j = nlohmann::ordered_json::parse(raw, nullptr, false);
  if (j.is_discarded()) return raw;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Pairs up the arguments, checks them all, then sends them in order to one plugin process. The
// arguments a.x {"n":1} b.y become (a.x, {"n":1}) and (b.y, empty). The result is the exit status:
// 2 for bad usage, found before anything is started, 1 for a failed call or plugin, else 0.
int runCall(const std::string& plugin, bool raw, const std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> calls;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string params;
    if (i + 1 < args.size() && looksLikeParams(args[i + 1])) params = args[i + 1];
    calls.emplace_back(args[i], params);
    // Steps over the params just taken. An empty argument leaves params empty as well, so it is
    // tested separately; otherwise it would be read as the next method.
    if (!params.empty() || (i + 1 < args.size() && args[i + 1].empty())) ++i;
  }
  if (calls.empty()) {
    std::cerr << "tarv-site: call needs a METHOD\n";
    return 2;
  }
  for (const auto& [m, p] : calls) {
    // Catches two params in a row, as in "site.list {} {}", where the second {} lands in a
    // method's place.
    if (looksLikeParams(m)) {
      std::cerr << "tarv-site: " << m << " is not a method name\n";
      return 2;
    }
    // Empty params mean none were given and are let through, since an empty string would not parse
    // as JSON.
    if (!p.empty() && nlohmann::json::parse(p, nullptr, false).is_discarded()) {
      std::cerr << "tarv-site: params of " << m << " are not valid JSON: " << p << "\n";
      return 2;
    }
  }

  tarvsite::SpawnOptions opts;
  opts.pluginPath = plugin.empty() ? tarvsite::selfDir() + "/tarv-plugin-site" : plugin;
  auto link = tarvsite::startPlugin(opts);
  if (!link) {
    std::cerr << "tarv-site: starting " << opts.pluginPath << ": " << link.error().text << "\n";
    return 1;
  }
  int status = 0;
  for (const auto& [method, params] : calls) {
    if (calls.size() > 1) std::cout << "== " << method << (params.empty() ? "" : " " + params) << "\n";
    std::string compact;
    // Parsing again cannot fail here, because the loop above has checked every params text. The
    // dump drops the blanks between tokens and, with this JSON type, sorts object keys.
    if (!params.empty())
      compact = nlohmann::json::parse(params).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto resp = (*link)->call(method, compact);
    if (!resp) {
      std::cerr << "tarv-site: " << method << ": " << resp.error().text << "\n";
      status = 1;
      // With no response the calls left are skipped, while an error response below only sets the
      // status and the loop goes on.
      break;
    }
    if (raw) {
      std::cout << tarv::pluginapi::encodeEnvelope(tarv::pluginapi::Envelope{*resp}) << "\n";
    } else if (resp->error) {
      std::cout << "error: " << resp->error->code << "\n";
      std::cout << "message: " << resp->error->message << "\n";
      if (!resp->error->detail.empty()) std::cout << "detail: " << pretty(resp->error->detail) << "\n";
    } else {
      // An empty result is shown as null, so that each successful call prints something.
      std::cout << pretty(resp->result.empty() ? "null" : resp->result) << "\n";
    }
    if (resp->error) status = 1;
    // Shows each answer before the next call, which may take long.
    std::cout.flush();
  }
  (*link)->closeConn();
  // Runs even after a failed call, so the plugin's own exit status is reported as well. If the
  // wait times out, the return destroys the Link, which kills the plugin.
  auto code = (*link)->waitExit(std::chrono::seconds(30));
  if (!code) {
    std::cerr << "tarv-site: " << code.error().text << "\n";
    return 1;
  }
  if (*code != 0) {
    std::cerr << "tarv-site: the plugin exited with status " << *code << "\n";
    return 1;
  }
  return status;
}

// --markdown wins over a method name given with it. An unknown method returns 2, like bad usage of
// call.
int runHelp(const std::string& method, bool markdown) {
  if (markdown) {
    std::cout << tarv::host::referenceMarkdown();
    return 0;
  }
  if (method.empty()) {
    std::cout << tarv::host::methodIndex();
    return 0;
  }
  const auto* entry = tarv::host::referenceEntry(method);
  if (!entry) {
    std::cerr << "tarv-site: no method " << method << " (tarv-site help lists them)\n";
    return 2;
  }
  std::cout << tarv::host::methodHelp(*entry);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tarv-site: stand-in host for the tarv site plugin"};
  app.require_subcommand(1);

  // The options and callbacks below hold references to these locals, so they must live until parse
  // has returned.
  std::string plugin;
  bool raw = false;
  std::vector<std::string> callArgs;
  auto* call =
      app.add_subcommand("call", "start the plugin, send METHOD [PARAMS_JSON] pairs in order, print the answers");
  call->add_option("--plugin", plugin, "path of the plugin binary (default: tarv-plugin-site beside tarv-site)");
  call->add_flag("--raw", raw, "print each whole response envelope");
  call->add_option("args", callArgs, "METHOD [PARAMS_JSON] ...")->required();
  call->prefix_command(false);
  // The callbacks run inside app.parse and return nothing, so they leave their exit status here.
  int rc = 0;
  call->callback([&] { rc = runCall(plugin, raw, callArgs); });

  std::string helpMethod;
  bool markdown = false;
  auto* help = app.add_subcommand("help", "the methods, or one method's params, answer, errors and example");
  help->add_option("method", helpMethod, "a method, e.g. site.bindSSL or bindSSL");
  help->add_flag("--markdown", markdown, "the whole reference as Markdown (docs/verbs.md)");
  help->callback([&] { rc = runHelp(helpMethod, markdown); });

  tarvsite::registerUpstream(app);
  tarvsite::registerRootAction(app);
  tarvsite::registerConsole(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help; exit prints the fitting text and gives 0 for help, nonzero for
    // a real error.
    return app.exit(e);
  }
  return rc;
}
