/*
 * Carries JSON messages over a byte stream, each behind a four-byte length, and converts between
 * their text and the Envelope variant. Incoming, readFrame yields a payload, and decodeFrame
 * parses it and lets the "type" field select the decodeKind that fills the record. Outgoing,
 * encodeEnvelope builds the text and writeFrame sends it. Free-form members travel as raw JSON
 * text, cut out by MemberSpans and pasted back unparsed. FdStream supplies the bytes, with a read
 * buffer and an optional deadline for both directions.
 */
#include "pluginapi/frame.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pluginapi/json.h"
#include "pluginapi/text.h"

namespace tarv::pluginapi {

namespace {

constexpr std::string_view kEmpty = "pluginapi: 帧载荷为空";
constexpr std::string_view kShort = "pluginapi: 帧载荷不足 2 字节，无法构成 JSON 对象";
constexpr std::string_view kLarge = "pluginapi: 帧载荷超过 8 MiB 上限";
constexpr std::string_view kIncomplete = "pluginapi: 帧不完整（连接提前结束）";
constexpr std::string_view kNotEnvelope = "pluginapi: 帧载荷不是合法 JSON 信封";
constexpr std::string_view kUnknown = "pluginapi: 未知帧类型";

Fault frameFault(FrameErrorKind k, std::string text) {
  Fault f = Fault::make(std::move(text));
  f.frame = k;
  return f;
}

Fault eofFault() {
  Fault f = Fault::make("EOF");
  f.eof = true;
  return f;
}

// Reads exactly n bytes. On a stream that ends before the first byte the
// fault is the plain end of stream; after some bytes it is "unexpected EOF".
Status readFull(Stream& s, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // A read may deliver fewer bytes than asked, so the loop goes on until n are there; zero bytes
    // means the stream has ended.
    auto r = s.read(buf + got, n - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) {
      if (got == 0) return std::unexpected(eofFault());
      return fail("unexpected EOF");
    }
    got += *r;
  }
  return {};
}

Fault incomplete(const Fault& cause) {
  // retext keeps the cause's facts, so a time-out in the middle of a frame is still marked as one
  // besides being an incomplete frame.
  Fault f = cause.retext(fmt::format("{}: {}", kIncomplete, cause.text));
  f.frame = FrameErrorKind::kIncompleteFrame;
  return f;
}

// Used for both directions. Two bytes is the least an object can take, as in {}.
Status checkLength(std::size_t n, std::size_t limit) {
  if (n == 0) return std::unexpected(frameFault(FrameErrorKind::kEmptyPayload, std::string(kEmpty)));
  if (n < 2) return std::unexpected(frameFault(FrameErrorKind::kPayloadTooShort, std::string(kShort)));
  if (n > limit) return std::unexpected(frameFault(FrameErrorKind::kPayloadTooLarge, std::string(kLarge)));
  return {};
}

void appendKey(std::string& out, std::string_view key, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  // The key goes out unescaped, so it must be a plain name such as the literals used below.
  out.push_back('"');
  out.append(key);
  out += "\":";
}

using J = nlohmann::json;

// Sets out from a field read from an object (left as it is when the key is
// absent or null); the decoding failure otherwise.
template <typename T>
std::optional<std::string> take(Field<T> f, T& out) {
  if (!f) return std::move(f.error());
  if (*f) out = std::move(**f);
  return std::nullopt;
}

// Byte spans of the members of a JSON object text that the parser has already
// accepted, so raw values keep their exact bytes. Duplicate keys: the last wins.
class MemberSpans {
 public:
  // The spans point into obj, so that text must outlive this object.
  explicit MemberSpans(std::string_view obj) { scan(obj); }
  std::optional<std::string_view> get(std::string_view key) const {
    std::optional<std::string_view> out;
    // No early exit: a later duplicate has to overwrite an earlier match.
    for (const auto& [k, v] : members_)
      if (k == key) out = v;
    return out;
  }

