/*
 * Builds the error values whose text or facts need more than a plain copy.
 */
#include "pluginapi/error.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tarv::pluginapi {

Error Error::withHint(std::string code, std::string message, std::string_view hint) {
  nlohmann::ordered_json d;
  d["hint"] = std::string(hint);
  // Invalid UTF-8 in the hint is replaced; the default handler would throw while an error is being
  // reported.
  return Error{std::move(code), std::move(message), d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

std::string RootActionFailure::text() const {
  if (hint.empty()) return code + ": " + message;
  return code + ": " + message + "（" + hint + "）";
}

Fault Fault::os(int e, std::string_view context) {
  Fault f;
  f.errnum = e;
  // Lets callers test one flag for a system time-out and for a wait that ran out.
  f.timeout = (e == ETIMEDOUT);
  std::string msg = std::strerror(e);
  f.text = context.empty() ? msg : std::string(context) + ": " + msg;
  return f;
}

Fault Fault::fromRefusal(RootActionFailure r) {
  Fault f;
  // The text must be taken before r is moved away.
  f.text = r.text();
  f.refusal = std::make_shared<const RootActionFailure>(std::move(r));
  return f;
}

bool Fault::permissionDenied() const { return errnum == EACCES || errnum == EPERM; }
bool Fault::notExist() const { return errnum == ENOENT; }

}  // namespace tarv::pluginapi
