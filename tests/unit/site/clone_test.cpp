// site.clone and the root copy: the refusals in order, the cloned model, the
// clone's own password file, undo when nginx refuses; the copy's tree, counts,
// limits, and that it never writes through a link or outside the target.
#include "site/clone.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "site/toggle.h"
#include "support/site_sandbox.h"

namespace tarv::site {
namespace {

using namespace tarv::testsupport;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Every entry below dir: "d <mode>" for directories, "f <mode> <content>" for
// files, "l <target>" for links, "o" for anything else.
std::map<std::string, std::string> listing(const std::string& dir) {
  // Keyed by relative path, so two trees compare equal wherever they stand and in whatever order
  // the directory is read.
  std::map<std::string, std::string> out;
  // A missing directory lists as empty, since the iterator below would throw on it.
  if (!fs::exists(dir)) return out;
  // By default this iterator does not enter linked directories, so a link to /etc is one entry and
  // not a tree.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    // Filled by lstat, which describes the link itself; stat would report its target, and the link
    // branch would never be taken.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "l " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("d ") + mode;
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = std::string("f ") + mode + " " + readText(it->path().string());
    } else {
      // Pipes and sockets are named but not opened: reading a pipe that has no writer would block
      // the test.
      out[rel] = "o";
    }
  }
  return out;
}

// The chmod comes last because the umask filters the mode at creation, and because a file made
// read-only first could not be filled by an ordinary user.
void file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  replaceText(path, content);
  ::chmod(path.c_str(), mode);
}

// Sets the process umask while the object lives and puts the old one back at scope exit. Tests
// that expect exact modes for new directories, such as 0755, depend on it.
struct Umask {
  mode_t old = ::umask(022);
  ~Umask() { ::umask(old); }
};

// Turns either outcome into one string, so a copy that succeeds unexpectedly shows as a mismatch
// and its absent error is not read.
std::string copyError(const std::expected<CopyCounts, Error>& r) {
  return r ? std::string("copied") : r.error().code + " " + r.error().message;
}

// Opens the message of a copy that stopped midway, which has the code E_INTERNAL. Refusals made
// before copying do not carry it.
const std::string kStopped = "复制站点根目录失败: ";

// The paths need not exist. Dots are resolved in the text, so "/a/x/../b/c" counts as "/a/b/c",
// and whole components are compared, so "/a/bc" is not inside "/a/b".
TEST(WithinDir, Lexical) {
  EXPECT_TRUE(withinDir("/a/b", "/a/b"));
  EXPECT_TRUE(withinDir("/a/b/", "/a/b/c"));
  EXPECT_TRUE(withinDir("/a/b", "/a/x/../b/c"));
  EXPECT_FALSE(withinDir("/a/b", "/a/bc"));
  EXPECT_FALSE(withinDir("/a/b", "/a"));
  EXPECT_FALSE(withinDir("/a/b", "/a/b/../c"));
  EXPECT_TRUE(withinDir("/", "/a"));
}

