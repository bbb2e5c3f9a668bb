// A long-running plugin remembers which vhosts it found current and only
// stats them on later requests. These tests change the files between two
// requests of one process, in every way that keeps or fakes a file's size and
// times, through the store of the same process and through a second plugin
// process, and check that no answer is ever stale.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/harness.h"

using namespace tarv::e2e;

namespace {

// Files younger than this are never trusted by the memo; the tests let their
// sites age past it so that the memo is in play.
constexpr auto kSettle = std::chrono::milliseconds(2300);

void setTimes(const std::string& path, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Replaces one text of a file with another of the same length, in place.
void editInPlace(const std::string& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::string text = readText(path);
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

Json listed(const Answer& list, const std::string& domain) {
  for (const auto& s : list.result["sites"])
    if (s["domain"] == domain) return s;
  return nullptr;
}

}  // namespace

TEST(SiteMemo, ChangesBetweenTwoRequestsAreAlwaysNoticed) {
  PluginSandbox sb("memo");
  sb.setEnv("TARV_INSTALL_DIR", "/srv");  // a root outside /srv shows in list and status
  auto started = startPlugin(sb);
  ASSERT_TRUE(started) << started.error().text;
  Plugin& p = **started;
  for (const char* d : {"a.test", "b.test", "c.test", "d.test"}) {
    Answer c = p.call("site.create", {{"domain", d}, {"root", "/srv/www/" + std::string(d)}, {"port", 8080}});
    ASSERT_TRUE(c.ok) << c.str();
  }
  std::this_thread::sleep_for(kSettle);
  ASSERT_TRUE(p.call("site.list", Json::object()).ok);  // every file remembered
  ASSERT_TRUE(p.call("site.list", Json::object()).ok);  // and answered from the memo

  // In place, same size, within the same second, old times put back.
  const std::string a = sb.vhostPath("a.test");
  const struct stat oldA = statOf(a);
  editInPlace(a, "listen 8080;", "listen 8181;");
  setTimes(a, oldA);
  Answer get = p.call("site.get", {{"domain", "a.test"}});
  ASSERT_TRUE(get.ok) << get.str();
  EXPECT_EQ(get.result["port"], 8181);

  // Replaced by a rename with a file of the same size and the old times.
  const std::string b = sb.vhostPath("b.test");
  const struct stat oldB = statOf(b);
  std::string text = readText(b);
  text.replace(text.find("/srv/www/b.test"), 15, "/srx/www/b.test");
  const std::string tmp = sb.confDir() + "/.replacement";
  writeText(tmp, text, 0600);
  setTimes(tmp, oldB);
  ASSERT_EQ(std::rename(tmp.c_str(), b.c_str()), 0);
  Answer status = p.call("site.status", {{"domain", "b.test"}});
  ASSERT_TRUE(status.ok) << status.str();
  EXPECT_EQ(status.result.value("outside_install", false), true) << status.str();
  get = p.call("site.get", {{"domain", "b.test"}});
  EXPECT_EQ(get.result["root"], "/srx/www/b.test") << get.str();
  Answer list = p.call("site.list", Json::object());
  EXPECT_EQ(listed(list, "b.test").value("outside_install", false), true) << list.str();
  EXPECT_EQ(listed(list, "a.test").value("outside_install", false), false) << list.str();

  // Touched back to its old times after a change of size: re-rendered (an
  // earlier format without the include line).
  const std::string c = sb.vhostPath("c.test");
  const struct stat oldC = statOf(c);
  const std::string current = readText(c);
  std::string older = current;
  const std::string include = "    include /etc/nginx/conf.d/tarv-waf-*.inc;\n";
  older.erase(older.find(include), include.size());
  writeText(c, older, 0600);
  setTimes(c, oldC);
  ASSERT_TRUE(p.call("site.get", {{"domain", "c.test"}}).ok);
  EXPECT_EQ(readText(c), current) << "the old format was noticed and re-rendered";

  // Deleted: the store fails closed until the file is back.
  const std::string d = sb.vhostPath("d.test");
  const std::string saved = readText(d);
  ASSERT_EQ(::unlink(d.c_str()), 0);
  list = p.call("site.list", Json::object());
  EXPECT_EQ(list.code, "E_CONFLICT") << list.str();
  EXPECT_EQ(list.message, "清单登记的站点既没有启用中的 vhost、也没有停用备份：d.test");
  writeText(d, saved, 0600);
  list = p.call("site.list", Json::object());
  ASSERT_TRUE(list.ok) << list.str();
  EXPECT_EQ(list.result["count"], 4);
}

TEST(SiteMemo, WritesThroughTheStoreAndAnotherProcessAreSeenAtOnce) {
  PluginSandbox sb("memo2");
  auto first = startPlugin(sb);
  auto second = startPlugin(sb);
  ASSERT_TRUE(first && second);
  Plugin& p = **first;
  Plugin& q = **second;
  for (const char* d : {"a.test", "b.test"}) ASSERT_TRUE(p.call("site.create", {{"domain", d}, {"port", 8080}}).ok);
  std::this_thread::sleep_for(kSettle);
  for (Plugin* x : {&p, &q})
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(x->call("site.list", Json::object()).ok);

  // A write through this process's store, then at once a read.
  ASSERT_TRUE(p.call("site.setIndex", {{"domain", "a.test"}, {"files", {"index.php"}}}).ok);
  Answer get = p.call("site.get", {{"domain", "a.test"}});
  EXPECT_EQ(get.result["index"], Json::array({"index.php"})) << get.str();

  // The other process sees the change, and its own writes are seen here.
  get = q.call("site.get", {{"domain", "a.test"}});
  EXPECT_EQ(get.result["index"], Json::array({"index.php"})) << get.str();
  ASSERT_TRUE(q.call("site.setIndex", {{"domain", "b.test"}, {"files", {"home.html"}}}).ok);
  ASSERT_TRUE(q.call("site.create", {{"domain", "c.test"}, {"port", 8080}}).ok);
  get = p.call("site.get", {{"domain", "b.test"}});
  EXPECT_EQ(get.result["index"], Json::array({"home.html"})) << get.str();
  Answer list = p.call("site.list", Json::object());
  ASSERT_TRUE(list.ok) << list.str();
  EXPECT_EQ(list.result["count"], 3);
  EXPECT_TRUE(listed(list, "c.test").is_object());

  // A disable in one process is a disabled site in the other.
  ASSERT_TRUE(q.call("site.disable", {{"domain", "a.test"}}).ok);
  list = p.call("site.list", Json::object());
  ASSERT_TRUE(list.ok) << list.str();
  const Json a = listed(list, "a.test");
  EXPECT_EQ(a["enabled"], false) << a.dump();
  EXPECT_EQ(a["disabled"], true) << a.dump();
  Answer del = q.call("site.delete", {{"domain", "b.test"}});
  ASSERT_TRUE(del.ok) << del.str();
  list = p.call("site.list", Json::object());
  EXPECT_EQ(list.result["count"], 2) << list.str();
  EXPECT_FALSE(listed(list, "b.test").is_object());
}
