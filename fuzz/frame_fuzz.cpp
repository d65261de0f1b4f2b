// The frame decoder fed arbitrary bytes: it must stay within its buffer and
// report a length that fits what it stored.
#include <cstdlib>
#include <cstring>

#include "df1/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t capacity = 1 + data[0] % 64;
  uint8_t buffer[64 + 1];
  buffer[capacity] = 0xA5;
  qel::df1::FrameDecoder decoder(buffer, capacity);
  for (size_t i = 1; i < size; ++i) {
    const auto result = decoder.Feed(data[i]);
    if (result == qel::df1::FrameDecoder::Result::kOverflow) break;
    if (result == qel::df1::FrameDecoder::Result::kEnded) {
      const size_t k = decoder.MessageLength();
      if (k + 2 > capacity || buffer[k] != 0x10 || buffer[k + 1] != 0x03) std::abort();
      break;
    }
  }
  if (buffer[capacity] != 0xA5) std::abort();
  return 0;
}
