#include "engine.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "base/strings.h"

namespace tarv::e2e {

using pluginapi::fail;

namespace {

std::string trimmed(const base::ProcessResult& r) { return std::string(base::trimSpace(r.output)); }

std::string failureText(const std::string& what, const base::ProcessResult& r) {
  return fmt::format("{}: {}{}", what, r.err ? r.err->text : "exit 0", r.output.empty() ? "" : ": " + trimmed(r));
}

const std::string& nginxImage() {
  static const std::string kImage = [] {
    auto r = base::runProcess({std::string(TARV_SOURCE_DIR) + "/scripts/nginx-image", "--name"});
    return trimmed(r);
  }();
  return kImage;
}

}  // namespace

std::string dockerFrontDir() { return std::string(TARV_SOURCE_DIR) + "/scripts/docker-front"; }

base::ProcessResult docker(const std::vector<std::string>& args, Millis timeout) {
  std::vector<std::string> argv{dockerFrontDir() + "/docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  return base::runProcess(argv, base::ProcessOptions{timeout, base::StderrMode::kMerged});
}

std::string engineUnavailableReason() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] {
    if (!base::lookPath("podman")) {
      reason = "podman is not installed (scripts/install-deps)";
      return;
    }
    if (::geteuid() != 0) {
      reason = "the nginx image lives in the system's container store, which needs root";
      return;
    }
    const std::string& image = nginxImage();
    if (image.empty() || docker({"image", "exists", image}).exitCode != 0) {
      reason = "the nginx image " + image + " is missing (scripts/nginx-image builds it)";
      return;
    }
    auto r = docker({"run", "--rm", "--network", "host", image, "nginx", "-v"});
    if (r.err) reason = failureText("the engine cannot start a container of " + image, r);
  });
  return reason;
}

void removeLeftoverContainers() {
  auto r = docker({"ps", "-a", "--format", "{{.Names}}"});
  if (r.err) return;
  for (auto name : base::split(r.output, '\n')) {
    name = base::trimSpace(name);
    if (!name.starts_with(kContainerPrefix)) continue;
    std::string_view rest = name.substr(kContainerPrefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    pid_t pid = 0;
    const auto digits = rest.substr(0, dash);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ptr != digits.data() + digits.size())
      continue;
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) docker({"rm", "-f", "-t", "0", std::string(name)});
  }
}

Result<std::unique_ptr<NginxContainer>> NginxContainer::start(const std::string& workDir, const std::string& tag,
                                                              const std::vector<BindMount>& mounts) {
  std::unique_ptr<NginxContainer> c(new NginxContainer());
  c->name_ = fmt::format("{}{}-{}", kContainerPrefix, ::getpid(), tag);
  c->controlPort_ = freePort();
  const std::string control = workDir + "/control-" + tag + ".conf";
  writeText(control, fmt::format("server {{\n    listen 127.0.0.1:{};\n    location / {{ return 204; }}\n}}\n",
                                 c->controlPort_));
  std::vector<std::string> args{"run", "-d", "--name", c->name_, "--network", "host"};
  auto add = [&](const BindMount& m) {
    args.push_back("-v");
    args.push_back(m.host + ":" + m.inContainer + (m.readOnly ? ":ro" : ""));
  };
  for (const auto& m : mounts) add(m);
  add({control, "/etc/nginx/sites-enabled/tarv-control", true});
  args.push_back(nginxImage());
  auto r = docker(args);
  if (r.err) {
    docker({"rm", "-f", "-t", "0", c->name_});
    return fail(failureText("docker run " + c->name_, r));
  }
  if (auto ready = c->waitReady(); !ready) return std::unexpected(ready.error());
  return c;
}

NginxContainer::~NginxContainer() {
  if (!name_.empty()) docker({"rm", "-f", "-t", "0", name_});
}

Status NginxContainer::waitReady() const {
  const bool up = waitFor(
      [&] {
        auto g = httpGet(controlPort_, "control", "/", Millis(500));
        return g && g->status == 204;
      },
      Millis(15000), Millis(50));
  if (!up) return fail("the nginx of " + name_ + " does not answer on its control port: " + logs());
  return {};
}

base::ProcessResult NginxContainer::exec(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"exec", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return docker(argv);
}

Status NginxContainer::reload() const {
  auto r = exec({"nginx", "-s", "reload"});
  if (r.err) return fail(failureText("nginx -s reload in " + name_, r));
  return {};
}

Status NginxContainer::stop() const {
  auto r = docker({"stop", "-t", "5", name_});
  if (r.err) return fail(failureText("docker stop " + name_, r));
  return {};
}

Status NginxContainer::restart() const {
  auto r = docker({"start", name_});
  if (r.err) return fail(failureText("docker start " + name_, r));
  return waitReady();
}

bool NginxContainer::running() const {
  auto r = docker({"inspect", "--type", "container", "--format", "{{.State.Running}}", name_});
  return !r.err && trimmed(r) == "true";
}

std::string NginxContainer::logs() const {
  auto out = trimmed(docker({"logs", name_}));
  auto err = trimmed(exec({"tail", "-n", "20", "/var/log/nginx/error.log"}));
  return out + (out.empty() || err.empty() ? "" : "\n") + err;
}

}  // namespace tarv::e2e
