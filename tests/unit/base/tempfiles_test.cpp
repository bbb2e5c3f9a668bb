/*
 * Checks which leftover temporary files a sweep deletes. The first test fixes the form of the
 * names; the fixture then gives each later test a directory of its own, where files of a chosen
 * age are laid out and the count returned by sweepStaleTempFiles is compared with what is left. A
 * regular file with such a name goes when it is older than kStaleTempAge, or earlier when the name
 * carries the id of a process that has ended.
 */
#include "base/tempfiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "base/random.h"

namespace {

namespace fs = std::filesystem;
using tarv::base::isOwnTempName;
using tarv::base::kAuthTempPrefix;
using tarv::base::kSiteTempPrefix;
using tarv::base::kStaleTempAge;
using tarv::base::sweepStaleTempFiles;
using tarv::base::tempFileName;

TEST(TempFiles, NamesAreExactlyTheOnesTheWritesMake) {
  auto rnd = tarv::base::randomBytes(tarv::base::kTempRandomBytes);
  ASSERT_TRUE(rnd);
  EXPECT_TRUE(isOwnTempName(tempFileName(kSiteTempPrefix, *rnd)));
  EXPECT_TRUE(isOwnTempName(tempFileName(kAuthTempPrefix, *rnd)));
  // Each byte gives two lower-case digits with the leading zero kept, so eight bytes make the 16
  // digits of a name.
  EXPECT_EQ(tempFileName(kSiteTempPrefix, std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8)),
            ".tarv-site-0123456789abcdef.tmp");

  struct Case {
    const char* name;
    bool own;
  };
  // The name with ../../ has the right length, 6 + 10 = 16 characters between prefix and suffix,
  // so it is refused for its characters alone.
  const Case cases[] = {
      {".tarv-site-0123456789abcdef.tmp", true},
      {".tarv-auth-fedcba9876543210.tmp", true},
      {".tarv-site-0123456789ABCDEF.tmp", false},   // upper case is never made
      {".tarv-site-0123456789abcde.tmp", false},    // 15 digits
      {".tarv-site-0123456789abcdef0.tmp", false},  // 17 digits
      {".tarv-site-0123456789abcdeg.tmp", false},
      {".tarv-site-0123456789abcdef.tmp~", false},
      {".tarv-site-0123456789abcdef.tmpx", false},
      {"tarv-site-0123456789abcdef.tmp", false},  // no leading dot
      {".tarv-other-0123456789abcdef.tmp", false},
      {".tarv-site-../../0123456789.tmp", false},
      {"tarv-site-a.test.conf", false},
      {".tarv-site-.tmp", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOwnTempName(c.name), c.own) << c.name;
}

// Sweeps run on dir_, while root_ is its parent, the place for files that a sweep of dir_ must not
// reach.
class TempSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarv-tempsweep-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/conf.d";
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A file with its content, last modified ageSeconds ago.
  static void writeAged(const std::string& path, const std::string& content, int ageSeconds) {
    // The unnamed stream closes the file at the end of this statement. If it were still open, a
    // later flush would set the modification time back to now.
    std::ofstream(path) << content;
    setAge(path, ageSeconds);
  }
  static void setAge(const std::string& path, int ageSeconds) {
    const std::time_t t = std::time(nullptr) - ageSeconds;
    struct timespec times[2] = {{t, 0}, {t, 0}};
    // AT_SYMLINK_NOFOLLOW ages a link itself and not its target. Without it the link in the test
    // below would stay young and be kept for its age, which would prove nothing about links.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  std::string root_;
  std::string dir_;
};

TEST_F(TempSweep, RemovesOnlyOldRegularFilesWithTheirExactNames) {
  // One minute past the limit, so what carries this age and still stays does so for its name or
  // its type.
  const int old = static_cast<int>(kStaleTempAge.count()) + 60;
  const std::string oldSite = dir_ + "/.tarv-site-00112233445566ff.tmp";
  const std::string oldAuth = dir_ + "/.tarv-auth-00112233445566ff.tmp";
  const std::string fresh = dir_ + "/.tarv-site-aaaaaaaaaaaaaaaa.tmp";
  const std::string link = dir_ + "/.tarv-site-bbbbbbbbbbbbbbbb.tmp";
  const std::string target = root_ + "/target";
  const std::string otherName = dir_ + "/.tarv-site-old.tmp";
  const std::string vhost = dir_ + "/tarv-site-a.test.conf";
  const std::string dirNamed = dir_ + "/.tarv-site-cccccccccccccccc.tmp";
  writeAged(oldSite, "half", old);
  writeAged(oldAuth, "half", old);
  writeAged(fresh, "in flight", 5);
  writeAged(target, "the target", old);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  setAge(link, old);
  writeAged(otherName, "not ours", old);
  writeAged(vhost, "server {}", old);
  fs::create_directory(dirNamed);
  setAge(dirNamed, old);

  EXPECT_EQ(sweepStaleTempFiles(dir_), 2);

  EXPECT_FALSE(fs::exists(fs::symlink_status(oldSite)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(oldAuth)));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::is_symlink(link));
  // The link's target is as old as the link, so this shows that the sweep did not reach through
  // the link either.
  auto kept = tarv::base::readFile(target);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "the target");
  EXPECT_TRUE(fs::exists(otherName));
  EXPECT_TRUE(fs::exists(vhost));
  EXPECT_TRUE(fs::is_directory(dirNamed));

  // What stays is looked at again by the next sweep and still stays.
  EXPECT_EQ(sweepStaleTempFiles(dir_), 0);
  EXPECT_TRUE(fs::exists(fresh));
}

