/*
 * Checks small helpers with tables of inputs and expected results: path handling, trimming and
 * splitting, the format of log lines and the decoding of JSON params. The decoder tests show its
 * order of use: open takes the raw text and may fail, chained calls then fill the caller's
 * variables, and error() at the end tells whether one of them failed.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/params.h"

namespace b = tarv::base;

TEST(Strings, CleanPath) {
  struct Case {
    const char *in, *out;
  };
  // Cleaning works on the text alone. A ".." takes away the name before it, so /a/./b/../c gives
  // /a/c. At the root it is dropped, but in a relative path a surplus one stays: a/../../b gives
  // ../b. Names such as ..c and ... are ordinary names.
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {"/etc/nginx/conf.d/", "/etc/nginx/conf.d"},
      {"./a", "a"},
      {"/a/b/..", "/a"},
      // Paths that are clean already come back as they are.
      {"a", "a"},
      {"a/b", "a/b"},
      {"/a.b/..c/...", "/a.b/..c/..."},
      {"..", ".."},
      {".", "."},
      {"/a/.", "/a"},
      {"a/", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(b::cleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(b::joinPath("/etc/nginx/conf.d", "tarv-site-a.conf"), "/etc/nginx/conf.d/tarv-site-a.conf");
  EXPECT_EQ(b::joinPath("/etc/nginx/", "x"), "/etc/nginx/x");
  // The joined path is cleaned as a whole, so ".." in the second part climbs out of the first. A
  // leading slash in the second part does not replace the first.
  EXPECT_EQ(b::joinPath("/etc/nginx", "../x"), "/etc/x");
  EXPECT_EQ(b::joinPath("/etc", "/x"), "/etc/x");
  EXPECT_TRUE(b::pathWithin("/opt/app/x", "/opt/app"));
  EXPECT_TRUE(b::pathWithin("/opt/app", "/opt/app/"));
  // A shared text prefix is not enough: /opt/apple starts with /opt/app but does not lie inside
  // it.
  EXPECT_FALSE(b::pathWithin("/opt/apple", "/opt/app"));
  EXPECT_TRUE(b::pathWithin("/x", "/"));
  EXPECT_EQ(b::baseName("/a/b.conf"), "b.conf");
  EXPECT_EQ(b::dirName("/a/b.conf"), "/a");
}

TEST(Strings, TrimAndFields) {
  EXPECT_EQ(b::trimSpace(" \t Info \n"), "Info");
  // The bytes c2 a0 are the no-break space in UTF-8, so trimming has to know more than ASCII white
  // space.
  EXPECT_EQ(b::trimSpace("\xc2\xa0x\xc2\xa0"), "x");
  EXPECT_EQ(b::trimSpace("   "), "");
  // A run of mixed white space separates once, and the ends give no empty fields.
  auto f = b::fields("  a \t b\n\nc ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2], "c");
}

TEST(Log, ValueQuotingAndLevels) {
  struct Case {
    const char *in, *out;
  };
  // Empty values and those with a space, an equals sign, a quote or a newline are quoted, so a
  // record stays on one line and its pairs can be told apart. Chinese text stays bare.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"x\"", "\"say \\\"x\\\"\""},
      {"line\n", "\"line\\n\""},
      {"中文：ok", "中文：ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(b::logValue(c.in), c.out) << c.in;
  EXPECT_EQ(b::parseLevel(" Info "), b::Level::kInfo);
  EXPECT_EQ(b::parseLevel("DEBUG"), b::Level::kDebug);
  // An unknown or empty level falls back to warn.
  EXPECT_EQ(b::parseLevel("verbose"), b::Level::kWarn);
  EXPECT_EQ(b::parseLevel(""), b::Level::kWarn);
  const std::string line = b::formatRecord(b::Level::kError, "插件退出", {{"err", "x: y"}});
  EXPECT_TRUE(line.ends_with(" level=ERROR msg=插件退出 err=\"x: y\"\n")) << line;
  EXPECT_TRUE(line.starts_with("time=")) << line;
}

TEST(Params, DecodingRule) {
  struct Case {
    std::string raw;
    std::string error;  // message prefix; empty: decodes
  };
  // Empty text and null decode like an object without fields, and unknown keys are ignored.
  // Integers are strict: 1e2 fails although it is whole, and 99999999999 does not fit a 32-bit
  // int. One wrong element fails a whole list.
  const Case cases[] = {
      {"", ""},
      {"null", ""},
      {"{}", ""},
      {"[1]", "params 必须是 JSON 对象"},
      {"\"x\"", "params 必须是 JSON 对象"},
      {"{\"domain\":", "params 解析失败: "},
      {R"({"domain":5})", "params 解析失败: "},
      {R"({"port":"80"})", "params 解析失败: "},
      {R"({"port":1.5})", "params 解析失败: "},
      {R"({"port":1e2})", "params 解析失败: "},
      {R"({"port":99999999999})", "params 解析失败: "},
      {R"({"files":["a",1]})", "params 解析失败: "},
      {R"({"domain":null,"port":null,"unknown":[{}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // The starting values are not the defaults, so a field wrongly reset to "" or 0 would show.
    std::string domain = "keep";
    int port = 7;
    std::vector<std::string> files;
    auto d = b::ParamsDecoder::open(c.raw);
    std::optional<b::Error> err;
    if (!d) {
      err = d.error();
    } else {
      d->str("domain", domain).integer("port", port).strList("files", files);
      err = d->error();
    }
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err->message;
      EXPECT_EQ(domain, "keep") << "absent and null fields stay as they are";
      EXPECT_EQ(port, 7);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->code, "E_INVALID");
      EXPECT_TRUE(err->message.starts_with(c.error)) << err->message;
    }
  }
}

TEST(Params, OptionalFields) {
  // Absent and null stay absent; present values are set; a wrong type fails.
  auto d = b::ParamsDecoder::open(R"({"port":0,"ws":false,"name":"","files":[],"skip":null})");
  ASSERT_TRUE(d);
  std::optional<int> port, skip;
  std::optional<bool> ws;
  std::optional<std::string> name, missing;
  std::optional<std::vector<std::string>> files;
  d->optInt("port", port)
      .optBool("ws", ws)
      .optStr("name", name)
      .optStrList("files", files)
      .optInt("skip", skip)
      .optStr("missing", missing);
  EXPECT_FALSE(d->error());
  // Zero, false, "" and an empty list are values and must not be taken for absent. An optional
  // equals a value only when it is set.
  EXPECT_EQ(port, 0);
  EXPECT_EQ(ws, false);
  EXPECT_EQ(name, "");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  EXPECT_FALSE(skip);
  EXPECT_FALSE(missing);

  auto bad = b::ParamsDecoder::open(R"({"port":"80"})");
  std::optional<int> p;
  bad->optInt("port", p);
  ASSERT_TRUE(bad->error());
  EXPECT_FALSE(p);
}
