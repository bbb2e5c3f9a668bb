// Where the store's backups lie, and the backups an earlier version left in
// "backups" of the vhost directory taken in by the next backup.
#include "vhost/backups.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace tarv::vhost {
namespace {

using testsupport::fileMode;
using testsupport::listDir;
using testsupport::makeDirs;
using testsupport::pathExists;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// A local store over conf.d, with or without a state directory.
VHostStore localStore(const TempDir& tmp, bool withState) {
  VHostStore s;
  s.dir = tmp / "conf.d";
  if (withState) s.stateDirEnv = tmp / "state";
  return s;
}

TEST(BackupPlaces, StateDirElseAHiddenDirectoryBesideTheVHosts) {
  TempDir tmp("tarv-backups");
  makeDirs(tmp / "conf.d");
  const VHostStore hidden = localStore(tmp, false);
  EXPECT_EQ(hidden.backupDir(), tmp / "conf.d/.tarv-site-backups");
  EXPECT_EQ(hidden.manifestPath(), tmp / "conf.d/tarv-site-manifest.json") << "the manifest stays where it was";
  EXPECT_EQ(localStore(tmp, true).backupDir(), tmp / "state/backups");

  auto b = hidden.writeBackupFile("a.test", "old\n");
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_TRUE(b->starts_with(tmp / "conf.d/.tarv-site-backups/tarv-site-a.test.conf.bak.")) << *b;
  EXPECT_EQ(readText(*b), "old\n");
  EXPECT_EQ(fileMode(hidden.backupDir()), 0700);
  EXPECT_EQ(fileMode(*b), 0600);
}

// What lies in conf.d/backups before the store writes its next backup, and
// what is where afterwards: the plugin's own backups (regular files named
// "tarv-site-*.bak.*") move, nothing else does, and the directory goes only
// once it is empty.
TEST(BackupPlaces, EarlierBackupsInTheVHostDirectoryMoveWithTheNextBackup) {
  using Files = std::map<std::string, std::string>;  // name -> content ("@dir", "@link")
  struct Case {
    std::string name;
    bool withState;
    Files earlier;       // conf.d/backups
    Files alreadyThere;  // the backup directory
    Files leftEarlier;   // conf.d/backups afterwards (empty: the directory is gone)
    Files inBackupDir;   // the backup directory afterwards, the new backup not counted
  };
  const std::string a = "tarv-site-a.test.conf.bak.20250102T030405.000000123Z";
  const std::string p = "tarv-site-a.test.htpasswd.bak.20250102T030405.000000124Z";
  const std::vector<Case> cases = {
      {"only the plugin's own", false, {{a, "A\n"}, {p, "P\n"}}, {}, {}, {{a, "A\n"}, {p, "P\n"}}},
      {"with a state directory", true, {{a, "A\n"}}, {}, {}, {{a, "A\n"}}},
      {"others' files stay, and the directory with them",
       false,
       {{a, "A\n"},
        {"notes.txt", "mine\n"},
        {"tarv-site-b.test.conf", "server {}\n"},
        {"tarv-site-l.test.conf.bak.1", "@link"},
        {"tarv-site-d.test.conf.bak.1", "@dir"}},
       {},
       {{"notes.txt", "mine\n"},
        {"tarv-site-b.test.conf", "server {}\n"},
        {"tarv-site-l.test.conf.bak.1", "@link"},
        {"tarv-site-d.test.conf.bak.1", "@dir"}},
       {{a, "A\n"}}},
      {"never over a backup of the same name",
       false,
       {{a, "earlier\n"}},
       {{a, "later\n"}},
       {{a, "earlier\n"}},
       {{a, "later\n"}}},
  };
  auto lay = [](const std::string& dir, const Files& files) {
    makeDirs(dir, 0700);
    for (const auto& [name, content] : files) {
      const std::string path = dir + "/" + name;
      if (content == "@dir") {
        makeDirs(path);
      } else if (content == "@link") {
        ASSERT_EQ(::symlink("/etc/hostname", path.c_str()), 0);
      } else {
        writeText(path, content, 0600);
      }
    }
  };
  auto read = [](const std::string& dir) {
    Files out;
    for (const std::string& name : listDir(dir)) {
      if (name.starts_with("tarv-site-z.test.")) continue;
      const std::filesystem::path path = dir + "/" + name;
      if (std::filesystem::is_symlink(path)) {
        out[name] = "@link";
      } else if (std::filesystem::is_directory(path)) {
        out[name] = "@dir";
      } else {
        out[name] = readText(path);
      }
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("tarv-backups");
    makeDirs(tmp / "conf.d");
    const VHostStore s = localStore(tmp, c.withState);
    const std::string earlier = tmp / "conf.d/backups";
    lay(earlier, c.earlier);
    if (!c.alreadyThere.empty()) lay(s.backupDir(), c.alreadyThere);

    auto b = s.writeBackupFile("z.test", "new\n");
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_EQ(read(s.backupDir()), c.inBackupDir);
    EXPECT_EQ(listDir(s.backupDir()).size(), c.inBackupDir.size() + 1) << "and the new backup";
    if (c.leftEarlier.empty()) {
      EXPECT_FALSE(pathExists(earlier));
    } else {
      EXPECT_EQ(read(earlier), c.leftEarlier);
    }
  }
}

// A "backups" that is a link is not the plugin's: nothing is taken from
// where it leads.
TEST(BackupPlaces, EarlierBackupsBehindALinkStayWhereTheyAre) {
  TempDir tmp("tarv-backups");
  makeDirs(tmp / "conf.d");
  makeDirs(tmp / "elsewhere");
  const std::string a = tmp / "elsewhere/tarv-site-a.test.conf.bak.20250102T030405.000000123Z";
  writeText(a, "A\n", 0600);
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "conf.d/backups").c_str()), 0);
  const VHostStore s = localStore(tmp, false);
  ASSERT_TRUE(s.writeBackupFile("z.test", "new\n"));
  EXPECT_EQ(readText(a), "A\n");
  EXPECT_EQ(listDir(s.backupDir()).size(), 1U);
  EXPECT_TRUE(pathExists(tmp / "conf.d/backups"));
}

}  // namespace
}  // namespace tarv::vhost
