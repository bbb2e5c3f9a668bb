// site.traffic: the allowed paths, the candidates, the tail read (including
// files that are not regular files), the line analysis against RE2's own
// groups, and the verb over logs in the state directory.
#include "features/traffic.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/site_sandbox.h"

namespace tarv::features {
namespace {

using namespace tarv::testsupport;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
// A bound that only a blocked or whole-file read exceeds, even on a loaded machine.
constexpr auto kNoHang = std::chrono::seconds(10);

// One combined-format line as nginx writes it.
std::string combined(std::string_view ip, std::string_view target, int status, std::string_view size,
                     std::string_view time = "30/Dec/2026:10:00:00 +0000") {
  // The raw string needs its own delimiter, l, because the text contains )" after x86_64 and a
  // plain raw string would end there. The size is text, so that callers can pass "-" or a number
  // beyond 64 bits.
  return fmt::format(
      R"l({} - - [{}] "GET {} HTTP/1.1" {} {} "https://ref.example/" "Mozilla/5.0 (X11; Linux x86_64)")l", ip, time,
      target, status, size);
}

TEST(TrafficLines, LimitRule) {
  // Zero and negative values mean the default of 500, and larger requests are capped at 5000.
  // INT64_MIN is included because it can't be negated without overflow.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 500}, {-5, 500}, {1, 1}, {499, 499}, {5000, 5000}, {5001, 5000}, {20000, 5000}, {INT64_MIN, 500}};
  for (auto [in, want] : cases) EXPECT_EQ(effectiveTrafficLines(in), want) << in;
}

// Shows that a path is cleaned first and then has to lie strictly inside /var/log or the data
// directory. The directories themselves are refused.
TEST(TrafficPathAllowed, Table) {
  struct PathCase {
    std::string path, dataDir;
    bool allowed;
  };
  // "/var/log/nginx/../../etc/passwd" cleans to "/var/etc/passwd", which is outside.
  // "/srv/database/x.log" shares the text "/srv/data" but not the directory, so the comparison has
  // to include the slash. The data directory is trimmed and cleaned as well, but one that is
  // blank, relative or "/" allows nothing; otherwise "/" would open the whole file system.
  const std::vector<PathCase> cases = {
      {"/var/log/nginx/site.log", "", true},
      {"/var/log/nginx/../../etc/passwd", "", false},
      {"etc/x", "", false},
      {"var/log/nginx/x.log", "", false},
      {"/etc/x", "/srv/data", false},
      {"/var/log", "", false},
      {"/var/log/", "", false},
      {"/var/logs/x", "", false},
      {"//var//log/./nginx/x.log", "", true},
      {"/var/log/nginx/a..b.log", "", false},  // ".." anywhere after cleaning
      {"/srv/data/access.log", "/srv/data", true},
      {"/srv/data/logs/../access.log", "/srv/data", true},
      {"/srv/data/access.log", "/srv/data/", true},
      {"/srv/data/access.log", " /srv/./data ", true},
      {"/srv/data", "/srv/data", false},
      {"/srv/database/x.log", "/srv/data", false},
      {"/srv/data/../x.log", "/srv/data", false},
      {"/srv/data/x.log", "", false},
      {"/srv/data/x.log", "   ", false},
      {"/x.log", "/", false},
      {"/srv/data/x.log", "srv/data", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trafficPathAllowed(c.path, c.dataDir), c.allowed) << c.path << " " << c.dataDir;
}

// Shows which access_log of a vhost text is used: the first one that starts a line, after optional
// blanks, and names a file.
TEST(AccessLogFromVHost, Table) {
  // The value ends at the first blank even inside quotes, so "/var/log/x y.log" gives /var/log/x.
  // "off" and empty values are passed over and the search goes on to the next line. A comment, a
  // longer name such as my_access_log, or a directive without a value gives nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"server {\n    access_log /var/log/nginx/a.log;\n}\n", "/var/log/nginx/a.log"},
      {"server {\n\taccess_log \"/var/log/x y.log\" combined;\n}\n", "/var/log/x"},
      {"access_log '/srv/l.log';", "/srv/l.log"},
      {"  access_log   /a.log  main buffer=32k;\n", "/a.log"},
      {"location = /f { access_log off; }\naccess_log off;\n    access_log /b.log;\n", "/b.log"},
      {"access_log ;\naccess_log \"\";\n", ""},
      {"# access_log /commented.log;\naccess_log\n", ""},
      {"error_log /e.log;\nmy_access_log /m.log;\n", ""},
      {"", ""},
      {"access_log /first.log;\naccess_log /second.log;\n", "/first.log"},
      {"access_log /crlf.log;\r\n", "/crlf.log"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(accessLogFromVHost(text), want) << text;
}

// The order is the search order: the requested path, the path from the vhost, the log named after
// the site, then the shared log.
TEST(TrafficLogCandidates, OrderWithoutRepeats) {
  using L = std::vector<std::string>;
  EXPECT_EQ(
      trafficLogCandidates("a.test", "/srv/d/x.log", "/var/log/site/a.log"),
      (L{"/srv/d/x.log", "/var/log/site/a.log", "/var/log/nginx/a.test.access.log", "/var/log/nginx/access.log"}));
  // Empty arguments add no entry, so only the two standard paths remain.
  EXPECT_EQ(trafficLogCandidates("a.test", "", ""),
            (L{"/var/log/nginx/a.test.access.log", "/var/log/nginx/access.log"}));
  // A repeated path keeps its first position. Both standard paths were already given here, so the
  // list has two entries, and in the order of the arguments.
  EXPECT_EQ(trafficLogCandidates("a.test", "/var/log/nginx/access.log", "/var/log/nginx/a.test.access.log"),
            (L{"/var/log/nginx/access.log", "/var/log/nginx/a.test.access.log"}));
  EXPECT_EQ(trafficLogCandidates("a.test", "", "/var/log/nginx/access.log"),
            (L{"/var/log/nginx/access.log", "/var/log/nginx/a.test.access.log"}));
}

// Empty pieces at the end are removed before the limit is applied, so trailing line feeds don't
// use up the requested number of lines.
TEST(LastLogLines, SplitAndLimit) {
  using L = std::vector<std::string_view>;
  EXPECT_EQ(lastLogLines("", 5), L{});
  // A text of nothing but line feeds is all trailing pieces and gives no line.
  EXPECT_EQ(lastLogLines("\n\n\n", 5), L{});
  EXPECT_EQ(lastLogLines("a", 5), L{"a"});
  EXPECT_EQ(lastLogLines("a\nb\nc\n\n\n", 5), (L{"a", "b", "c"}));
  // The limit keeps the last lines and drops the oldest.
  EXPECT_EQ(lastLogLines("a\nb\nc\n", 2), (L{"b", "c"}));
  EXPECT_EQ(lastLogLines("a\nb\nc", 1), (L{"c"}));
  EXPECT_EQ(lastLogLines("a\n\nb\n", 5), (L{"a", "", "b"}));  // inner empty pieces count
  // Only trailing empty pieces are dropped; one at the start is a line.
  EXPECT_EQ(lastLogLines("\na", 5), (L{"", "a"}));
  // The CR of a CRLF ending stays on the line, so the line matcher has to tolerate it.
  EXPECT_EQ(lastLogLines("a\r\nb\r\n", 5), (L{"a\r", "b\r"}));
}

// ---------------------------------------------------------------------------
// The line analysis

// RE2's own submatches of the expression, the reference for matchCombinedLine.
std::optional<CombinedLine> re2Groups(std::string_view line) {
  RE2::Options o;
  // Latin-1 makes RE2 take each byte as one character. With its default UTF-8, lines with invalid
  // byte sequences could not be compared.
  o.set_encoding(RE2::Options::EncodingLatin1);
  // Static, so the expression is compiled on the first call only; the options are used just then.
  static const RE2 kRe(re2::StringPiece(kCombinedLineExpr.data(), kCombinedLineExpr.size()), o);
  // Slot 0 receives the whole match, slots 1 to 6 the fields.
  re2::StringPiece g[7];
  // Anchored at the start only: text before the address is refused, while anything after the body
  // size, such as referer and agent, is ignored.
  if (!kRe.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_START, g, 7))
    return std::nullopt;
  auto v = [](re2::StringPiece p) { return std::string_view(p.data(), p.size()); };
  // The views point into line, so the result is valid only as long as the caller's text is.
  return CombinedLine{v(g[1]), v(g[2]), v(g[3]), v(g[4]), v(g[5]), v(g[6])};
}

// Each line is checked twice, against RE2 running the same expression and against groups written
// out by hand. RE2 alone would agree with a mistake in the expression itself.
TEST(MatchCombinedLine, GroupsAsRE2GivesThem) {
  using namespace std::string_literals;
  // ip, time, method, target, status, body size
  using Groups = std::vector<std::string>;
  struct LineCase {
    std::string line;
    // No value means that the line must not match.
    std::optional<Groups> want;
  };
  // Used once as trailing text and once as part of the target, to show that neither length nor
  // position of a long run changes the groups.
  const std::string mib(1 << 20, 'u');
  // The target ends at the first space, so "GET /a b c d" gives "/a" and two spaces after GET give
  // an empty target. The size takes the leading digits only: "77abc" gives "77". Method and time
  // may contain a quote or an opening bracket. The literals with NUL bytes need the s suffix, or
  // they would end at the first NUL.
  const std::vector<LineCase> cases = {
      {combined("10.0.0.1", "/a?x=1", 200, "512"),
       Groups{"10.0.0.1", "30/Dec/2026:10:00:00 +0000", "GET", "/a?x=1", "200", "512"}},
      {R"(::1 - bob [t] "POST /api/v1 HTTP/2.0" 404 -)", Groups{"::1", "t", "POST", "/api/v1", "404", "-"}},
      {R"(1.2.3.4 - - [t] "GET /a HTTP/1.1" 200 12)"
       "\r",
       Groups{"1.2.3.4", "t", "GET", "/a", "200", "12"}},
      {R"(1.2.3.4 - - [t] "GET  /two HTTP/1.1" 200 1)", Groups{"1.2.3.4", "t", "GET", "", "200", "1"}},
      {R"(1.2.3.4 - - [t] "GET /a b c d" 200 1)", Groups{"1.2.3.4", "t", "GET", "/a", "200", "1"}},
      {R"(1.2.3.4 - - [t] "G"T /a x" 301 77abc)", Groups{"1.2.3.4", "t", "G\"T", "/a", "301", "77"}},
      {R"(1.2.3.4 - - [a [b] "GET / H" 200 5)", Groups{"1.2.3.4", "a [b", "GET", "/", "200", "5"}},
      {"1.2.3.4 - - [t] \"GET /\xff\xfe\xc3( H\" 200 5", Groups{"1.2.3.4", "t", "GET", "/\xff\xfe\xc3(", "200", "5"}},
      {"1.2\0.3 - - [t] \"GET /n\0ul H\" 500 0"s, Groups{"1.2\0.3"s, "t", "GET", "/n\0ul"s, "500", "0"}},
      {R"(1.2.3.4 - - [t] "GET /u H" 200 5 ")" + mib, Groups{"1.2.3.4", "t", "GET", "/u", "200", "5"}},
      {R"(1.2.3.4 - - [t] "GET /)" + mib + R"( H" 200 5)", Groups{"1.2.3.4", "t", "GET", "/" + mib, "200", "5"}},
      // Not the combined format.
      {R"(1.2.3.4 - - [t] "GET /a" 200 5)", std::nullopt},
      {R"(1.2.3.4 - - [t] "-" 400 0)", std::nullopt},
      {R"(1.2.3.4 - - [t] "GET /a H" 20 5)", std::nullopt},
      {R"(1.2.3.4 - - [t] "GET /a H" 200 x)", std::nullopt},
      {R"( 1.2.3.4 - - [t] "GET /a H" 200 5)", std::nullopt},
      {R"(1.2.3.4 - [t] "GET /a H" 200 5)", std::nullopt},
      {R"(1.2.3.4 - - [] "GET /a H" 200 5)", std::nullopt},
      {R"(1.2.3.4 - - [t] "GET /a H"  200 5)", std::nullopt},
      {"2026/12/30 10:00:00 [error] 12#12: *1 open() failed", std::nullopt},
      {"", std::nullopt},
      {std::string(1 << 20, 'x'), std::nullopt},
      {"\0\0\0\0"s, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = matchCombinedLine(c.line);
    // Cut to 80 bytes so that a failure on a 1 MiB line stays readable.
    const std::string shown = c.line.substr(0, 80);
    // An ASSERT, because a match where none was expected would make *c.want below read an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << shown;
    EXPECT_EQ(got, re2Groups(c.line)) << shown;
    if (got) {
      const Groups groups = {std::string(got->ip),     std::string(got->time),   std::string(got->method),
                             std::string(got->target), std::string(got->status), std::string(got->bodySize)};
      EXPECT_EQ(groups, *c.want) << shown;
    }
  }
}

TEST(AnalyseTrafficLines, CountsOrdersAndLimits) {
  // Holds the text that the views in lines refer to, so it must not change between filling lines
  // and the analysis. The short times t1 to t6 make the window easy to follow.
  std::vector<std::string> owned = {
      combined("10.0.0.2", "/b?page=1", 200, "100", "t1"),
      combined("10.0.0.1", "/a", 200, "-", "t2"),
      "not a log line",
      combined("10.0.0.1", "/b?page=2", 404, "50", "t3"),
      combined("10.0.0.3", "/a?", 301, "99999999999999999999", "t4"),  // not a 64-bit number
      combined("10.0.0.3", "?only=query", 503, "7", "t5"),
      "",
      combined("10.0.0.2", "/c", 101, "3", "t6"),
  };
  std::vector<std::string_view> lines(owned.begin(), owned.end());
  const TrafficSummary s = analyseTrafficLines(lines);
  EXPECT_EQ(s.parsed, 6);
  // The line of plain words and the empty line. A line whose size is no 64-bit number still counts
  // as parsed.
  EXPECT_EQ(s.skipped, 2);
  // 100 + 50 + 7 + 3. The "-" and the 20-digit size add nothing.
  EXPECT_EQ(s.bytesSent, 160);
  EXPECT_EQ(s.uniqueIps, 3);
  // The window runs from the first to the last parsed line, so the junk in between has no effect.
  EXPECT_EQ(s.windowStart, "t1");
  EXPECT_EQ(s.windowEnd, "t6");
  using C = std::vector<TrafficCount>;
  // Classes are listed in ascending order and not by count, unlike the two lists below.
  EXPECT_EQ(s.status, (C{{"1xx", 1}, {"2xx", 2}, {"3xx", 1}, {"4xx", 1}, {"5xx", 1}}));
  // The query is cut off before counting: "/b?page=1" and "/b?page=2" are both "/b", and "/a?"
  // joins "/a". That leaves five counted paths for six parsed lines.
  EXPECT_EQ(s.topPaths, (C{{"/a", 2}, {"/b", 2}, {"/c", 1}}));  // equal counts by path; "?only=query" is no path
  EXPECT_EQ(s.topIps, (C{{"10.0.0.1", 2}, {"10.0.0.2", 2}, {"10.0.0.3", 2}}));

  // Ten entries at most, ties broken in ascending byte order (0x80 after ASCII).
  owned.clear();
  // With 30 lines, i % 12 gives the addresses 0 to 5 three requests and 6 to 11 two, and i % 15
  // gives each path two.
  for (int i = 0; i < 30; ++i)
    owned.push_back(combined(fmt::format("10.1.0.{}", i % 12), fmt::format("/p{:02d}", i % 15), 200, "1"));
  // Three equal lines put the non-ASCII address level with the busiest ASCII ones, which makes its
  // place in the order depend on the tie rule.
  owned.push_back(combined("\xc3\xa9", "/\xc3\xa9", 200, "1"));
  owned.push_back(combined("\xc3\xa9", "/\xc3\xa9", 200, "1"));
  owned.push_back(combined("\xc3\xa9", "/\xc3\xa9", 200, "1"));
  lines.assign(owned.begin(), owned.end());
  const TrafficSummary t = analyseTrafficLines(lines);
  // The path with three requests comes first, then nine of the fifteen paths that have two, which
  // fills the ten places.
  EXPECT_EQ(t.topPaths, (C{{"/\xc3\xa9", 3},
                           {"/p00", 2},
                           {"/p01", 2},
                           {"/p02", 2},
                           {"/p03", 2},
                           {"/p04", 2},
                           {"/p05", 2},
                           {"/p06", 2},
                           {"/p07", 2},
                           {"/p08", 2}}));
  EXPECT_EQ(t.topIps, (C{{"10.1.0.0", 3},
                         {"10.1.0.1", 3},
                         {"10.1.0.2", 3},
                         {"10.1.0.3", 3},
                         {"10.1.0.4", 3},
                         {"10.1.0.5", 3},
                         {"\xc3\xa9", 3},
                         {"10.1.0.10", 2},
                         {"10.1.0.11", 2},
                         {"10.1.0.6", 2}}));
  // Twelve ASCII addresses and the non-ASCII one: the count covers all addresses, not just the ten
  // listed.
  EXPECT_EQ(t.uniqueIps, 13);

  // bytes_sent stops at the largest 64-bit value instead of wrapping.
  owned = {combined("a", "/", 200, "9223372036854775807"), combined("a", "/", 200, "9223372036854775807"),
           combined("a", "/", 200, "9223372036854775808")};
  // The assignment to owned invalidated the old views, so they are built again before the next
  // analysis.
  lines.assign(owned.begin(), owned.end());
  EXPECT_EQ(analyseTrafficLines(lines).bytesSent, INT64_MAX);
  // No lines at all is valid input and gives zero counts.
  EXPECT_EQ(analyseTrafficLines({}).parsed, 0);
}

// ---------------------------------------------------------------------------
// The tail read

class ReadLogTailTest : public ::testing::Test {
 protected:
  // Writes data under the given name and returns the full path. A second call with the same name
  // replaces the content, which the table test below relies on.
  std::string file(const std::string& name, std::string_view data) {
    const std::string p = tmp_ / name;
    replaceText(p, std::string(data));
    return p;
  }
  TempDir tmp_;
};

// A cut first line must not reach the analysis, while a line that begins exactly at the window
// must be kept. Telling these apart takes the byte before the window.
TEST_F(ReadLogTailTest, WindowAndCutLine) {
  struct TailCase {
    std::string data;
    std::size_t n;
    std::string want;
  };
  // "abc\ndef\n" has 8 bytes. With n = 4 the window starts at offset 4, right after a line feed,
  // and nothing is dropped. With n = 7 it starts at offset 1 inside "abc", so "bc\n" goes. If no
  // line feed follows the cut, the remainder is returned as it is, since dropping it would leave
  // nothing.
  const std::vector<TailCase> cases = {
      {"", 10, ""},
      {"abc\ndef\n", 100, "abc\ndef\n"},
      {"abc\ndef\n", 8, "abc\ndef\n"},  // exactly the window: nothing skipped
      {"abc\ndef\n", 7, "def\n"},       // "bc" cut: dropped through its LF
      {"abc\ndef\n", 4, "def\n"},       // the window begins a line: kept whole
      {"abc\ndef\n", 5, "def\n"},       // "\n" is all that is left of the cut line
      {"abc\ndef\nghi", 3, "ghi"},      // the window begins a line
      {"abcdefghij", 4, "ghij"},        // no LF at all: the whole window
      {"abc\ndefghij", 4, "ghij"},      // cut, and no LF inside the window
      {"abc\nde\nf\n", 7, "de\nf\n"},   // dropped through the first LF only
      {"a\r\nb\r\n", 4, "b\r\n"},
  };
  for (const auto& c : cases) {
    auto r = readLogTail(file("t.log", c.data), c.n);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, c.want) << c.data << " / " << c.n;
  }
}

TEST_F(ReadLogTailTest, LargeLogReadFromItsLastFourMiB) {
  std::string data;
  // The running number in the target makes each line different, so a result that starts at the
  // wrong line can't equal the expected text by chance.
  for (int i = 0; data.size() < 5 * 1024 * 1024; ++i)
    data += combined("10.0.0.1", fmt::format("/{}", i), 200, "1") + "\n";
  auto r = readLogTail(file("big.log", data), kTrafficTailBytes);
  ASSERT_TRUE(r.has_value());
  ASSERT_LE(r->size(), kTrafficTailBytes);
  const std::size_t windowStart = data.size() - kTrafficTailBytes;
  // The search starts one byte before the window. If that byte is a line feed, firstWhole equals
  // windowStart and the first line is kept; otherwise the result is the start of the next line.
  const std::size_t firstWhole = data.find('\n', windowStart - 1) + 1;
  EXPECT_EQ(*r, data.substr(firstWhole));
  EXPECT_TRUE(r->starts_with("10.0.0.1 - - ["));
}

TEST_F(ReadLogTailTest, SparseFileOfSeveralGiBReadsOnlyItsTail) {
  // 6 GiB of hole, then (in the second file) one log line.
  const std::string line = combined("10.9.9.9", "/end", 200, "42");
  // The first pass has only NUL bytes, the second ends with a real line. O_TRUNC empties the file
  // in between, so the second pass starts with a fresh hole.
  for (const bool withLine : {false, true}) {
    const std::string p = tmp_ / "sparse.log";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file with ftruncate writes no data, so the test needs little disk space. The
    // shift is done in off_t because 6 << 30 doesn't fit in a 32-bit int.
    ASSERT_EQ(::ftruncate(fd, off_t{6} << 30), 0);
    // The leading line feed ends the run of NUL bytes; without it the log line would be part of
    // that run and be dropped or skipped with it.
    const std::string tail = "\n" + line + "\n";
    if (withLine) {
      ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), off_t{6} << 30), static_cast<ssize_t>(tail.size()));
    }
    ::close(fd);

    const auto t0 = Clock::now();
    auto r = readLogTail(p, kTrafficTailBytes);
    // The views from lastLogLines point into *r, which lives until the end of the pass. The
    // analysis lies within the timed part, so slow matching on a 4 MiB line would show as well.
    const auto s = r ? analyseTrafficLines(lastLogLines(*r, 5000)) : TrafficSummary{};
    EXPECT_LT(Clock::now() - t0, kNoHang);
    ASSERT_TRUE(r.has_value());
    if (withLine) {
      EXPECT_EQ(*r, line + "\n");  // the cut NUL run before it is dropped
      EXPECT_EQ(s.parsed, 1);
      EXPECT_EQ(s.skipped, 0);
    } else {
      // With nothing dropped, the analysis gets a single line of NUL bytes as large as the window
      // and has to count it as skipped.
      EXPECT_EQ(*r, std::string(kTrafficTailBytes, '\0'));  // no LF: the whole window, one junk line
      EXPECT_EQ(s.parsed, 0);
      EXPECT_EQ(s.skipped, 1);
    }
  }
}

