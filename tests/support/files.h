// File helpers shared by the unit tests, the end-to-end tests and the
// benchmarks: whole-file reads and writes, directory listings, snapshots of a
// directory tree and their differences, and polling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::testsupport {

using Millis = std::chrono::milliseconds;

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> readFileOpt(const std::string& path);
// Reads a file that must exist; "" when it does not.
std::string readText(const std::string& path);
// Writes a file (not atomically) and sets its permission bits.
void writeText(const std::string& path, std::string_view data, mode_t mode = 0644);
// Writes a file's content (not atomically), keeping its permission bits; a
// new file gets those of the umask.
void replaceText(const std::string& path, std::string_view data);
bool pathExists(const std::string& path);
// Permission bits (07777) of a path, or -1.
int fileMode(const std::string& path);
void makeDirs(const std::string& dir, mode_t mode = 0755);
// Names (not paths) in a directory, sorted; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& dir);

// The state of a directory tree: relative path -> "mode:content" for files,
// "dir:mode" for directories, "link:target" for links.
using Tree = std::map<std::string, std::string>;
Tree snapshotTree(const std::string& dir);
// The tree without the entries whose relative path holds part (the backups
// an edit leaves behind: ".bak.").
Tree without(Tree t, std::string_view part);
// Human-readable differences between two trees ("" when equal).
std::string diffTrees(const Tree& before, const Tree& after);

// Waits until pred() is true or the timeout passes; the last pred() value.
bool waitFor(const std::function<bool()>& pred, Millis timeout, Millis step = Millis(20));

}  // namespace tarv::testsupport
