// The JSON codec of typed RPC: request and reply values travel as JSON text in the vRPC
// bodies. A value type takes part through TypedJson<T>, which says how to write it (compact or
// pretty) and how to read it back; a byte vector, what the SDK's own services carry, is a JSON
// array of decimal byte values (never a string, base64 or hex).
//
// Every failure is SdkError::Config, "rpc codec encode: ..." or "rpc codec decode: ..." and
// the reader's description, which ends with the line and column of the fault.
#pragma once

#include <cstdint>
#include <expected>

#include "core/bytes.h"
#include "sdk/mesh/sdk_error.h"

namespace vyx::sdk::mesh_rpc {

class Codec;

// Specialised for each value type that typed RPC carries:
//   static std::expected<Bytes, SdkError> encode(const Codec&, const T&);
//   static std::expected<T, SdkError> decode(ByteView);
template <class T>
struct TypedJson;

// The form replies and requests are written in; reading accepts either form.
class Codec {
 public:
  enum Form : std::uint8_t {
    Json = 0,        // compact: no insignificant whitespace anywhere
    JsonPretty = 1,  // two-space indentation, one element per line
  };

  constexpr Codec(Form form = Json) noexcept : form_(form) {}

  Form form() const noexcept { return form_; }
  bool pretty() const noexcept { return form_ == JsonPretty; }

  template <class T>
  std::expected<Bytes, SdkError> encode(const T& value) const {
    return TypedJson<T>::encode(*this, value);
  }
  // One JSON value with nothing but whitespace around it; an empty input is refused.
  template <class T>
  std::expected<T, SdkError> decode(ByteView bytes) const {
    return TypedJson<T>::decode(bytes);
  }

  friend bool operator==(Codec, Codec) = default;

 private:
  Form form_;
};

// "[1,2,255]" or "[\n  1,\n  2,\n  255\n]"; "[]" in both forms. Cannot fail.
Bytes encode_byte_array(Codec codec, ByteView bytes);
// An array whose elements are integers 0..255.
std::expected<Bytes, SdkError> decode_byte_array(ByteView text);

template <>
struct TypedJson<Bytes> {
  static std::expected<Bytes, SdkError> encode(const Codec& codec, const Bytes& value) {
    return encode_byte_array(codec, value);
  }
  static std::expected<Bytes, SdkError> decode(ByteView text) { return decode_byte_array(text); }
};

}  // namespace vyx::sdk::mesh_rpc