// A device such as /dev/zero has no end and a FIFO may block on opening, so the type has to be
// checked before any data is read, and in a way that doesn't wait.
TEST_F(ReadLogTailTest, OnlyRegularFilesAreRead) {
  const std::string fifo = tmp_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::filesystem::create_directories(tmp_ / "dir");
  struct KindCase {
    std::string target, kind;
  };
  const std::vector<KindCase> cases = {
      {fifo, "命名管道"},        {"/dev/zero", "字符设备"}, {"/dev/urandom", "字符设备"},
      {"/dev/null", "字符设备"}, {tmp_ / "dir", "目录"},
  };
  for (const auto& c : cases) {
    const std::string link = tmp_ / "via-link.log";
    // Removes the link of the previous round, because create_symlink fails on an existing name. In
    // the first round there is nothing to remove, which is no error.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(c.target, link);
    // Each target is tried directly and through a link, since a link with a harmless log name can
    // lead to a device.
    for (const std::string& p : {c.target, link}) {
      const auto t0 = Clock::now();
      auto r = readLogTail(p, kTrafficTailBytes);
      EXPECT_LT(Clock::now() - t0, kNoHang) << p;
      ASSERT_FALSE(r.has_value()) << p;
      // The message names the path as it was given, so for a link it shows the link and not the
      // target.
      EXPECT_EQ(r.error().text, p + ": 不是普通文件（" + c.kind + "），不读取");
      EXPECT_FALSE(r.error().permissionDenied());
    }
  }
  auto missing = readLogTail(tmp_ / "missing.log", 10);
  ASSERT_FALSE(missing.has_value());
  // A missing file is told apart from the other failures by notExist().
  EXPECT_TRUE(missing.error().notExist());
  // x.log exists, and a C string call would stop at the NUL and read it. The path with the
  // embedded NUL must fail as a whole instead of being shortened. The length 18 keeps the NUL and
  // all that follows it.
  auto nul = readLogTail(file("x.log", "a\n") + std::string("\0/../../etc/passwd", 18), 10);
  ASSERT_FALSE(nul.has_value());
  EXPECT_FALSE(nul.error().permissionDenied());
}

