// A fresh temporary directory, removed with everything in it when it goes.
#pragma once

#include <string>
#include <string_view>

namespace tarv::testsupport {

class TempDir {
 public:
  // mkdtemp("/tmp/<tag>-XXXXXX"); a failure is a test failure (path() "").
  explicit TempDir(std::string_view tag = "tarv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// mkdtemp("/tmp/<tag>-XXXXXX"); "" when it fails. For callers that remove
// the directory themselves (benchmarks, fixtures with their own teardown).
std::string makeTempDir(std::string_view tag);

}  // namespace tarv::testsupport