// A temporary file written outside a change names its process: a young one
// goes once that process has ended (it was killed before its rename), and
// stays while it runs; a change's and an unknown writer's wait for the age.
TEST_F(TempSweep, AYoungFileOfAnEndedProcessGoes) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  if (child == 0) ::_exit(0);
  // Until it is reaped the child is a zombie whose pid still exists; afterwards the pid names no
  // process.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto tagOf = [](pid_t pid) {
    char hex[9];
    // The first eight digits are the pid with the top bit set: pid 4660 is 0x1234 and gives
    // 80001234. The bit marks the name as one that carries a process, which the digits 12345678 of
    // the change below do not have.
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(pid) | 0x80000000U);
    return std::string(kSiteTempPrefix) + hex;
  };
  auto named = [&](pid_t pid) { return dir_ + "/" + tagOf(pid) + "00000000.tmp"; };
  const std::string ended = named(child);
  const std::string running = named(::getpid());
  const std::string change = dir_ + "/.tarv-site-1234567800000000.tmp";
  // Without the top bit this is 0x7edcba98, or 2128394904, far above 4194304, the highest pid
  // limit of Linux. It therefore cannot be the id of an ended process, and the file has to wait
  // for its age.
  const std::string unknown = dir_ + "/.tarv-site-fedcba9800000000.tmp";  // no process has that id
  // At five seconds old none of them can go for its age, so the single removal must come from the
  // process id.
  for (const auto& f : {ended, running, change, unknown}) writeAged(f, "half", 5);

  EXPECT_EQ(sweepStaleTempFiles(dir_), 1);
  EXPECT_FALSE(fs::exists(ended));
  for (const auto& f : {running, change, unknown}) EXPECT_TRUE(fs::exists(f)) << f;

  // The writes of this process name it.
  auto rnd = tarv::base::tempRandomPart();
  ASSERT_TRUE(rnd);
  // Only the prefix and the first eight digits are compared, as the rest of the name is not fixed.
  EXPECT_TRUE(tempFileName(kSiteTempPrefix, *rnd).starts_with(tagOf(::getpid())));
}

TEST_F(TempSweep, AMissingDirectoryRemovesNothing) { EXPECT_EQ(sweepStaleTempFiles(root_ + "/missing"), 0); }

}  // namespace