TEST(CopySiteTree, TreeModesAndWhatIsSkipped) {
  SiteSandbox sb;
  Umask um;
  const std::string src = sb.state + "/www/src", dst = sb.state + "/www/dst";
  // The odd 3 bytes leave a partial block at the end for any even buffer size, and the pattern
  // below contains every byte value, zero included.
  std::string big(5 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  file(src + "/index.html", "<h1>hi</h1>\n");
  file(src + "/empty.txt", "");
  file(src + "/big.bin", big);
  file(src + "/run.sh", "#!/bin/sh\n", 0755);
  file(src + "/private.txt", "secret\n", 0600);
  file(src + "/readonly.txt", "ro\n", 0444);
  file(src + "/a/b/c/deep.txt", "deep\n");
  // Written before its directory becomes 0555, after which an ordinary user could not add it.
  file(src + "/locked/inside.txt", "in a directory without owner write\n");
  ::chmod((src + "/locked").c_str(), 0555);
  ::chmod((src + "/a/b").c_str(), 0750);
  fs::create_symlink("empty.txt", src + "/link-in");
  fs::create_symlink("/etc/passwd", src + "/link-out");
  fs::create_symlink("/etc", src + "/a/link-dir");
  // A copy that opened this pipe for reading would hang, so it has to be recognised by type first.
  ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0644), 0);
  Sockets socks;
  socks.listen(src + "/a/php.sock");
  const auto srcBefore = listing(src);

  auto r = copySiteTree(sb.state, src, dst);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Eight regular files count; the three links, the pipe and the socket do not. The byte sum
  // follows the order in which the files were written above.
  EXPECT_EQ(r->files, 8);
  EXPECT_EQ(r->bytes, static_cast<std::int64_t>(12 + 0 + big.size() + 10 + 7 + 3 + 5 + 35));
  // Modes are kept except that the owner gains write: 0555 becomes 0755 and 0444 becomes 0644,
  // while 0750 and 0600 stay. Links, the pipe and the socket are absent.
  const std::map<std::string, std::string> want = {
      {"a", "d 0755"},
      {"a/b", "d 0750"},
      {"a/b/c", "d 0755"},
      {"a/b/c/deep.txt", "f 0644 deep\n"},
      {"big.bin", "f 0644 " + big},
      {"empty.txt", "f 0644 "},
      {"index.html", "f 0644 <h1>hi</h1>\n"},
      {"locked", "d 0755"},
      {"locked/inside.txt", "f 0644 in a directory without owner write\n"},
      {"private.txt", "f 0600 secret\n"},
      {"readonly.txt", "f 0644 ro\n"},
      {"run.sh", "f 0755 #!/bin/sh\n"},
  };
  EXPECT_EQ(listing(dst), want);
  EXPECT_EQ(listing(src), srcBefore);

  // Again over the copy: existing files are truncated and keep their mode.
  ::chmod((dst + "/index.html").c_str(), 0640);
  // The old text is longer than the 12 bytes of the source, so a copy that did not truncate would
  // leave a tail.
  replaceText(dst + "/index.html", "a much longer text than the source's\n");
  r = copySiteTree(sb.state, src, dst);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(listing(dst)["index.html"], "f 0640 <h1>hi</h1>\n");
}

TEST(CopySiteTree, RefusalsBeforeAnythingIsCopied) {
  SiteSandbox sb;
  const std::string www = sb.state + "/www", src = www + "/src";
  file(src + "/index.html", "source\n");
  file(src + "/sub/page.html", "page\n");
  file(sb.tmp / "outside/real/index.html", "outside\n");
  fs::create_symlink(src, www + "/alias");                    // a link to the source
  fs::create_symlink(sb.tmp / "outside/real", www + "/out");  // a link leading out of the state directory
  // Taken over the whole sandbox, not just the state directory, so a stray write next to it would
  // show as well.
  const auto before = listing(sb.tmp.path());

  const std::string outside =
      "E_INVALID copy_root 只允许复制 TARV_STATE_DIR 内的目录（宿主路径写入违反 ADR-0023 / G-31）";
  // The message names the paths as the caller gave them, not resolved: the trailing slash of src +
  // "/" is still there, and so is the name of a link.
  auto overlap = [&](const std::string& s, const std::string& t) {
    return "E_INVALID copy_root 的目标目录与源站点根目录重叠，拒绝复制：源 " + s + "，目标 " + t;
  };
  struct Case {
    std::string source, target, want;
  };
  // The rows run through places outside the state directory, an unusable source, overlap by name,
  // overlap through links, and links leading out. "/../t" begins with the state path as text, so a
  // plain prefix check would let it through.
  const std::vector<Case> cases = {
      {sb.tmp / "outside/real", www + "/t", outside},
      {src, sb.tmp / "outside/t", outside},
      {src, sb.state + "/../t", outside},
      {www + "/missing", www + "/t",
       "E_INVALID 源站点根目录不存在: " + www + "/missing（可传 copy_root=false 只克隆配置）"},
      {src + "/index.html", www + "/t", "E_INVALID 源站点根目录不是目录: " + src + "/index.html"},
      {src, src, overlap(src, src)},
      {src, src + "/", overlap(src, src + "/")},
      {src, src + "/sub", overlap(src, src + "/sub")},
      {src, src + "/new/deeper", overlap(src, src + "/new/deeper")},
      {src, www, overlap(src, www)},
      {src, sb.state, overlap(src, sb.state)},
      // The same through links: the source reached under another name.
      {src, www + "/alias", overlap(src, www + "/alias")},
      {src, www + "/alias/new", overlap(src, www + "/alias/new")},
      {www + "/alias", www, overlap(www + "/alias", www)},
      // A link that leads out of the state directory, as source or on the target's way.
      {www + "/out", www + "/t", outside},
      {src, www + "/out/t", outside},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copyError(copySiteTree(sb.state, c.source, c.target)), c.want) << c.source << " -> " << c.target;
  }
  EXPECT_EQ(listing(sb.tmp.path()), before) << "nothing was created or changed";

  // The detail of the two rules names both paths.
  auto r = copySiteTree(sb.state, src, src + "/sub");
  ASSERT_FALSE(r.has_value());
  // The detail is JSON text, so comparing it as a string fixes the key order too.
  EXPECT_EQ(r.error().detail,
            Json({{"hint", "请为新站点指定一个独立的 root（不能是源站点根目录本身、其子目录或其上级目录）。"},
                  {"source", src},
                  {"target", src + "/sub"}})
                .dump());
  // The blanks around the state directory are trimmed: the hint shows the plain path.
  r = copySiteTree(" " + sb.state + " ", src, sb.tmp / "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail, Json({{"hint", "source/target 都必须位于 " + sb.state +
                                                 " 下；宿主 /var/www 请用 root 参数指向新路径后由运维自行迁移。"},
                                    {"source", src},
                                    {"target", sb.tmp / "t"}})
                                  .dump());
  // A blank state directory counts as none and is refused as unsupported, although both paths
  // would be fine otherwise.
  r = copySiteTree("  ", src, www + "/t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_UNSUPPORTED");
  EXPECT_EQ(r.error().message, "copy_root 需要 TARV_STATE_DIR：插件只能复制 state 目录内的站点根（ADR-0023 零侵入）");
  EXPECT_EQ(r.error().detail,
            Json({{"hint", "把站点根放到 TARV_STATE_DIR 下，或只克隆配置（copy_root=false）后手工迁移文件。"}}).dump());
}

