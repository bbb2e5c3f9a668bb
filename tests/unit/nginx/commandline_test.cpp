/*
 * Turns configured command strings into the argument prefixes used to run nginx, and checks each
 * stage against tables of input and expected outcome. Text is split into arguments, the
 * operation's own flags are cut from the end, and the rest, or a word such as off, becomes a
 * CommandSpec. Later tests use such specs to word the reason for disabled operations, to pick the
 * dump command and to find the container in a docker exec prefix. Failures are results that carry
 * a text, and that text is compared whole, so a changed wording fails here.
 */
#include <gtest/gtest.h>

#include "nginx/runner.h"

namespace {

using namespace tarv::nginx;
using Strings = std::vector<std::string>;

TEST(SplitCommandLine, Cases) {
  // A row expects either args or err: an empty err selects the success branch, so a row that
  // should fail has to give its text.
  struct Tc {
    std::string name;
    std::string text;
    Strings args;     // when err is empty
    std::string err;  // expected error text
  };
  // C++ escaping lies on top of the splitter's own: "a\\\"b" is the four characters a, backslash,
  // quote, b, and yields a"b. Outside single quotes a backslash is consumed before a double quote
  // or another backslash. Before n it stays, and before a blank it stays and the blank does not
  // split. Tabs separate arguments, while line feed, carriage return and \x01 are refused, the
  // last even inside quotes. An empty pair of quotes is an error only when it makes up the whole
  // argument.
  const std::vector<Tc> cases = {
      {"plain", "nginx -t", {"nginx", "-t"}, ""},
      {"runs of blanks and tabs", "  nginx \t -q  ", {"nginx", "-q"}, ""},
      {"single quotes keep blanks and semicolons", "nginx -g 'daemon off;'", {"nginx", "-g", "daemon off;"}, ""},
      {"quotes join adjacent text", "a\"b c\"d", {"ab cd"}, ""},
      {"backslash before blank stays", "e\\ f", {"e\\ f"}, ""},
      {"backslash before quote outside quotes", "a\\\"b", {"a\"b"}, ""},
      {"backslash before backslash", "a\\\\b", {"a\\b"}, ""},
      {"backslash n is two characters", "a\\nb", {"a\\nb"}, ""},
      {"escaped double quote inside double quotes", "\"x\\\"y\"", {"x\"y"}, ""},
      {"backslash has no meaning in single quotes", "'a\\b'", {"a\\b"}, ""},
      {"double quotes inside single quotes", "'a\"b'", {"a\"b"}, ""},
      {"non-ASCII and DEL are ordinary", "ngïnx\x7f", {"ngïnx\x7f"}, ""},
      {"no-break space is part of an argument", "a\u00a0b c\u3000d", {"a\u00a0b", "c\u3000d"}, ""},
      {"quoted empty joined to text is fine", "a''", {"a"}, ""},
      {"line feed", "nginx\n-t", {}, "命令含控制字符"},
      {"control character inside quotes", "'a\x01'", {}, "命令含控制字符"},
      {"carriage return", "nginx\r", {}, "命令含控制字符"},
      {"lone trailing backslash", "nginx \\", {}, "命令以未完成的转义符结尾"},
      {"unclosed single quote", "nginx 'x", {}, "命令引号未闭合"},
      {"unclosed double quote", "nginx \"x", {}, "命令引号未闭合"},
      {"empty", "", {}, "命令为空"},
      {"blanks only", " \t ", {}, "命令为空"},
      {"empty single-quoted argument", "nginx ''", {}, "命令含空参数"},
      {"empty double-quoted argument alone", "\"\"", {}, "命令含空参数"},
  };
  for (const auto& c : cases) {
    // The ASSERT macros below leave the whole test, so rows after a failing one do not run; the
    // trace tells which row it was.
    SCOPED_TRACE(c.name);
    auto r = splitCommandLine(c.text);
    if (c.err.empty()) {
      // This has to be an ASSERT, because *r on the next line needs a value. The error text is
      // streamed only on failure, when there is an error to read.
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(*r, c.args);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.err);
    }
  }
}