// ---------------------------------------------------------------------------
// The verb

class TrafficVerb : public ::testing::Test {
 protected:
  // Creating the site runs the fake nginx, and unlike the TLS fixture this one doesn't clear the
  // log, so calls() contains those two commands.
  void SetUp() override {
    svc_ = sb_.service();
    ASSERT_TRUE(svc_.create("t.example.com", false, "/srv/t", 80, "").has_value());
  }
  // Passes an error on unchanged, so tests can compare its code and message, and parses a
  // successful answer.
  std::expected<ordered_json, Error> call(const std::string& params) {
    auto r = trafficHandler(svc_, params);
    if (!r) return std::unexpected(r.error());
    return ordered_json::parse(*r);  // strict: the answer is valid UTF-8 JSON
  }
  // The state directory counts as the data directory of the verb, so a file written here is
  // accepted as log_path.
  std::string log(const std::string& name, std::string_view data) {
    const std::string p = sb_.state + "/" + name;
    replaceText(p, std::string(data));
    return p;
  }
  // Declared before svc_, which is made from it, so that it is destroyed after the service.
  SiteSandbox sb_;
  site::SiteService svc_;
};

TEST_F(TrafficVerb, WholeResult) {
  // Three lines count: two requests and one junk line. The CR, the "-" size and the empty last
  // line must not add to skipped.
  const std::string p = log("access.log", combined("10.0.0.1", "/a?x=1", 200, "10", "t1") + "\n" + "junk\n" +
                                              combined("10.0.0.2", "/a", 404, "-", "t2") + "\r\n\n");
  // The blanks around domain and log_path are deliberate; the answer has to show both trimmed.
  auto r = call(R"({"domain":" t.example.com ","log_path":"  )" + p + R"( "})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // "lines" is the limit in force, here the default 500, and not the number of lines found.
  // "status" lists only classes that occur.
  const ordered_json want = {
      {"nginx_mode", "host"},
      {"domain", "t.example.com"},
      {"available", true},
      {"log_path", p},
      {"tried", {p, "/var/log/nginx/t.example.com.access.log", "/var/log/nginx/access.log"}},
      {"lines", 500},
      {"parsed", 2},
      {"skipped", 1},
      {"total_requests", 2},
      {"bytes_sent", 10},
      {"unique_ips", 2},
      {"window_start", "t1"},
      {"window_end", "t2"},
      {"status", {{{"class", "2xx"}, {"count", 1}}, {{"class", "4xx"}, {"count", 1}}}},
      {"top_paths", {{{"path", "/a"}, {"count", 2}}}},
      {"top_ips", {{{"ip", "10.0.0.1"}, {"count", 1}}, {{"ip", "10.0.0.2"}, {"count", 1}}}},
      {"hint", "部分行不是 nginx combined 格式，已跳过（skipped 字段如实计数）。"},
  };
  // Comparing the dumped text fixes the order of the keys along with their values.
  EXPECT_EQ(r->dump(), want.dump());
  EXPECT_EQ(sb_.calls(), "-t\n-s reload\n");  // create's only: the report runs nothing

  // Nothing but junk: no_entries, its hint, no lists.
  replaceText(p, std::string("<html>\n\0\0\n\xff\xfe\n", 12));
  r = call(R"({"domain":"t.example.com","log_path":")" + p + R"("})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["available"], false);
  EXPECT_EQ((*r)["reason"], "no_entries");
  // The three pieces are the HTML tag, the two NUL bytes and the two bytes that are no valid
  // UTF-8.
  EXPECT_EQ((*r)["skipped"], 3);
  EXPECT_EQ((*r)["hint"], "日志文件存在，但没有可解析的 nginx combined 格式行；确认 access_log 使用默认 log_format。");
  // A list without entries stays in the answer as an empty array, whereas the window fields are
  // left out.
  EXPECT_EQ((*r)["status"], ordered_json::array());
  EXPECT_FALSE(r->contains("window_start"));
}

TEST_F(TrafficVerb, LineLimits) {
  std::string data;
  // 6000 lines exceed the cap of 5000 and yet stay well below the 4 MiB tail, so the line limit
  // alone decides what is counted.
  for (int i = 0; i < 6000; ++i)
    data += combined("10.0.0.1", fmt::format("/{}", i), 200, "1", fmt::format("t{}", i)) + "\n";
  const std::string p = log("many.log", data);
  struct LimitCase {
    // A piece of JSON appended after the log_path field, with its own leading comma; empty leaves
    // the field out.
    std::string lines;
    int want;
  };
  for (const auto& c : std::vector<LimitCase>{{"", 500},
                                              {",\"lines\":0", 500},
                                              {",\"lines\":-5", 500},
                                              {",\"lines\":null", 500},
                                              {",\"lines\":7", 7},
                                              {",\"lines\":20000", 5000},
                                              {",\"lines\":9000000000", 5000}}) {
    auto r = call(R"({"domain":"t.example.com","log_path":")" + p + "\"" + c.lines + "}");
    ASSERT_TRUE(r.has_value()) << c.lines;
    EXPECT_EQ((*r)["lines"], c.want) << c.lines;
    EXPECT_EQ((*r)["parsed"], c.want) << c.lines;
    // The targets and times run from 0 to 5999, so the newest c.want lines start at 6000 - c.want:
    // t5993 for 7 lines, t1000 for the cap.
    EXPECT_EQ((*r)["window_start"], fmt::format("t{}", 6000 - c.want)) << c.lines;
    EXPECT_EQ((*r)["window_end"], "t5999") << c.lines;
  }
}

TEST_F(TrafficVerb, Refusals) {
  struct Refusal {
    std::string params, code, message;
  };
  const std::string refused = "log_path 只允许 /var/log 或插件数据目录内的日志文件";
  // An empty message means that only the code is compared. Empty params behave like an object
  // without fields, so the missing domain is reported. The path in the state directory starts with
  // an allowed prefix and leaves it through "..".
  const std::vector<Refusal> cases = {
      {"[1]", "E_INVALID", "params 必须是 JSON 对象"},
      {"", "E_INVALID", "缺少必填字段 domain"},
      {R"({"domain":"T.example.com"})", "E_INVALID", "domain 必须为小写"},
      {R"({"domain":"t.example.com","lines":1.5})", "E_INVALID", ""},
      {R"({"domain":"t.example.com","lines":"5"})", "E_INVALID", ""},
      {R"({"domain":"t.example.com","log_path":"/var/log/nginx/../../etc/passwd"})", "E_INVALID", refused},
      {R"({"domain":"t.example.com","log_path":"etc/x"})", "E_INVALID", refused},
      {R"({"domain":"t.example.com","log_path":"/etc/nginx/nginx.conf"})", "E_INVALID", refused},
      {R"({"domain":"t.example.com","log_path":")" + sb_.state + R"(/../conf/x"})", "E_INVALID", refused},
      // The path is checked before the site is looked up.
      {R"({"domain":"none.example.com","log_path":"/etc/x"})", "E_INVALID", refused},
      {R"({"domain":"none.example.com"})", "E_NOTFOUND", "站点不存在：none.example.com"},
  };
  for (const auto& c : cases) {
    auto r = call(c.params);
    ASSERT_FALSE(r.has_value()) << c.params;
    EXPECT_EQ(r.error().code, c.code) << c.params;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.params;
    }
  }
}