TEST(CopySiteTree, NeverWritesThroughAPlantedLink) {
  SiteSandbox sb;
  const std::string www = sb.state + "/www", src = www + "/src", outside = sb.tmp / "outside";
  file(src + "/index.html", "new index\n");
  file(src + "/sub/file.txt", "new file\n");
  file(src + "/zz.txt", "last\n");
  file(outside + "/victim.txt", "keep\n");
  // Both trees are compared after every plant, because a write through a link could damage either
  // of them.
  const auto outsideBefore = listing(outside);
  const auto srcBefore = listing(src);

  struct Plant {
    std::string name;    // target path below the target root
    std::string target;  // where the planted link points
    std::string error;   // part of the stop message
  };
  // The first two rows meet a link where a file should be written, the third where a directory
  // should be entered. The checks therefore sit in the walk itself, not only at the target root.
  const std::vector<Plant> plants = {
      {"index.html", outside + "/victim.txt", "目标文件 index.html 是符号链接，拒绝写入: "},
      {"index.html", src + "/index.html", "目标文件 index.html 是符号链接，拒绝写入: "},  // would empty the source
      {"sub", outside, "目标路径 " + www + "/t/sub 是符号链接或不是目录，拒绝写入: "},
  };
  for (const auto& p : plants) {
    const std::string t = www + "/t";
    // remove_all deletes a link and not what it points to, so clearing the last round's plant
    // leaves the victim and the source alone.
    fs::remove_all(t);
    fs::create_directories(t);
    fs::create_symlink(p.target, t + "/" + p.name);
    auto r = copySiteTree(sb.state, src, t);
    ASSERT_FALSE(r.has_value()) << p.name;
    // The roots are acceptable and the link is found only while copying, hence E_INTERNAL with the
    // stop prefix and not a refusal up front.
    EXPECT_EQ(r.error().code, "E_INTERNAL");
    EXPECT_TRUE(r.error().message.starts_with(kStopped)) << r.error().message;
    EXPECT_NE(r.error().message.find(p.error), std::string::npos) << r.error().message;
    EXPECT_EQ(listing(outside), outsideBefore) << p.name;
    EXPECT_EQ(listing(src), srcBefore) << p.name;
    EXPECT_EQ(fs::read_symlink(t + "/" + p.name), p.target) << "the link itself is left alone";
  }

  // The target root itself a link out of the state directory: refused up front.
  fs::create_symlink(outside, www + "/t2");
  // "E_INVALID" has nine characters. The cut leaves only the code, which is enough to tell this
  // from a stop midway.
  EXPECT_EQ(copyError(copySiteTree(sb.state, src, www + "/t2")).substr(0, 9), "E_INVALID");
  EXPECT_EQ(listing(outside), outsideBefore);
}