 private:
  static std::size_t skipWS(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return i;
  }
  static std::size_t skipString(std::string_view s, std::size_t i) {  // s[i] == '"'
    // An escape is passed as two bytes, so in "a\"b" the inner quote does not end the string. The
    // result is the index just past the closing quote.
    ++i;
    while (i < s.size() && s[i] != '"') i += (s[i] == '\\') ? 2 : 1;
    return i + 1;
  }
  static std::size_t skipValue(std::string_view s, std::size_t i) {
    if (i >= s.size()) return i;
    if (s[i] == '"') return skipString(s, i);
    if (s[i] == '{' || s[i] == '[') {
      // Braces and brackets share one counter, which is enough because the parser has already
      // checked that they pair up. Strings are jumped over whole, so the brace inside {"a":"}"}
      // does not close the object.
      int depth = 0;
      while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
          i = skipString(s, i);
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) return i + 1;
        }
        ++i;
      }
      return i;
    }
    // A number, true, false or null has no closing mark; it ends at the next separator or white
    // space.
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
           s[i] != '\r')
      ++i;
    return i;
  }
  void scan(std::string_view s) {
    std::size_t i = skipWS(s, 0);
    if (i >= s.size() || s[i] != '{') return;
    i = skipWS(s, i + 1);
    while (i < s.size() && s[i] == '"') {
      std::size_t kEnd = skipString(s, i);
      std::string_view keyTok = s.substr(i, kEnd - i);
      std::string key;
      if (keyTok.find('\\') == std::string_view::npos) {
        key = std::string(keyTok.substr(1, keyTok.size() - 2));
      } else {
        try {
          key = J::parse(keyTok).get<std::string>();
        } catch (const J::exception&) {
        }
      }
      i = skipWS(s, kEnd);
      if (i >= s.size() || s[i] != ':') return;
      i = skipWS(s, i + 1);
      std::size_t vEnd = skipValue(s, i);
      members_.emplace_back(std::move(key), s.substr(i, vEnd - i));
      i = skipWS(s, vEnd);
      if (i < s.size() && s[i] == ',') i = skipWS(s, i + 1);
    }
  }
  std::vector<std::pair<std::string, std::string_view>> members_;
};

// An absent key leaves out untouched, but an explicit null is copied as the text null, unlike in
// take, which ignores it.
void getRaw(const J& obj, const MemberSpans& spans, const char* key, std::string& out) {
  if (obj.find(key) == obj.end()) return;
  if (auto v = spans.get(key)) out = std::string(*v);
}

// Each specialisation fills the fields of one kind and returns the text of the first failure, or
// nothing. Raw members are not checked for their type.
template <typename T>
std::optional<std::string> decodeKind(const J& j, const MemberSpans& sp, T& out);

template <>
std::optional<std::string> decodeKind(const J& j, const MemberSpans&, Ping& p) {
  return take(readInt64(j, "ts"), p.ts);
}
template <>
std::optional<std::string> decodeKind(const J& j, const MemberSpans&, Pong& p) {
  return take(readInt64(j, "ts"), p.ts);
}
template <>
std::optional<std::string> decodeKind(const J& j, const MemberSpans& sp, Event& e) {
  if (auto err = take(readString(j, "event"), e.event)) return err;
  if (auto err = take(readUint64(j, "seq"), e.seq)) return err;
  if (auto err = take(readString(j, "ts"), e.ts)) return err;
  getRaw(j, sp, "data", e.data);
  return std::nullopt;
}
template <>
std::optional<std::string> decodeKind(const J& j, const MemberSpans& sp, Request& r) {
  if (auto err = take(readString(j, "id"), r.id)) return err;
  if (auto err = take(readString(j, "req_id"), r.reqId)) return err;
  if (auto err = take(readString(j, "method"), r.method)) return err;
  getRaw(j, sp, "params", r.params);
  return take(readInt64(j, "timeout_ms"), r.timeoutMs);
}
template <>
std::optional<std::string> decodeKind(const J& j, const MemberSpans& sp, Response& r) {
  if (auto err = take(readString(j, "id"), r.id)) return err;
  if (auto err = take(readString(j, "req_id"), r.reqId)) return err;
  getRaw(j, sp, "result", r.result);
  auto it = j.find("error");
  // An error of null counts as no error; anything else but an object fails the whole envelope.
  if (it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fieldTypeError(it->type_name(), "error", "pluginapi.Error");
    Error e;
    if (auto err = take(readString(*it, "code"), e.code)) return err;
    if (auto err = take(readString(*it, "message"), e.message)) return err;
    // The outer spans know top-level members only, so the error object's own text is scanned again
    // to find detail. The temporary scan lasts until getRaw has copied the bytes.
    if (auto errText = sp.get("error")) getRaw(*it, MemberSpans(*errText), "detail", e.detail);
    r.error = std::move(e);
  }
  return std::nullopt;
}

