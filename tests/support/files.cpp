// File helpers shared by the tests and the benchmarks.
#include "files.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarv::testsupport {

namespace fs = std::filesystem;

// Reads, writes and lists files, and turns a directory tree into a map that tests can compare.
// snapshotTree fills the map through the recursive walk, which relies on listDir and readText;
// without and diffTrees then work on such maps alone and no longer touch the disk. Failed reads
// come back as values: readFileOpt tells an unreadable file (nullopt) from an empty one, while
// readText gives "" for both.
std::optional<std::string> readFileOpt(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

std::string readText(const std::string& path) { return readFileOpt(path).value_or(""); }

void writeText(const std::string& path, std::string_view data, mode_t mode) {
  {
    // The inner scope closes the stream, and so flushes it, before chmod runs. Setting the mode
    // afterwards also makes it exact, whatever the umask or the mode of an existing file.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  ::chmod(path.c_str(), mode);
}

void replaceText(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool pathExists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling link counts as existing; fileMode follows links
  // and gives -1 for it.
  return ::lstat(path.c_str(), &st) == 0;
}

int fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

void makeDirs(const std::string& dir, mode_t mode) {
  std::error_code ec;
  // Missing parents get their mode from the umask; only dir itself gets the requested one, even if
  // it was there before.
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), mode);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes results repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
void walk(const std::string& root, const std::string& rel, Tree& t) {
  for (const auto& name : listDir(rel.empty() ? root : root + "/" + rel)) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string p = root + "/" + r;
    struct stat st;
    // lstat keeps links from being followed, so a link to a parent directory cannot cause endless
    // recursion. An entry that vanished after the listing is skipped.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      t[r] = "link:" + fs::read_symlink(p, ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      t[r] = fmt::format("dir:{:o}", st.st_mode & 07777);
      walk(root, r, t);
    } else {
      t[r] = fmt::format("{:o}:", st.st_mode & 07777) + readText(p);
    }
  }
}
}  // namespace

Tree snapshotTree(const std::string& dir) {
  Tree t;
  walk(dir, "", t);
  return t;
}

Tree without(Tree t, std::string_view part) {
  // The part may sit anywhere in the path, so a match in a directory's name drops its whole
  // subtree too.
  std::erase_if(t, [&](const auto& e) { return e.first.find(part) != std::string::npos; });
  return t;
}

std::string diffTrees(const Tree& before, const Tree& after) {
  std::string out;
  auto shortText = [](const std::string& v) {
    return v.size() > 200 ? v.substr(0, 200) + fmt::format("…({} bytes)", v.size()) : v;
  };
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    if (it == after.end())
      out += "removed: " + k + "\n";
    else if (it->second != v)
      out += "changed: " + k + "\n  before: " + shortText(v) + "\n  after:  " + shortText(it->second) + "\n";
  }
  for (const auto& [k, v] : after)
    if (!before.contains(k)) out += "added: " + k + "\n";
  return out;
}

bool waitFor(const std::function<bool()>& pred, Millis timeout, Millis step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    // One last check after the deadline catches a condition that came true during the final sleep;
    // even a zero timeout evaluates pred.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(step);
  }
}

}  // namespace tarv::testsupport
