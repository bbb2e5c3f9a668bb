/*
 * Turns a message and its attributes into one key=value line and writes it to the logger's
 * descriptor. A record below the threshold is dropped before any formatting, and the line is
 * complete before the first write, so one write normally carries the whole record.
 */
#include "base/log.h"

#include <unistd.h>

#include <chrono>

#include "base/strings.h"

namespace tarv::base {

Level parseLevel(std::string_view text) {
  const std::string l = toLower(trimSpace(text));
  if (l == "debug") return Level::kDebug;
  if (l == "info") return Level::kInfo;
  if (l == "warn") return Level::kWarn;
  if (l == "error") return Level::kError;
  return Level::kWarn;
}

Logger newLogger(std::string_view levelText) { return Logger(parseLevel(levelText)); }

std::string logValue(std::string_view v) {
  bool needQuote = v.empty();
  for (std::size_t i = 0; i < v.size() && !needQuote;) {
    char32_t cp;
    std::size_t len = pluginapi::decodeRune(v, i, cp);
    // In valid UTF-8 a one-byte character is below 0x80, so this byte is malformed and gets
    // quoted.
    if (len == 1 && static_cast<unsigned char>(v[i]) >= 0x80) {
      needQuote = true;
    } else if (cp == ' ' || cp == '=' || cp == '"' || !pluginapi::printableRune(cp)) {
      needQuote = true;
    }
    i += len;
  }
  return needQuote ? quote(v) : std::string(v);
}

namespace {
std::string_view levelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}
}  // namespace

std::string formatRecord(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = "time=" + rfc3339Millis(std::chrono::system_clock::now());
  line += " level=";
  line += levelName(l);
  line += " msg=" + logValue(msg);
  for (const auto& [k, v] : attrs) {
    line.push_back(' ');
    // Keys go out as given, without logValue(), so callers must pass keys that need no quoting.
    line.append(k);
    line.push_back('=');
    line += logValue(v);
  }
  line.push_back('\n');
  return line;
}

void Logger::log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!enabled(l)) return;
  const std::string line = formatRecord(l, msg, attrs);
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    // A failed write ends the attempt: the rest of the line is dropped and the caller is not told.
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace tarv::base
