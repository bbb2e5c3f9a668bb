#include "pluginapi/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "pluginapi/text.h"

namespace pa = tarv::pluginapi;

namespace {

// An in-memory stream: reads from `in` (then end of stream), writes into `out`.
class MemStream : public pa::Stream {
 public:
  explicit MemStream(std::string in = {}) : in_(std::move(in)) {}
  pa::Result<std::size_t> read(char* buf, std::size_t n) override {
    ++reads;
    std::size_t k = std::min(n, in_.size() - pos_);
    std::copy_n(in_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  WriteOutcome write(const char* buf, std::size_t n) override {
    ++writes;
    std::size_t k = std::min(n, writeLimit);
    out.append(buf, k);
    return {k, std::nullopt};
  }
  std::size_t consumed() const { return pos_; }
  std::string out;
  std::size_t writeLimit = SIZE_MAX;
  int reads = 0, writes = 0;

 private:
  std::string in_;
  std::size_t pos_ = 0;
};

std::string prefix(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

}  // namespace

TEST(ReadFrame, LengthLimits) {
  struct Case {
    uint32_t n;
    bool ok;
    pa::FrameErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {0, false, pa::FrameErrorKind::kEmptyPayload, "pluginapi: 帧载荷为空"},
      {1, false, pa::FrameErrorKind::kPayloadTooShort, "pluginapi: 帧载荷不足 2 字节，无法构成 JSON 对象"},
      {2, true, pa::FrameErrorKind::kNone, ""},
      {8388608, true, pa::FrameErrorKind::kNone, ""},
      {8388609, false, pa::FrameErrorKind::kPayloadTooLarge, "pluginapi: 帧载荷超过 8 MiB 上限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::string body = c.ok ? std::string(c.n, 'x') : std::string(16, 'x');
    MemStream s(prefix(c.n) + body);
    auto r = pa::readFrame(s, pa::kMaxFrame);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->size(), c.n);
    } else {
      EXPECT_EQ(r.error().text, c.text);
      EXPECT_EQ(r.error().frame, c.kind);
      EXPECT_EQ(s.consumed(), 4u) << "nothing past the prefix is read";
    }
  }
}

TEST(ReadFrame, EffectiveLimit) {
  // A maximum outside 1..8388608 means 8388608; a smaller maximum is honoured.
  MemStream a(prefix(10) + std::string(10, 'x'));
  EXPECT_FALSE(pa::readFrame(a, 9).has_value());
  MemStream b(prefix(10) + std::string(10, 'x'));
  EXPECT_TRUE(pa::readFrame(b, 0).has_value());
  MemStream c(prefix(8388609));
  EXPECT_FALSE(pa::readFrame(c, 9000000).has_value());
}

TEST(ReadFrame, EndOfStreamPlaces) {
  struct Case {
    std::string bytes;
    const char* text;
    bool eof;
  };
  const Case cases[] = {
      {"", "EOF", true},  // clean close between frames
      {std::string("\0\0", 2), "pluginapi: 帧不完整（连接提前结束）: unexpected EOF", false},
      {prefix(5), "pluginapi: 帧不完整（连接提前结束）: EOF", true},  // right after the prefix
      {prefix(5) + "ab", "pluginapi: 帧不完整（连接提前结束）: unexpected EOF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MemStream s(c.bytes);
    auto r = pa::readFrame(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(r.error().eof, c.eof);
    const bool incomplete = c.bytes.size() > 0;
    EXPECT_EQ(r.error().frame == pa::FrameErrorKind::kIncompleteFrame, incomplete);
  }
}

TEST(ReadFrame, TwoFramesThenCleanClose) {
  MemStream s(prefix(2) + "{}" + prefix(3) + "[1]");
  EXPECT_EQ(*pa::readFrame(s), "{}");
  EXPECT_EQ(*pa::readFrame(s), "[1]");
  auto r = pa::readFrame(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().eof);
  EXPECT_EQ(r.error().frame, pa::FrameErrorKind::kNone);
}

TEST(WriteFrame, BytesAndRefusals) {
  MemStream s;
  ASSERT_TRUE(pa::writeFrame(s, "{}"));
  EXPECT_EQ(s.out, std::string("\x00\x00\x00\x02\x7B\x7D", 6));
  EXPECT_EQ(s.writes, 1) << "header and payload go in one write";

  struct Case {
    std::size_t n;
    const char* text;
  };
  const Case refused[] = {
      {0, "pluginapi: 帧载荷为空"},
      {1, "pluginapi: 帧载荷不足 2 字节，无法构成 JSON 对象"},
      {8388609, "pluginapi: 帧载荷超过 8 MiB 上限"},
  };
  for (const auto& c : refused) {
    MemStream t;
    auto r = pa::writeFrame(t, std::string(c.n, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_TRUE(t.out.empty()) << "nothing written for " << c.n;
    EXPECT_EQ(t.writes, 0);
  }

  MemStream big;
  ASSERT_TRUE(pa::writeFrame(big, std::string(8388608, 'x')));
  EXPECT_EQ(big.out.substr(0, 4), std::string("\x00\x80\x00\x00", 4));
}

TEST(WriteFrame, ShortWrite) {
  MemStream s;
  s.writeLimit = 3;
  auto r = pa::writeFrame(s, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "short write: 只写出 3/6 字节");
}

TEST(DecodeFrame, Errors) {
  struct Case {
    std::string payload;
    std::string prefix;  // the text must begin with this
    std::string exact;   // or equal this when set
    pa::FrameErrorKind kind;
  };
  const std::string bad = "pluginapi: 帧载荷不是合法 JSON 信封: ";
  const Case cases[] = {
      {"", "", "pluginapi: 帧载荷为空", pa::FrameErrorKind::kEmptyPayload},
      {"[]", bad, "", pa::FrameErrorKind::kNotEnvelope},
      {"5", bad, "", pa::FrameErrorKind::kNotEnvelope},
      {"{", bad, "", pa::FrameErrorKind::kNotEnvelope},
      {R"({"type":5})", bad, "", pa::FrameErrorKind::kNotEnvelope},
      {"{}", "", "pluginapi: 帧载荷不是合法 JSON 信封: 缺少 type 字段", pa::FrameErrorKind::kNotEnvelope},
      {"null", "", "pluginapi: 帧载荷不是合法 JSON 信封: 缺少 type 字段", pa::FrameErrorKind::kNotEnvelope},
      {R"({"type":""})", "", "pluginapi: 帧载荷不是合法 JSON 信封: 缺少 type 字段", pa::FrameErrorKind::kNotEnvelope},
      {R"({"type":"Request"})", "", "pluginapi: 未知帧类型: 未知帧类型 \"Request\"", pa::FrameErrorKind::kUnknownKind},
      {R"({"type":"hello\n"})", "", "pluginapi: 未知帧类型: 未知帧类型 \"hello\\n\"", pa::FrameErrorKind::kUnknownKind},
      {R"({"type":"request","id":7})", bad, "", pa::FrameErrorKind::kNotEnvelope},
      {R"({"type":"request","timeout_ms":1.5})", bad, "", pa::FrameErrorKind::kNotEnvelope},
      {R"({"type":"event","seq":-1})", bad, "", pa::FrameErrorKind::kNotEnvelope},
      {R"({"type":"response","error":"x"})", bad, "", pa::FrameErrorKind::kNotEnvelope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = pa::decodeFrame(c.payload);
    ASSERT_FALSE(r.has_value());
    if (!c.exact.empty()) {
      EXPECT_EQ(r.error().text, c.exact);
    } else {
      EXPECT_TRUE(r.error().text.starts_with(c.prefix)) << r.error().text;
      EXPECT_GT(r.error().text.size(), c.prefix.size()) << "the parser's text follows";
    }
    EXPECT_EQ(r.error().frame, c.kind);
  }
}

TEST(DecodeFrame, KindsAndRawValues) {
  auto req = pa::decodeFrame(
      R"({"type":"request","id":"a","req_id":"r-a","method":"site.get","params": {"b":1.50,"a":"\u00e9"} ,"timeout_ms":5,"extra":true})");
  ASSERT_TRUE(req);
  const auto& r = std::get<pa::Request>(*req);
  EXPECT_EQ(r.id, "a");
  EXPECT_EQ(r.reqId, "r-a");
  EXPECT_EQ(r.method, "site.get");
  EXPECT_EQ(r.params, R"({"b":1.50,"a":"\u00e9"})") << "raw values keep their exact bytes";
  EXPECT_EQ(r.timeoutMs, 5);

  auto resp = pa::decodeFrame(
      R"({"type":"response","id":"x","error":{"code":"E_NOTFOUND","message":"m","detail":{"hint":"h"}}})");
  ASSERT_TRUE(resp);
  const auto& p = std::get<pa::Response>(*resp);
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->text(), "E_NOTFOUND: m");
  EXPECT_EQ(p.error->detail, R"({"hint":"h"})");
  EXPECT_TRUE(p.result.empty());

  EXPECT_TRUE(std::holds_alternative<pa::Ping>(*pa::decodeFrame(R"({"type":"ping","ts":1})")));
  EXPECT_TRUE(std::holds_alternative<pa::Pong>(*pa::decodeFrame(R"({"type":"pong"})")));
  auto ev = pa::decodeFrame(R"({"type":"event","event":"e","seq":3,"data":[1, 2]})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<pa::Event>(*ev).data, "[1, 2]");
  EXPECT_EQ(std::get<pa::Event>(*ev).seq, 3u);

  // Invalid UTF-8 inside a string is replaced, not refused.
  auto bad = pa::decodeFrame("{\"type\":\"request\",\"id\":\"a\xff\",\"method\":\"m\"}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(std::get<pa::Request>(*bad).id, "a\xEF\xBF\xBD");
}

// Raw members are found by a scan of the text: escaped quotes and
// backslashes inside strings, brackets inside strings and escaped keys must
// not move where a value ends.
TEST(DecodeFrame, RawMembersAcrossEscapes) {
  struct RawCase {
    std::string frame, params;
    std::int64_t timeoutMs;
  };
  const std::vector<RawCase> cases = {
      {R"({"type":"request","method":"m","params":{"t":"a\"},\"b"},"timeout_ms":7})", R"({"t":"a\"},\"b"})", 7},
      {R"({"type":"request","method":"m","params":{"t":"back\\"},"timeout_ms":8})", R"({"t":"back\\"})", 8},
      {R"({"type":"request","method":"m","params":["\"]",{"k\"":"}"}],"timeout_ms":9})", R"(["\"]",{"k\"":"}"}])", 9},
      {R"({"type":"request","method":"m","pa\u0072ams":"x\"y","timeout_ms":10})", R"("x\"y")", 10},
      {R"({"type":"request","method":"m","x\"":"params","params":{"a":"\\\""},"timeout_ms":11})", R"({"a":"\\\""})",
       11},
  };
  for (const auto& c : cases) {
    auto f = pa::decodeFrame(c.frame);
    ASSERT_TRUE(f) << c.frame;
    const auto& r = std::get<pa::Request>(*f);
    EXPECT_EQ(r.params, c.params) << c.frame;
    EXPECT_EQ(r.timeoutMs, c.timeoutMs) << c.frame;
  }
}

TEST(EncodeEnvelope, KeyOrderAndOmissions) {
  pa::Request r{"id1", "", "m", "", 0};
  EXPECT_EQ(pa::encodeEnvelope(r), R"({"type":"request","id":"id1","method":"m"})");
  r.reqId = "r-1";
  r.params = R"({"x":1})";
  r.timeoutMs = 9;
  EXPECT_EQ(pa::encodeEnvelope(r),
            R"({"type":"request","id":"id1","req_id":"r-1","method":"m","params":{"x":1},"timeout_ms":9})");
  pa::Response ok{"i", "", R"({"ok":true})", std::nullopt};
  EXPECT_EQ(pa::encodeEnvelope(ok), R"({"type":"response","id":"i","result":{"ok":true}})");
  pa::Response bad{"i", "q", "", pa::Error::withHint("E_CONFLICT", "冲突", "")};
  EXPECT_EQ(
      pa::encodeEnvelope(bad),
      R"({"type":"response","id":"i","req_id":"q","error":{"code":"E_CONFLICT","message":"冲突","detail":{"hint":""}}})");
  EXPECT_EQ(pa::encodeEnvelope(pa::Event{"e", 0, "", ""}), R"({"type":"event","event":"e"})");
  EXPECT_EQ(pa::encodeEnvelope(pa::Ping{0}), R"({"type":"ping","ts":0})");

  // Round trip through the decoder.
  auto back = pa::decodeFrame(pa::encodeEnvelope(bad));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<pa::Response>(*back).error->detail, R"({"hint":""})");
}

