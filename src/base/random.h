#pragma once

#include <string>

#include "pluginapi/error.h"

namespace tarv::base {

// n bytes from the kernel's cryptographically secure source.
pluginapi::Result<std::string> randomBytes(std::size_t n);
// 16 random bytes as 32 lowercase hexadecimal digits.
pluginapi::Result<std::string> randomID();
std::string hexEncode(std::string_view bytes);

}  // namespace tarv::base