// j must have been parsed from this very text, since fields come from j and raw members from text.
template <typename T>
Result<Envelope> decodeAs(const J& j, std::string_view text) {
  T out;
  const MemberSpans spans(text);
  if (auto err = decodeKind(j, spans, out)) {
    return std::unexpected(frameFault(FrameErrorKind::kNotEnvelope, fmt::format("{}: {}", kNotEnvelope, *err)));
  }
  return Envelope{std::move(out)};
}

}  // namespace

// One line without indentation; invalid UTF-8 is replaced instead of making the library throw.
std::string dumpJSON(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dumpJSON(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void appendJSONString(std::string& out, std::string_view s) {
  // Valid UTF-8 without a control character, quote or backslash stands as
  // it is, as the library writes it; anything to escape or repair is left
  // to the library, so that both writers always agree.
  const bool plain =
      std::none_of(s.begin(), s.end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; }) &&
      validUTF8(s);
  if (!plain) {
    out += dumpJSON(nlohmann::json(std::string(s)));
    return;
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

std::optional<Fault> FdStream::waitFor(short events) {
  // Without a deadline there is no poll, and the call that follows waits as the descriptor itself
  // does.
  if (!deadline_) return std::nullopt;
  for (;;) {
    // The deadline is a fixed point in time, so interrupted waits and partial transfers do not
    // extend it. Less than a whole millisecond left counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      Fault f = Fault::make("i/o timeout");
      f.timeout = true;
      return f;
    }
    pollfd p{fd_, events, 0};
    // The cast above dropped the fraction, so one is added: with 2.7 ms left the wait is 3 ms, not
    // 2. A poll that returns 0 goes round again and the check above decides.
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r > 0) return std::nullopt;
    if (r < 0 && errno != EINTR) return Fault::os(errno, "poll");
  }
}

Result<std::size_t> FdStream::read(char* buf, std::size_t n) {
  constexpr std::size_t kBuffer = 65536;
  // Buffered bytes go out first, even when they are fewer than n; readFull asks again for the
  // rest.
  if (bufPos_ < buf_.size()) {
    std::size_t k = std::min(n, buf_.size() - bufPos_);
    std::memcpy(buf, buf_.data() + bufPos_, k);
    bufPos_ += k;
    return k;
  }
  // With the buffer empty, a large request reads straight into the caller's memory and saves a
  // copy. Smaller ones fill the buffer, so a frame's header and a short payload can come from one
  // system call.
  if (n >= kBuffer) return readFd(buf, n);
  buf_.resize(kBuffer);
  bufPos_ = 0;
  auto r = readFd(buf_.data(), kBuffer);
  if (!r || *r == 0) {
    // The buffer was sized before the read; left that way, the next call would hand out its zero
    // bytes as data.
    buf_.clear();
    return r;
  }
  buf_.resize(*r);
  std::size_t k = std::min(n, *r);
  std::memcpy(buf, buf_.data(), k);
  bufPos_ = k;
  return k;
}

Result<std::size_t> FdStream::readFd(char* buf, std::size_t n) {
  for (;;) {
    // Waits anew before every attempt, so a read interrupted by a signal still obeys the deadline.
    if (auto f = waitFor(POLLIN)) return std::unexpected(*f);
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return std::unexpected(Fault::os(errno, "read"));
    return std::unexpected(Fault::os(errno, "read"));
  }
}

// written is right even when err is set, so a caller can tell how much went out before the
// failure.
Stream::WriteOutcome FdStream::write(const char* buf, std::size_t n) {
  WriteOutcome out;
  while (out.written < n) {
    if (auto f = waitFor(POLLOUT)) {
      out.err = *f;
      return out;
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal. send works
    // on sockets only, so for another descriptor write takes over.
    ssize_t r = ::send(fd_, buf + out.written, n - out.written, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) r = ::write(fd_, buf + out.written, n - out.written);
    if (r < 0) {
      if (errno == EINTR) continue;
      out.err = Fault::os(errno, "write");
      return out;
    }
    // Leaves with no error set; writeFrame notices the short count.
    if (r == 0) break;
    out.written += static_cast<std::size_t>(r);
  }
  return out;
}

std::string_view typeName(const Envelope& e) {
  // Indexed by the variant's position, so the order must follow the alternatives of Envelope.
  static constexpr std::string_view kNames[] = {"pluginapi::Ping", "pluginapi::Pong", "pluginapi::Event",
                                                "pluginapi::Request", "pluginapi::Response"};
  return kNames[e.index()];
}

// Optional members are left out when empty or zero, so a Ping with ts 5 becomes
// {"type":"ping","ts":5} and an Event with seq 0 carries no seq. The raw members data, params,
// result and detail are pasted unchecked: they must already hold valid JSON, or the whole text is
// broken.
std::string encodeEnvelope(const Envelope& env) {
  std::string out;
  out.reserve(128);
  bool first = true;
  out.push_back('{');
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Ping> || std::is_same_v<T, Pong>) {
          appendKey(out, "type", first);
          out += std::is_same_v<T, Ping> ? "\"ping\"" : "\"pong\"";
          appendKey(out, "ts", first);
          out += std::to_string(e.ts);
        } else if constexpr (std::is_same_v<T, Event>) {
          appendKey(out, "type", first);
          out += "\"event\"";
          appendKey(out, "event", first);
          appendJSONString(out, e.event);
          if (e.seq != 0) {
            appendKey(out, "seq", first);
            out += std::to_string(e.seq);
          }
          if (!e.ts.empty()) {
            appendKey(out, "ts", first);
            appendJSONString(out, e.ts);
          }
          if (!e.data.empty()) {
            appendKey(out, "data", first);
            out += e.data;
          }
        } else if constexpr (std::is_same_v<T, Request>) {
          appendKey(out, "type", first);
          out += "\"request\"";
          appendKey(out, "id", first);
          appendJSONString(out, e.id);
          if (!e.reqId.empty()) {
            appendKey(out, "req_id", first);
            appendJSONString(out, e.reqId);
          }
          appendKey(out, "method", first);
          appendJSONString(out, e.method);
          if (!e.params.empty()) {
            appendKey(out, "params", first);
            out += e.params;
          }
          if (e.timeoutMs != 0) {
            appendKey(out, "timeout_ms", first);
            out += std::to_string(e.timeoutMs);
          }
        } else {
          appendKey(out, "type", first);
          out += "\"response\"";
          appendKey(out, "id", first);
          appendJSONString(out, e.id);
          if (!e.reqId.empty()) {
            appendKey(out, "req_id", first);
            appendJSONString(out, e.reqId);
          }
          if (!e.result.empty()) {
            appendKey(out, "result", first);
            out += e.result;
          }
          if (e.error) {
            appendKey(out, "error", first);
            // The nested object needs its own flag; first is false by now and would put a comma
            // before "code".
            bool f2 = true;
            out.push_back('{');
            appendKey(out, "code", f2);
            appendJSONString(out, e.error->code);
            appendKey(out, "message", f2);
            appendJSONString(out, e.error->message);
            if (!e.error->detail.empty()) {
              appendKey(out, "detail", f2);
              out += e.error->detail;
            }
            out.push_back('}');
          }
        }
      },
      env);
  out.push_back('}');
  return out;
}

