// Helpers shared by the vhost tests: fixture files.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarv::vhost::testing {

inline std::string fixturePath(const std::string& rel) {
  return std::string(TARV_SOURCE_DIR) + "/tests/fixtures/vhost/" + rel;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The accepted rule corpus: file name and text, sorted by name.
inline std::vector<std::pair<std::string, std::string>> acceptedRuleFiles() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator(fixturePath("custom-rewrite-accepted")))
    if (e.path().extension() == ".rules") out.emplace_back(e.path().filename().string(), readFile(e.path().string()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarv::vhost::testing
