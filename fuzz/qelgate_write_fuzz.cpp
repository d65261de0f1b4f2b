// A write request from a network client (MQTT payload, web API body) for a
// tag of each kind: whatever it holds, what is accepted is a value the tag
// can take, never one out of range, not finite or too long.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <variant>

#include "tag_json.h"
#include "tag_model.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// The first byte chooses the tag: its kind, signed words, the string length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qelgate::TagInfo tag;
  tag.name = "t";
  tag.controller = "c";
  tag.writable = true;
  tag.kind = static_cast<qelgate::TagKind>(data[0] % 4);
  tag.isSigned = (data[0] & 4) != 0;
  tag.stringLength = (data[0] >> 3) * 3;
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  qelgate::Value parsed, checked;
  if (!qelgate::ParseWritePayload(payload, tag, parsed).empty()) return 0;
  if (!qelgate::CheckWriteValue(tag, parsed, checked).empty()) return 0;
  switch (tag.kind) {
    case qelgate::TagKind::kBit:
      Check(std::holds_alternative<bool>(checked));
      break;
    case qelgate::TagKind::kWord: {
      const auto* word = std::get_if<int32_t>(&checked);
      Check(word != nullptr);
      Check(tag.isSigned ? *word >= -32768 && *word <= 32767 : *word >= 0 && *word <= 65535);
      break;
    }
    case qelgate::TagKind::kFloat: {
      const auto* number = std::get_if<double>(&checked);
      Check(number != nullptr && std::isfinite(*number) &&
            std::fabs(*number) <= std::numeric_limits<float>::max());
      break;
    }
    case qelgate::TagKind::kString: {
      const auto* text = std::get_if<std::string>(&checked);
      Check(text != nullptr && text->size() <= static_cast<size_t>(tag.stringLength) &&
            text->find('\0') == std::string::npos);
      break;
    }
  }
  return 0;
}
