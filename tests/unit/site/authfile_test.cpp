// The password file: the APR1 hash against Apache's and OpenSSL's tools, the
// reading of its entry, and its atomic write.
#include "site/authfile.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tarv::site {
namespace {

using namespace tarv::testsupport;
using Keys = std::vector<std::string>;

// Passwords of the hash table: ASCII, UTF-8, the shortest and the longest
// accepted, 255 bytes, and the characters the file format and the hash form use.
const std::vector<std::string>& passwordTable() {
  // The 16 and 17 byte rows lie on either side of the MD5 digest length, which APR1 uses as its
  // step when it mixes in the password.
  static const std::vector<std::string> kT = {
      "password",          "Tr0ub4dor&3 with blanks ", "пароль-密码-🔑",
      std::string(8, 'a'), std::string(128, 'x'),      std::string(255, 'z'),
      "user:pass:word",    "$apr1$dollars$",           "16 bytes exactly",
      "17 bytes exactly!",
  };
  return kT;
}

bool haveTool(const char* name) { return base::lookPath(name).has_value(); }

TEST(Apr1Crypt, MatchesOpenSSLForFixedSalts) {
  if (!haveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
  // The salts cover the full eight characters, a shorter one, and the two punctuation marks of the
  // salt alphabet.
  for (const std::string salt : {"jutmipow", "abc", "./AZaz09"}) {
    for (const auto& pw : passwordTable()) {
      SCOPED_TRACE(salt + " / " + pw);
      auto r = base::runProcess({"openssl", "passwd", "-apr1", "-salt", salt, pw});
      ASSERT_FALSE(r.err) << r.output;
      EXPECT_EQ(apr1Crypt(pw, salt) + "\n", r.output);
    }
  }
}

TEST(Apr1Crypt, VerifiedByHtpasswd) {
  if (!haveTool("htpasswd")) GTEST_SKIP() << "htpasswd (apache2-utils) is not installed";
  TempDir tmp;
  const std::string file = tmp / "pw";
  for (const auto& pw : passwordTable()) {
    SCOPED_TRACE(pw);
    // A random salt works here because htpasswd takes it from the stored line; the OpenSSL
    // comparison has to pass its salt along.
    const std::string salt = randomSalt();
    replaceText(file, "alice:" + apr1Crypt(pw, salt) + "\n");
    auto ok = base::runProcess({"htpasswd", "-vb", file, "alice", pw});
    EXPECT_FALSE(ok.err) << ok.output;
    // The counter-check: without it, a tool that accepted everything would pass the test.
    auto wrong = base::runProcess({"htpasswd", "-vb", file, "alice", pw + "x"});
    EXPECT_TRUE(wrong.err) << "a wrong password verifies";
  }
}

TEST(Apr1Crypt, SaltForms) {
  const std::string h = apr1Crypt("password", "abcdefgh");
  // A 16-byte digest is 128 bits, and at 6 bits a character that takes 22 characters.
  EXPECT_TRUE(RE2::FullMatch(h, R"(\$apr1\$abcdefgh\$[./0-9A-Za-z]{22})")) << h;
  // A stored hash in place of the salt, a longer salt, an empty one.
  EXPECT_EQ(apr1Crypt("password", h), h);
  // Of any salt, an $apr1$ prefix is dropped, then the text up to the next $ counts, at most eight
  // characters: "abcdefghijk" becomes "abcdefgh". That is why a stored hash can be passed as the
  // salt to check a password.
  EXPECT_EQ(apr1Crypt("password", "abcdefghijk"), h);
  EXPECT_EQ(apr1Crypt("password", "abcdefgh$rest"), h);
  EXPECT_EQ(apr1Crypt("password", ""), apr1Crypt("password", "jutmipow"));
  EXPECT_EQ(apr1Crypt("password", "$apr1$"), apr1Crypt("password", "jutmipow"));
  EXPECT_NE(apr1Crypt("password", "abcdefgi"), h);

  std::set<std::string> salts;
  for (int i = 0; i < 32; ++i) {
    const std::string s = randomSalt();
    EXPECT_TRUE(RE2::FullMatch(s, R"([./0-9A-Za-z]{8})")) << s;
    salts.insert(s);
  }
  // At least 31 of the 32 must differ. With 64 possible characters in eight places even one repeat
  // is very unlikely.
  EXPECT_GT(salts.size(), 30u) << "salts repeat";
}

TEST(ReadAuthEntry, FirstEntryOfLenientLines) {
  struct Case {
    std::string content;
    std::optional<AuthEntry> want;
  };
  // Comments, blank lines, lines without a colon and lines without a user are skipped. Outer
  // blanks and the carriage return go, and the split is at the first colon, so "dave:a:b" keeps
  // "a:b". An empty hash still counts as an entry.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"\n# comment\n   \n", std::nullopt},
      {"bob:$apr1$x$y\n", AuthEntry{"bob", "$apr1$x$y"}},
      {"# alice:no\n  bob:hash  \r\ncarol:other\n", AuthEntry{"bob", "hash"}},
      {":nouser\nno colon\ndave:a:b", AuthEntry{"dave", "a:b"}},
      {"eve:", AuthEntry{"eve", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(readAuthEntry(c.content), c.want) << c.content;
}

TEST(WriteAuthFile, ReplacesAtomicallyAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const std::string path = tmp / "tarv-site-a.test.htpasswd";
  ASSERT_TRUE(writeAuthFile(path, "a:1\n").has_value());
  EXPECT_EQ(readText(path), "a:1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The file now has mode 0644, so 0640 afterwards shows that the mode comes from the argument and
  // not from the file replaced.
  ASSERT_TRUE(writeAuthFile(path, "b:2\n", 0640).has_value());
  EXPECT_EQ(readText(path), "b:2\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A target that cannot be replaced (a directory): the error, no temporary file.
  const std::string dir = tmp / "taken";
  // A file cannot be renamed over a directory, so the write fails at its last step, when a
  // temporary file could be left behind.
  std::filesystem::create_directories(dir + "/x");
  auto r = writeAuthFile(dir, "c:3\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("原子替换 " + dir + ": ")) << r.error().text;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Keys{"taken", "tarv-site-a.test.htpasswd"}));
}

}  // namespace
}  // namespace tarv::site