Result<std::string> readFrame(Stream& s, std::uint32_t maxLen) {
  // A caller can only lower the limit: 0 or a value above kMaxFrame means kMaxFrame.
  const std::uint32_t limit = (maxLen >= 1 && maxLen <= kMaxFrame) ? maxLen : kMaxFrame;
  unsigned char hdr[4];
  if (auto r = readFull(s, reinterpret_cast<char*>(hdr), 4); !r) {
    if (r.error().eof) return std::unexpected(r.error());  // clean close between frames
    return std::unexpected(incomplete(r.error()));
  }
  // Most significant byte first: 00 00 01 02 is 258. The bytes are unsigned, so one above 127 does
  // not spread a sign bit.
  const std::uint32_t n = (std::uint32_t(hdr[0]) << 24) | (std::uint32_t(hdr[1]) << 16) | (std::uint32_t(hdr[2]) << 8) |
                          std::uint32_t(hdr[3]);
  // Comes before the allocation, so an oversized length reserves no memory. The payload is left
  // unread, and the stream no longer stands at the start of a frame.
  if (auto c = checkLength(n, limit); !c) return std::unexpected(c.error());
  std::string payload(n, '\0');
  // The header promised a payload, so even an end before its first byte is an incomplete frame.
  // That fault still has eof set; its frame kind tells it from a clean close.
  if (auto r = readFull(s, payload.data(), n); !r) return std::unexpected(incomplete(r.error()));
  return payload;
}