TEST(CopySiteTree, FileAndByteLimits) {
  SiteSandbox sb;
  const std::string src = sb.state + "/www/src";
  // Small bounds show both are inclusive.
  file(src + "/a.txt", std::string(60, 'a'));
  file(src + "/b.txt", std::string(40, 'b'));
  // The limits are files, then bytes. 60 + 40 is exactly 100 bytes in 2 files, so reaching both
  // limits is still allowed; the next two calls lower one limit each by one.
  auto r = copySiteTree(sb.state, src, sb.state + "/www/t1", {2, 100});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->files, 2);
  EXPECT_EQ(r->bytes, 100);
  EXPECT_EQ(copyError(copySiteTree(sb.state, src, sb.state + "/www/t2", {1, 100})),
            "E_INTERNAL " + kStopped + "克隆超过上限（1 文件 / 100 字节），请手工迁移");
  EXPECT_EQ(copyError(copySiteTree(sb.state, src, sb.state + "/www/t3", {2, 99})),
            "E_INTERNAL " + kStopped + "克隆超过上限（2 文件 / 99 字节），请手工迁移");
  // a.txt fits with 60 of 99 bytes, then b.txt would bring the total to 100. The limit is checked
  // file by file as the walk goes, and nothing is rolled back.
  EXPECT_EQ(listing(sb.state + "/www/t3"),
            (std::map<std::string, std::string>{{"a.txt", "f 0644 " + std::string(60, 'a')}}))
      << "files copied before the stop stay";

  // The real byte bound: a sparse file that takes the total one byte over
  // 2 GiB stops the copy before a byte of it is copied.
  const std::string huge = sb.state + "/www/huge";
  file(huge + "/a.txt", "x");
  {
    const int fd = ::open((huge + "/b.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The file gets its length without its data, so it takes almost no disk space. With the one
    // byte of a.txt the total is 2147483649.
    ASSERT_EQ(::ftruncate(fd, kCloneMaxBytes), 0);
    ::close(fd);
  }
  EXPECT_EQ(copyError(copySiteTree(sb.state, huge, sb.state + "/www/huge-copy")),
            "E_INTERNAL " + kStopped + "克隆超过上限（100000 文件 / 2147483648 字节），请手工迁移");
  // b.bin is not even created, so its size is checked before the target file is opened.
  EXPECT_EQ(listing(sb.state + "/www/huge-copy"), (std::map<std::string, std::string>{{"a.txt", "f 0644 x"}}));
}

// 100001 empty files: the last one in walk order stops the copy with the
// first 100000 in place; without it the whole tree is copied.
TEST(CopySiteTree, TheFileAfterOneHundredThousandStopsTheCopy) {
  SiteSandbox sb;
  const std::string src = sb.state + "/www/many";
  const auto t0 = std::chrono::steady_clock::now();
  // 100 directories with 1000 files each make the 100000. The padded numbers keep the names in
  // order, from d000/f0000 to d099/f0999.
  for (int d = 0; d < 100; ++d) {
    char dir[16];
    std::snprintf(dir, sizeof dir, "d%03d", d);
    fs::create_directories(src + "/" + dir);
    for (int n = 0; n < 1000; ++n) {
      char name[16];
      std::snprintf(name, sizeof name, "/f%04d", n);
      // Opened directly because file() would also look for the parent directory and set the mode,
      // 100000 times over.
      const int fd = ::open((src + "/" + dir + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  // "z" sorts after every "d" directory, so this is file 100001 in walk order and the one that
  // must be missing from the copy.
  file(src + "/z-the-last.txt", "");
  const auto t1 = std::chrono::steady_clock::now();
  auto r = copySiteTree(sb.state, src, sb.state + "/www/over");
  const auto t2 = std::chrono::steady_clock::now();
  EXPECT_EQ(copyError(r), "E_INTERNAL " + kStopped + "克隆超过上限（100000 文件 / 2147483648 字节），请手工迁移");
  std::size_t copied = 0;
  // The bool adds one for each regular file, so the directories are not counted.
  for (const auto& e : fs::recursive_directory_iterator(sb.state + "/www/over")) copied += e.is_regular_file();
  EXPECT_EQ(copied, 100000U);
  EXPECT_FALSE(fs::exists(sb.state + "/www/over/z-the-last.txt"));

  // Without the extra file the tree holds exactly the limit, which must pass in full.
  fs::remove(src + "/z-the-last.txt");
  r = copySiteTree(sb.state, src, sb.state + "/www/exact");
  const auto t3 = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->files, 100000);
  EXPECT_EQ(r->bytes, 0);
  auto ms = [](auto a, auto b) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
  };
  // The times are only printed; no assertion depends on them, so a slow machine cannot fail the
  // test.
  std::printf("generated 100001 files in %lld ms; stopped copy %lld ms; exact copy of 100000 %lld ms\n", ms(t0, t1),
              ms(t1, t2), ms(t2, t3));
}

// ---------------------------------------------------------------------------
// The clone

const std::vector<std::string> kCloneKeys{
    "nginx_mode",     "source_domain", "domain",         "vhost_path",   "source_vhost_path",
    "root",           "root_copied",   "copied_files",   "copied_bytes", "ssl_copied",
    "rewrite_copied", "proxy_copied",  "redirect_count", "index_copied", "test_passed",
    "reloaded",       "applied"};

// Holds the sandbox and a service made from it. svc is initialised from sb, so sb has to stay
// declared first. The helpers make sites, call the handler and read models back.
struct CloneFixture {
  SiteSandbox sb;
  SiteService svc = sb.service();

  // Creates a plain site, then applies the features as a second step. Both must succeed, so the
  // fake nginx has to be accepting at this point.
  void makeSite(const std::string& d, const std::string& root, const EditFunc& features = nullptr) {
    ASSERT_TRUE(svc.create(d, false, root, 8080, "").has_value());
    if (features) {
      ASSERT_TRUE(svc.applyEditWith(d, features, nullptr, {}).has_value());
    }
  }
  // The handler takes and returns JSON text, so parameters are dumped and the answer parsed; an
  // error is handed on unchanged.
  std::expected<Json, Error> call(const Json& params) {
    auto r = cloneHandler(svc, params.dump());
    if (!r) return std::unexpected(r.error());
    return Json::parse(*r);
  }
  // Reads the stored model back. A failure is recorded and an empty model returned, so the test
  // goes on to its comparison without touching an absent value.
  vhost::SiteState model(const std::string& d) {
    auto r = svc.readSiteState(d);
    EXPECT_TRUE(r.has_value());
    return r ? r->state : vhost::SiteState{};
  }
};

TEST(Clone, RefusalsInOrder) {
  CloneFixture f;
  f.makeSite("a.example.com", "/srv/a");
  f.makeSite("b.example.com", "/srv/b");
  f.makeSite("off.example.com", "/srv/off");
  // A disabled site still holds its name: a later row expects a conflict for it, just as for an
  // enabled one.
  ASSERT_TRUE(toggle(f.svc, "off.example.com", false).has_value());
  const std::string manifest = f.sb.state + "/tarv-site-manifest.json";
  // Compared again at the end, together with an empty call log: no refusal may change a file or
  // run nginx.
  const auto before = f.sb.files(true);
  f.sb.clearCalls();

  struct Case {
    Json params;
    std::string code, message;
  };
  // Each row corrects what the one before got wrong, or breaks two things at once, so the reported
  // error shows the order of the checks. " A.example.com " with new_domain "x" has two bad names,
  // and the source is named first. " a.example.com\t" is trimmed before it is compared with the
  // source.
  const std::vector<Case> cases = {
      {Json::array(), "E_INVALID", "params 必须是 JSON 对象"},
      {{{"source_domain", "a.example.com"}, {"copy_root", "yes"}}, "E_INVALID", ""},
      {{{"source_domain", " A.example.com "}, {"new_domain", "x"}},
       "E_INVALID",
       "source_domain 非法: domain 必须为小写"},
      {{{"new_domain", "c.example.com"}}, "E_INVALID", "source_domain 非法: 缺少必填字段 domain"},
      {{{"source_domain", "a.example.com"}, {"new_domain", "c"}},
       "E_INVALID",
       "domain 非法：仅允许小写字母数字、连字符与点，且至少两个标签"},
      {{{"source_domain", "a.example.com"}, {"new_domain", " a.example.com\t"}},
       "E_INVALID",
       "source_domain 与 new_domain 不能相同"},
      {{{"source_domain", "none.example.com"}, {"new_domain", "c.example.com"}},
       "E_NOTFOUND",
       "源站点 none.example.com 不在本插件清单中，无法克隆"},
      {{{"source_domain", "a.example.com"}, {"new_domain", "b.example.com"}},
       "E_CONFLICT",
       "目标站点 b.example.com 已存在（克隆不覆盖已有站点）"},
      {{{"source_domain", "a.example.com"}, {"new_domain", "off.example.com"}},
       "E_CONFLICT",
       "目标站点 off.example.com 已存在（克隆不覆盖已有站点）"},
      {{{"source_domain", "a.example.com"}, {"new_domain", "c.example.com"}, {"root", "srv/c"}},
       "E_INVALID",
       "root 非法: 必须是绝对路径"},
      {{{"source_domain", "a.example.com"}, {"new_domain", "c.example.com"}, {"root", "/srv/c/"}},
       "E_INVALID",
       "root 非法: 不能含冗余路径分量"},
      {{{"source_domain", "a.example.com"}, {"new_domain", "c.example.com"}, {"root", "/srv/c d"}},
       "E_INVALID",
       "root 非法: 仅允许字母数字与 ._/@+-，禁止空白、分号、花括号与换行"},
      {{{"source_domain", "a.example.com"}, {"new_domain", "c.example.com"}, {"root", "/srv/c"}, {"copy_root", true}},
       "E_INVALID",
       "copy_root 只允许复制 TARV_STATE_DIR 内的目录（宿主路径写入违反 ADR-0023 / G-31）"},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.params);
    ASSERT_FALSE(r.has_value()) << c.params.dump();
    EXPECT_EQ(r.error().code, c.code) << c.params.dump();
    // The row without a message checks only the code.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.params.dump();
    }
  }

  // Same domains are refused before the manifest is read; a manifest entry
  // that names another path does not count as managed.
  const std::string good = readText(manifest);
  // With an unreadable manifest the first call still gets its ordinary refusal, while the second,
  // with different domains, has to read it and fails with E_INTERNAL.
  replaceText(manifest, "{broken");
  auto r = f.call({{"source_domain", "a.example.com"}, {"new_domain", "a.example.com"}});
  EXPECT_EQ(r.error().message, "source_domain 与 new_domain 不能相同");
  r = f.call({{"source_domain", "a.example.com"}, {"new_domain", "c.example.com"}});
  EXPECT_EQ(r.error().code, "E_INTERNAL");
  auto m = Json::parse(good);
  // The entry keeps its domain but points to another path, so the source is reported as not found
  // and the path is not followed.
  m["sites"]["a.example.com"] = f.sb.conf + "/elsewhere.conf";
  replaceText(manifest, m.dump());
  r = f.call({{"source_domain", "a.example.com"}, {"new_domain", "c.example.com"}});
  EXPECT_EQ(r.error().code, "E_NOTFOUND");
  EXPECT_EQ(r.error().message, "源站点 a.example.com 不在本插件清单中，无法克隆");
  // Put back so that the final comparison of all files can hold.
  replaceText(manifest, good);

  EXPECT_EQ(f.sb.files(true), before);
  EXPECT_EQ(f.sb.calls(), "");
}

// Two sources between them carry every feature (a proxy takes the place of
// the template): the clone's model is the source's but for domain, root and
// its own password file.
TEST(Clone, CopiesEveryFeature) {
  CloneFixture f;
  // Sits at the path that belongs to the source domain; the clone is expected to get the same name
  // with its own domain in it.
  const std::string sourceAuth = f.sb.conf + "/tarv-site-full.example.com.htpasswd";
  file(sourceAuth, "admin:$apr1$abcdefgh$0123456789abcdefghijkl\n");
  // Sets what both sources share. The proxy source then drops auth and php again, and each source
  // adds its own rewrite or proxy.
  auto common = [&](vhost::SiteState& m) {
    m.index = {"index.php", "index.html"};
    m.ssl = vhost::SslState{"/etc/ssl/site.pem", "/etc/ssl/site.key", true, 8443};
    m.redirects = {{"/old", "https://example.com/new", 301}, {"/gone", "/", 302}};
    m.auth = vhost::AuthState{sourceAuth};
    m.rewriteCustom = {"rewrite ^/legacy/(.*)$ /$1 permanent;"};
    m.php = vhost::PhpState{"8.2", "/run/php/php8.2-fpm.sock"};
  };
  f.makeSite("full.example.com", "/srv/full", [&](vhost::SiteState& m) -> std::optional<Error> {
    common(m);
    m.rewrite = "wordpress";
    return std::nullopt;
  });
  f.makeSite("proxy.example.com", "/srv/proxy", [&](vhost::SiteState& m) -> std::optional<Error> {
    common(m);
    m.auth.reset();
    m.php.reset();
    m.proxy = vhost::ProxyState{"http://127.0.0.1:9000", true};
    return std::nullopt;
  });
  // The baseline is read back from the service and not taken from the lambda. The two assertions
  // after it make sure the features really were stored, as otherwise two empty models could match.
  const auto full = f.model("full.example.com");
  ASSERT_EQ(full.rewrite, "wordpress");
  ASSERT_TRUE(full.auth.has_value());
  f.sb.clearCalls();

  auto r = f.call({{"source_domain", "full.example.com"}, {"new_domain", "copy.example.com"}, {"root", "/srv/copy"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The exact dump also shows that no hint is given when the source is enabled, a root is named
  // and no copy is asked for.
  EXPECT_EQ(r->dump(), Json({{"nginx_mode", "host"},
                             {"source_domain", "full.example.com"},
                             {"domain", "copy.example.com"},
                             {"vhost_path", f.sb.vhost("copy.example.com")},
                             {"source_vhost_path", f.sb.vhost("full.example.com")},
                             {"root", "/srv/copy"},
                             {"root_copied", false},
                             {"copied_files", 0},
                             {"copied_bytes", 0},
                             {"ssl_copied", true},
                             {"rewrite_copied", true},
                             {"proxy_copied", false},
                             {"redirect_count", 2},
                             {"index_copied", true},
                             {"test_passed", true},
                             {"reloaded", true},
                             {"applied", true}})
                           .dump());
  // One test and one reload for the whole clone: creating the site and giving it its features is a
  // single change to nginx.
  EXPECT_EQ(f.sb.calls(), "-t\n-s reload\n");
  const std::string cloneAuth = f.sb.conf + "/tarv-site-copy.example.com.htpasswd";
  // Copies the source model and replaces three fields, so any other difference, even in a field
  // added later, fails the comparison.
  vhost::SiteState want = full;
  want.domain = "copy.example.com";
  want.root = "/srv/copy";
  want.auth = vhost::AuthState{cloneAuth};
  EXPECT_EQ(f.model("copy.example.com"), want);
  EXPECT_EQ(listing(f.sb.conf)["tarv-site-copy.example.com.htpasswd"], "f 0644 " + readText(sourceAuth));

  // Removing the clone's password file leaves the source's in place.
  fs::remove(cloneAuth);
  EXPECT_EQ(readText(sourceAuth), "admin:$apr1$abcdefgh$0123456789abcdefghijkl\n");

  // Without root the clone shares the source's directory, which the hint says; only the domain
  // differs in the model below.
  r = f.call({{"source_domain", "proxy.example.com"}, {"new_domain", "proxy2.example.com"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["proxy_copied"], true);
  EXPECT_EQ((*r)["rewrite_copied"], false);
  EXPECT_EQ((*r)["hint"],
            "未复制目录：新站点与源站点共用根目录 /srv/proxy（需要独立目录请传 root 且设置 "
            "copy_root=true，目录必须在 TARV_STATE_DIR 内）。");
  want = f.model("proxy.example.com");
  want.domain = "proxy2.example.com";
  EXPECT_EQ(f.model("proxy2.example.com"), want);
  // This source has no password, so the clone's vhost must not mention a password file.
  EXPECT_EQ(readText(f.sb.vhost("proxy2.example.com")).find(".htpasswd"), std::string::npos);
}

TEST(Clone, DisabledSourceCopiedRootAndDefaultModel) {
  CloneFixture f;
  Umask um;
  const std::string src = f.sb.state + "/www/src";
  file(src + "/index.html", "hello\n");
  file(src + "/css/site.css", "body{}\n");
  f.makeSite("src.example.com", src);
  // Disabled after creation, so the source has no vhost in place when it is cloned; its model must
  // still be readable.
  ASSERT_TRUE(toggle(f.svc, "src.example.com", false).has_value());
  f.sb.clearCalls();

  // A disabled source with the default model: the clone is created enabled,
  // and although its model renders exactly as created it is still tested
  // and loaded.
  const std::string root = f.sb.state + "/www/dst";
  auto r = f.call({{"source_domain", " src.example.com "},
                   {"new_domain", "dst.example.com"},
                   {"root", " " + root + " "},
                   {"copy_root", true}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The hint comes after the fixed keys, so the expected list is those keys with one appended.
  auto keys = kCloneKeys;
  keys.push_back("hint");
  EXPECT_EQ(keysOf(*r), keys) << r->dump();
  EXPECT_EQ((*r)["root"], root);
  EXPECT_EQ((*r)["root_copied"], true);
  EXPECT_EQ((*r)["copied_files"], 2);
  // 6 bytes for "hello\n" and 7 for "body{}\n".
  EXPECT_EQ((*r)["copied_bytes"], 13);
  EXPECT_EQ((*r)["test_passed"], true);
  EXPECT_EQ((*r)["reloaded"], true);
  // Two remarks apply, the disabled source and the copied root, and they are joined by a space.
  EXPECT_EQ((*r)["hint"],
            "源站点当前处于停用状态；克隆出的站点按启用状态创建，配置已完整复制。 站点根目录已复制到 " + root + "。");
  EXPECT_EQ(f.sb.calls(), "-t\n-s reload\n");
  EXPECT_TRUE(fs::exists(f.sb.vhost("dst.example.com")));
  // Cloning must not bring the source back into service.
  EXPECT_FALSE(fs::exists(f.sb.vhost("src.example.com")));
  EXPECT_EQ(listing(root),
            (std::map<std::string, std::string>{
                {"css", "d 0755"}, {"css/site.css", "f 0644 body{}\n"}, {"index.html", "f 0644 hello\n"}}));
}

TEST(Clone, NginxRefusingTheCloneRemovesItAgain) {
  CloneFixture f;
  const std::string src = f.sb.state + "/www/src";
  file(src + "/index.html", "hello\n");
  const std::string sourceAuth = f.sb.conf + "/tarv-site-src.example.com.htpasswd";
  file(sourceAuth, "admin:$apr1$abcdefgh$0123456789abcdefghijkl\n");
  f.makeSite("src.example.com", src, [&](vhost::SiteState& m) -> std::optional<Error> {
    m.auth = vhost::AuthState{sourceAuth};
    return std::nullopt;
  });
  // Taken with the source and its password file in place, so the comparison below also shows that
  // the undo leaves the source's own files alone.
  const auto before = f.sb.files();
  // The first script answers the configuration test and the second the reload; here the test
  // fails, so the reload is not reached.
  f.sb.fakeNginx("echo 'nginx: [emerg] refused' >&2; exit 1", "exit 0");
  f.sb.clearCalls();

  const std::string root = f.sb.state + "/www/dst";
  auto r = f.call(
      {{"source_domain", "src.example.com"}, {"new_domain", "dst.example.com"}, {"root", root}, {"copy_root", true}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_INVALID");
  EXPECT_EQ(r.error().message, "nginx 配置校验失败，已回滚: exit status 1: nginx: [emerg] refused");
  auto after = f.sb.files();
  // Drops the copied tree from the listing, since it is meant to stay. erase returns the next
  // valid iterator, so the loop does not advance a second time.
  for (auto it = after.begin(); it != after.end();) it = it->first.starts_with(root) ? after.erase(it) : std::next(it);
  EXPECT_EQ(after, before) << "no vhost, manifest entry or password file of the clone is left";
  EXPECT_TRUE(fs::exists(root + "/index.html")) << "the copied tree stays";

  // A reload failure of a clone that renders as created is undone the same way.
  f.sb.fakeNginx("exit 0", "exit 0");
  f.makeSite("plain.example.com", "/srv/plain");
  f.sb.fakeNginx("exit 0", "echo 'reload refused' >&2; exit 1");
  const auto before2 = f.sb.files();
  // No copy is asked for, so no tree stays behind and the listings can be compared whole.
  r = f.call({{"source_domain", "plain.example.com"}, {"new_domain", "plain2.example.com"}});
  ASSERT_FALSE(r.has_value());
  // A failed reload is E_UPSTREAM, while a configuration that fails its test is E_INVALID; both
  // end in the same undo.
  EXPECT_EQ(r.error().code, "E_UPSTREAM");
  EXPECT_EQ(r.error().message, "nginx 重载失败，已回滚到改动前配置: exit status 1: reload refused");
  EXPECT_EQ(f.sb.files(), before2);
}

}  // namespace
}  // namespace tarv::site