// Log content comes from clients, so odd bytes and huge fields must neither break the JSON answer
// nor make the analysis slow.
TEST_F(TrafficVerb, HostileBytesStillAnswerValidJSON) {
  using namespace std::string_literals;
  const std::string mibPath = "/" + std::string(1 << 20, 'p');
  // About 2 MiB in total, below the tail limit, so none of the lines is cut off and all six are
  // examined.
  const std::string data = combined("10.0.0.1", "/caf\xc3\xa9", 200, "1") + "\n" +   // valid UTF-8
                           combined("10.0.0.1", "/\xff\xfe\x80", 200, "1") + "\n" +  // invalid UTF-8
                           combined("1\0.0.0.1"s, "/n\0l"s, 200, "1") + "\n" +       // NUL bytes
                           combined("10.0.0.1", mibPath, 200, "1") + "\n" +          // a 1 MiB request target
                           std::string(1 << 20, 'x') + "\n" +                        // a 1 MiB junk line
                           combined("10.0.0.1", "/crlf", 200, "1") + "\r\n";
  const std::string p = sb_.state + "/hostile.log";
  {
    std::ofstream out(p, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  const auto t0 = Clock::now();
  // Calls the handler directly and not through call(), because the last check needs the raw text
  // of the answer.
  auto raw = trafficHandler(svc_, R"({"domain":"t.example.com","log_path":")" + p + R"("})");
  EXPECT_LT(Clock::now() - t0, kNoHang);
  ASSERT_TRUE(raw.has_value());
  ordered_json j = ordered_json::parse(*raw);  // throws on invalid UTF-8
  // The five combined lines, including those with NUL and invalid bytes; only the run of x is
  // skipped.
  EXPECT_EQ(j["parsed"], 5);
  EXPECT_EQ(j["skipped"], 1);
  std::vector<std::string> paths;
  for (const auto& e : j["top_paths"]) paths.push_back(e["path"]);
  // Invalid bytes come out as U+FFFD each, NUL as \u0000; the 1 MiB path whole.
  EXPECT_EQ(paths, (std::vector<std::string>{"/caf\xc3\xa9", "/crlf", "/n\0l"s, mibPath,
                                             "/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}))
      << j["top_paths"].dump().substr(0, 200);
  EXPECT_NE(raw->find(R"("ip":"1\u0000.0.0.1")"), std::string::npos);
}

TEST_F(TrafficVerb, DisabledSiteIsReportedAndItsCopyNamesNoLog) {
  // A disabled site still answers; only the active vhost may name a log.
  ASSERT_TRUE(std::filesystem::exists(sb_.vhost("t.example.com")));
  const std::string p = log("d.log", combined("10.0.0.1", "/d", 200, "1") + "\n");
  // Moves the active vhost to where disabled ones are kept, so the site still exists but has no
  // active file.
  std::filesystem::rename(sb_.vhost("t.example.com"), svc_.store.disabledVHostPath("t.example.com"));
  replaceText(svc_.store.disabledVHostPath("t.example.com"), "server {\n    access_log /srv/from-disabled.log;\n}\n");
  auto r = call(R"({"domain":"t.example.com","log_path":")" + p + R"("})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // /srv/from-disabled.log is absent from the list, which shows that the disabled copy wasn't
  // searched for an access_log.
  EXPECT_EQ((*r)["tried"], ordered_json({p, "/var/log/nginx/t.example.com.access.log", "/var/log/nginx/access.log"}));
  EXPECT_EQ((*r)["parsed"], 1);
}

}  // namespace
}  // namespace tarv::features