TEST(StripFixedFlags, Cases) {
  // flags is the tail to cut from the end of args, and prefix is what must be left afterwards.
  struct Tc {
    std::string name;
    Strings args;
    Strings flags;
    Strings prefix;
    std::string err;
  };
  // One copy of flags is cut, and only from the end; -t, -T and -s are then refused in what is
  // left, also when they belong to another operation. {nginx, -t, -t} loses its last -t and fails
  // on the other one. {nginx, -s, -T} with kTestFlags loses nothing and is reported for -s, the
  // first in order. Whole arguments are compared, so -tq and --t pass.
  const std::vector<Tc> cases = {
      {"test flag dropped", {"nginx", "-t"}, kTestFlags, {"nginx"}, ""},
      {"reload flags dropped", {"nginx", "-s", "reload"}, kReloadFlags, {"nginx"}, ""},
      {"dump flag dropped", {"nginx", "-T"}, kDumpFlags, {"nginx"}, ""},
      {"no flags given", {"/usr/sbin/nginx", "-q"}, kTestFlags, {"/usr/sbin/nginx", "-q"}, ""},
      {"other options stay",
       {"nginx", "-c", "/x.conf", "-p", "/p", "-t"},
       kTestFlags,
       {"nginx", "-c", "/x.conf", "-p", "/p"},
       ""},
      {"dropped only once", {"nginx", "-t", "-t"}, kTestFlags, {}, "命令前缀不得包含操作旗标 \"-t\"（由插件固定注入）"},
      {"flag alone", {"-t"}, kTestFlags, {}, "命令前缀为空"},
      {"flag not at the end",
       {"nginx", "-t", "-q"},
       kTestFlags,
       {},
       "命令前缀不得包含操作旗标 \"-t\"（由插件固定注入）"},
      {"other operation",
       {"nginx", "-s", "quit"},
       kReloadFlags,
       {},
       "命令前缀不得包含操作旗标 \"-s\"（由插件固定注入）"},
      {"test flag in reload",
       {"nginx", "-t", "-s", "reload"},
       kReloadFlags,
       {},
       "命令前缀不得包含操作旗标 \"-t\"（由插件固定注入）"},
      {"dump flag in test", {"nginx", "-T"}, kTestFlags, {}, "命令前缀不得包含操作旗标 \"-T\"（由插件固定注入）"},
      {"first offender named",
       {"nginx", "-s", "-T"},
       kTestFlags,
       {},
       "命令前缀不得包含操作旗标 \"-s\"（由插件固定注入）"},
      {"exact text only", {"nginx", "-tq", "--t"}, kTestFlags, {"nginx", "-tq", "--t"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = stripFixedFlags(c.args, c.flags);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(*r, c.prefix);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.err);
    }
  }
}

TEST(CommandSpecFrom, Cases) {
  // Error rows leave spec at its default, since it is compared only on success.
  struct Tc {
    std::string value;  // "<unset>": the variable is not set
    Strings flags;
    CommandSpec spec;
    std::string err;
  };
  // Blank text gives the default program, and the disabling words give an empty prefix with the
  // flag true. Other text is split and stripped, and an error from either step comes back with the
  // variable's name in front.
  const std::vector<Tc> cases = {
      {"<unset>", kTestFlags, {{"nginx"}, false}, ""},
      {"   ", kTestFlags, {{"nginx"}, false}, ""},
      {"nginx -t", kTestFlags, {{"nginx"}, false}, ""},
      {" /usr/sbin/nginx -q ", kTestFlags, {{"/usr/sbin/nginx", "-q"}, false}, ""},
      {"  OFF ", kTestFlags, {{}, true}, ""},
      {"none", kTestFlags, {{}, true}, ""},
      {"Disable", kTestFlags, {{}, true}, ""},
      {"disabled", kTestFlags, {{}, true}, ""},
      {"-t", kTestFlags, {}, "TARV_NGINX_TEST_CMD 非法: 命令前缀为空"},
      {"nginx -t -q", kTestFlags, {}, "TARV_NGINX_TEST_CMD 非法: 命令前缀不得包含操作旗标 \"-t\"（由插件固定注入）"},
      {"nginx 'x", kTestFlags, {}, "TARV_NGINX_TEST_CMD 非法: 命令引号未闭合"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The marker is replaced by empty text and does not reach the function: an unset variable is
    // handed over as an empty string.
    auto r = commandSpecFrom("TARV_NGINX_TEST_CMD", c.value == "<unset>" ? "" : c.value, "nginx", c.flags);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(*r, c.spec);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.err);
    }
  }
}

