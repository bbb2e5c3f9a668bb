// The wire format of the host link: 4-byte big-endian length, then one JSON
// object. Five envelope kinds travel in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pluginapi/error.h"

namespace tarv::pluginapi {

inline constexpr std::string_view kProtocol = "tarv.plugin.v1";
inline constexpr std::uint32_t kMaxFrame = 8388608;  // 8 MiB

// A byte stream the codec reads from and writes to.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to n bytes; 0 means the stream ended.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  struct WriteOutcome {
    std::size_t written = 0;
    std::optional<Fault> err;
  };
  // One write of the whole buffer.
  virtual WriteOutcome write(const char* buf, std::size_t n) = 0;
};

// A stream over a file descriptor with an optional absolute deadline that
// applies to every read and write while it is set. Small reads are served
// from a buffer, so a frame usually costs one read(2) however it is split.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;
  WriteOutcome write(const char* buf, std::size_t n) override;
  void setDeadline(std::chrono::steady_clock::time_point t) { deadline_ = t; }
  void clearDeadline() { deadline_.reset(); }
  int fd() const { return fd_; }

 private:
  std::optional<Fault> waitFor(short events);
  Result<std::size_t> readFd(char* buf, std::size_t n);
  int fd_;
  std::string buf_;
  std::size_t bufPos_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Envelopes. Raw JSON values are held as their bytes; empty means absent.
struct Ping {
  std::int64_t ts = 0;
};
struct Pong {
  std::int64_t ts = 0;
};
struct Event {
  std::string event;
  std::uint64_t seq = 0;
  std::string ts;
  std::string data;
};
struct Request {
  std::string id;
  std::string reqId;
  std::string method;
  std::string params;
  std::int64_t timeoutMs = 0;
};
struct Response {
  std::string id;
  std::string reqId;
  std::string result;
  std::optional<Error> error;
};
using Envelope = std::variant<Ping, Pong, Event, Request, Response>;

// The type name of an envelope record, as printed for %T.
std::string_view typeName(const Envelope& e);

// Compact JSON of an envelope, keys in wire order, omitted keys left out.
std::string encodeEnvelope(const Envelope& e);

Result<std::string> readFrame(Stream& s, std::uint32_t maxLen = kMaxFrame);
Status writeFrame(Stream& s, std::string_view payload);
Status writeJson(Stream& s, const Envelope& e);
Status writeJson(Stream& s, const nlohmann::ordered_json& v);
Result<Envelope> decodeFrame(std::string_view payload);

// Compact JSON with invalid UTF-8 replaced, never throwing.
std::string dumpJSON(const nlohmann::ordered_json& v);
std::string dumpJSON(const nlohmann::json& v);
// Appends s as a JSON string, byte for byte as dumpJSON writes it (for the
// envelope, and for answers written as text where a tree would cost more
// than the work).
void appendJSONString(std::string& out, std::string_view s);

}  // namespace tarv::pluginapi