TEST(EncodeEnvelope, StringsAsTheLibraryWritesThem) {
  // The envelope's strings, the strings answers append as text and the
  // library's dump are the same bytes: escapes, non-ASCII as it is, and
  // invalid UTF-8 replaced (a cut or broken sequence by one U+FFFD).
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain /a.test", R"("plain /a.test")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"中文 é 😀", "\"中文 é 😀\""},
      {"a\xff", "\"a\xEF\xBF\xBD\""},
      {"\xe4\xb8", "\"\xEF\xBF\xBD\""},
      {"\xe4\xb8x", "\"\xEF\xBF\xBDx\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string appended = "x";
    pa::appendJSONString(appended, c.in);
    EXPECT_EQ(appended, "x" + c.out);
    EXPECT_EQ(pa::dumpJSON(nlohmann::json(c.in)), c.out);
    pa::Response r{"i", "", "", pa::Error::make("E_INTERNAL", c.in)};
    EXPECT_EQ(pa::encodeEnvelope(r),
              R"({"type":"response","id":"i","error":{"code":"E_INTERNAL","message":)" + c.out + "}}");
    EXPECT_EQ(pa::encodeEnvelope(pa::Event{c.in, 0, "", ""}), R"({"type":"event","event":)" + c.out + "}");
  }
}

TEST(Quote, Escapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\x01\x7f", R"("\n\t\r\x01\x7f")"},
      {"中文 ok", "\"中文 ok\""},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(pa::quote(c.in), c.out);
}
