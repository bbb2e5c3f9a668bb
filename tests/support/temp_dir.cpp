// Temporary directories.
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace tarv::testsupport {

std::string makeTempDir(std::string_view tag) {
  // mkdtemp writes over the six X characters in place, so the template has to be a string of its
  // own, and that same string then holds the path.
  std::string tmpl = "/tmp/" + std::string(tag) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

TempDir::TempDir(std::string_view tag) : path_(makeTempDir(tag)) {
  if (path_.empty()) ADD_FAILURE() << "mkdtemp failed for " << tag;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tarv::testsupport
