#include "core/codec.h"

#include <fmt/format.h>

namespace vyx::core {

std::string message(const CodecError& e) {
  switch (e.code) {
    case CodecErrc::kUnexpectedEnd: return "unexpected end of input";
    case CodecErrc::kVarintTooLong: return "varint too long";
    case CodecErrc::kVarintOverflow: return fmt::format("varint overflows u{}", e.value);
    case CodecErrc::kInvalidBool: return fmt::format("invalid bool byte {}", e.value);
    case CodecErrc::kInvalidOptionTag: return fmt::format("invalid option tag {}", e.value);
    case CodecErrc::kInvalidUtf8: return "invalid UTF-8";
    case CodecErrc::kLengthExceedsInput: return "length exceeds remaining input";
    case CodecErrc::kInvalidEnumVariant: return fmt::format("invalid enum variant {}", e.value);
  }
  return "invalid encoding";
}

}  // namespace vyx::core