Status writeFrame(Stream& s, std::string_view payload) {
  const std::size_t n = payload.size();
  // A payload of bad length fails before a byte is sent, so the stream stays usable.
  if (auto c = checkLength(n, kMaxFrame); !c) return c;
  std::string buf;
  buf.resize(n + 4);
  // The length is written in the lower three bytes only, so kMaxFrame must fit in 24 bits. A
  // payload of 258 bytes gets 0, 0, 1, 2.
  buf[0] = 0;
  buf[1] = static_cast<char>((n >> 16) & 0xFF);
  buf[2] = static_cast<char>((n >> 8) & 0xFF);
  buf[3] = static_cast<char>(n & 0xFF);
  // Header and payload share one buffer and go out in a single write call.
  std::copy(payload.begin(), payload.end(), buf.begin() + 4);
  auto w = s.write(buf.data(), buf.size());
  if (w.err) return fail(w.err->wrap("pluginapi: 写帧失败: "));
  if (w.written < buf.size()) {
    return fail(fmt::format("short write: 只写出 {}/{} 字节", w.written, buf.size()));
  }
  return {};
}

Status writeJson(Stream& s, const Envelope& e) { return writeFrame(s, encodeEnvelope(e)); }

Status writeJson(Stream& s, const nlohmann::ordered_json& v) { return writeFrame(s, dumpJSON(v)); }

Result<Envelope> decodeFrame(std::string_view payload) {
  if (payload.empty()) return std::unexpected(frameFault(FrameErrorKind::kEmptyPayload, std::string(kEmpty)));
  // The raw values (params, result, detail) are cut from the repaired text.
  std::string repaired;
  std::string_view text = payload;
  if (!validUTF8(payload)) {
    repaired = repairUTF8(payload);
    text = repaired;
  }
  auto parsed = parseJSON(text);
  if (!parsed) {
    return std::unexpected(
        frameFault(FrameErrorKind::kNotEnvelope, fmt::format("{}: {}", kNotEnvelope, parsed.error())));
  }
  const J& j = *parsed;
  std::string type;
  // A payload of null is let through with an empty type and fails below as a missing type; other
  // non-objects fail here by their JSON type.
  if (j.is_object()) {
    if (auto err = take(readString(j, "type"), type)) {
      return std::unexpected(frameFault(FrameErrorKind::kNotEnvelope, fmt::format("{}: {}", kNotEnvelope, *err)));
    }
  } else if (!j.is_null()) {
    return std::unexpected(frameFault(FrameErrorKind::kNotEnvelope,
                                      fmt::format("{}: {}", kNotEnvelope, decodeFailure(j.type_name(), "envelope"))));
  }
  if (type.empty()) {
    return std::unexpected(frameFault(FrameErrorKind::kNotEnvelope, fmt::format("{}: 缺少 type 字段", kNotEnvelope)));
  }
  if (type == "ping") return decodeAs<Ping>(j, text);
  if (type == "pong") return decodeAs<Pong>(j, text);
  if (type == "event") return decodeAs<Event>(j, text);
  if (type == "request") return decodeAs<Request>(j, text);
  if (type == "response") return decodeAs<Response>(j, text);
  // A well-formed message of another type gets its own kind, so callers can tell it from a payload
  // that is no envelope.
  return std::unexpected(
      frameFault(FrameErrorKind::kUnknownKind, fmt::format("{}: 未知帧类型 {}", kUnknown, quote(type))));
}

}  // namespace tarv::pluginapi
