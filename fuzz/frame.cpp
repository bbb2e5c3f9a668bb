// Frames from a hostile host: readFrame over the bytes, then decodeFrame of
// every payload, and the encoder on whatever decodes; the bytes as one
// string through the string writer, which must write what the library does.
#include "pluginapi/frame.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace pa = tarv::pluginapi;

namespace {
class BytesStream : public pa::Stream {
 public:
  BytesStream(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  pa::Result<size_t> read(char* buf, size_t n) override {
    // Hand out bytes in small, uneven pieces to exercise partial reads.
    size_t k = std::min({n, n_ - pos_, size_t(1) + (pos_ % 7)});
    std::memcpy(buf, d_ + pos_, k);
    pos_ += k;
    return k;
  }
  WriteOutcome write(const char*, size_t n) override { return {n, std::nullopt}; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole input as one payload.
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  if (auto e = pa::decodeFrame(whole)) {
    std::string enc = pa::encodeEnvelope(*e);
    auto again = pa::decodeFrame(enc);
    if (!again || again->index() != e->index()) __builtin_trap();
  }
  std::string appended;
  pa::appendJSONString(appended, whole);
  if (appended != pa::dumpJSON(nlohmann::json(std::string(whole)))) __builtin_trap();
  // The input as a stream of frames.
  BytesStream s(data, size);
  for (int i = 0; i < 64; ++i) {
    auto f = pa::readFrame(s, pa::kMaxFrame);
    if (!f) break;
    (void)pa::decodeFrame(*f);
  }
  return 0;
}
