// Error values shared by every module: the coded Error record that answers a
// request, and Fault, the plain error that carries a text plus the few facts
// callers test through any number of wrappings.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarv::pluginapi {

// A coded failure of one request: {code, message, detail}. `detail` holds the
// exact bytes of a JSON value; empty means absent.
struct Error {
  std::string code;
  std::string message;
  std::string detail;

  // The text of the record used as an ordinary error: code, ": ", message.
  std::string text() const { return code + ": " + message; }

  static Error make(std::string code, std::string message) { return Error{std::move(code), std::move(message), {}}; }
  // detail = {"hint": hint}; the key is present even when the hint is empty.
  static Error withHint(std::string code, std::string message, std::string_view hint);
};

// Kinds of frame codec failures.
enum class FrameErrorKind {
  kNone,
  kEmptyPayload,
  kPayloadTooShort,
  kPayloadTooLarge,
  kIncompleteFrame,
  kNotEnvelope,
  kUnknownKind,
};

// A refusal answered by the host's privileged endpoint.
struct RootActionFailure {
  std::string code;
  std::string message;
  std::string hint;
  // "%s: %s（%s）" with a hint, else "%s: %s".
  std::string text() const;
};

// A plain error. Wrapping builds a new text and keeps every fact, so "is or
// wraps X" is a field lookup.
struct Fault {
  std::string text;
  bool eof = false;      // is, or wraps, a clean end of stream
  int errnum = 0;        // the operating-system error number, 0 when none
  bool timeout = false;  // is, or wraps, a time limit that passed
  FrameErrorKind frame = FrameErrorKind::kNone;
  std::shared_ptr<const RootActionFailure> refusal;  // a host refusal, when wrapped

  static Fault make(std::string text) {
    Fault f;
    f.text = std::move(text);
    return f;
  }
  // An OS error: "<context>: <strerror>" (or the bare strerror text without context).
  static Fault os(int errnum, std::string_view context = {});
  static Fault fromRefusal(RootActionFailure r);

  // The same facts under a new text.
  Fault retext(std::string newText) const {
    Fault f = *this;
    f.text = std::move(newText);
    return f;
  }
  // prefix + text: the common "context: %w" shape is wrap("context: ").
  Fault wrap(std::string_view prefix) const { return retext(std::string(prefix) + text); }

  bool permissionDenied() const;  // EACCES or EPERM
  bool notExist() const;          // ENOENT
};

template <typename T>
using Result = std::expected<T, Fault>;
using Status = std::expected<void, Fault>;

inline std::unexpected<Fault> fail(std::string text) { return std::unexpected(Fault::make(std::move(text))); }
inline std::unexpected<Fault> fail(Fault f) { return std::unexpected(std::move(f)); }

}  // namespace tarv::pluginapi
