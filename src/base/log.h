// Structured logger: one key=value line per record on standard error.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarv::base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

using Attr = std::pair<std::string_view, std::string_view>;

class Logger {
 public:
  explicit Logger(Level threshold = Level::kWarn, int fd = 2) : threshold_(threshold), fd_(fd) {}
  bool enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(threshold_); }
  void log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::kDebug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::kInfo, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::kWarn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::kError, msg, attrs); }
  Level threshold() const { return threshold_; }

 private:
  Level threshold_;
  int fd_;
};

// Level from text: trimmed and lower-cased "debug", "info", "warn", "error";
// anything else gives warn.
Level parseLevel(std::string_view text);
Logger newLogger(std::string_view levelText);

// The value as a log record writes it: quoted when empty or when it holds a
// blank, "=", a double quote or a non-printing character.
std::string logValue(std::string_view v);
// One formatted record line, newline included.
std::string formatRecord(Level l, std::string_view msg, std::initializer_list<Attr> attrs);

}  // namespace tarv::base