TEST(DisabledReason, LabelsInOrder) {
  const CommandSpec on{{"nginx"}, false};
  const CommandSpec off{{}, true};
  // The labels follow the argument positions: config check, reload, load check. Turning off one
  // spec at a time would expose a swapped pair, and with all three off the labels are joined by
  // slashes in the same order.
  EXPECT_EQ(disabledReason(on, on, on), "");
  EXPECT_EQ(disabledReason(off, on, on), "已通过 TARV_NGINX_*_CMD=off 关闭配置校验");
  EXPECT_EQ(disabledReason(on, off, on), "已通过 TARV_NGINX_*_CMD=off 关闭热重载");
  EXPECT_EQ(disabledReason(on, on, off), "已通过 TARV_NGINX_*_CMD=off 关闭加载检测");
  EXPECT_EQ(disabledReason(off, off, off), "已通过 TARV_NGINX_*_CMD=off 关闭配置校验/热重载/加载检测");
}

TEST(DumpSpecFrom, FollowsTestThenReload) {
  const CommandSpec test{{"nginx", "-q"}, false};
  const CommandSpec reload{{"docker", "exec", "web", "nginx"}, false};
  const CommandSpec off{{}, true};
  // Blank dump text borrows the test spec, then the reload spec if test is disabled, and is off
  // when both are. Text of its own wins even over two disabled specs, and its final -T is cut.
  EXPECT_EQ(*dumpSpecFrom("", test, reload), test);
  EXPECT_EQ(*dumpSpecFrom(" ", off, reload), reload);
  EXPECT_EQ(*dumpSpecFrom("", off, off), off);
  EXPECT_EQ(*dumpSpecFrom("/opt/nginx -T", off, off), (CommandSpec{{"/opt/nginx"}, false}));
  auto bad = dumpSpecFrom("nginx -T -t", test, reload);
  ASSERT_FALSE(bad.has_value());
  // The list does not end in "-T", so nothing is dropped and "-T" is the first offender.
  EXPECT_EQ(bad.error().text, "TARV_NGINX_DUMP_CMD 非法: 命令前缀不得包含操作旗标 \"-T\"（由插件固定注入）");
}

TEST(ContainerFromSpec, Cases) {
  struct Tc {
    Strings prefix;
    bool disabled;
    std::optional<std::string> container;
  };
  // A name is found only in the exact form docker exec NAME PROGRAM, with or without further
  // arguments. Three words are too few, and an option or a name with a leading dash in third place
  // gives nothing, as does a disabled spec.
  const std::vector<Tc> cases = {
      {{"docker", "exec", "web", "nginx"}, false, "web"},
      {{"docker", "exec", "web", "nginx", "-q"}, false, "web"},
      {{"docker", "exec", "-it", "web", "nginx"}, false, std::nullopt},
      {{"docker", "exec", "web"}, false, std::nullopt},
      {{"docker", "exec", "-bad", "nginx"}, false, std::nullopt},
      {{"podman", "exec", "web", "nginx"}, false, std::nullopt},
      {{"docker", "exec", "web", "nginx"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.prefix));
    EXPECT_EQ(containerFromSpec(CommandSpec{c.prefix, c.disabled}), c.container);
  }
}

TEST(FirstNginxContainer, Listings) {
  // Each line holds a name, blanks or tabs, and an image. The first line with a well-formed name
  // and an image containing nginx in either case wins: -bad and _x are passed over although their
  // images match. A line with a name alone is skipped, and text after the image does no harm.
  EXPECT_EQ(firstNginxContainer("db postgres:16\nweb1 NGINX:alpine\nweb2 nginx\n"), "web1");
  EXPECT_EQ(firstNginxContainer("-bad nginx:1\n_x nginx\ngood my/nginx-proxy:2\n"), "good");
  EXPECT_EQ(firstNginxContainer("lonely\n\nweb2 \t nginx:latest  extra\n"), "web2");
  EXPECT_EQ(firstNginxContainer("db postgres\napp node:20"), "");
  EXPECT_EQ(firstNginxContainer(""), "");
}

TEST(IsDisabledCommand, Words) {
  // Words are trimmed and compared whole, ignoring case, so offline does not count as off. Empty
  // text does not disable either, which lets a blank variable mean the default.
  for (const char* w : {"off", " OFF ", "none", "Disable", "disabled\t"}) EXPECT_TRUE(isDisabledCommand(w)) << w;
  for (const char* w : {"", "0", "false", "offline", "no"}) EXPECT_FALSE(isDisabledCommand(w)) << w;
}

}  // namespace
