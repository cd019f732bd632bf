// The payment services' bodies as typed-RPC values: each record written in its fixed member
// order (compact, or indented by two spaces for the pretty codec) and read by its own reader,
// whose message names the member at fault.
#pragma once

#include "payments/provider/provider.h"
#include "sdk/mesh/codec.h"

namespace vyx::payments::meshpay {

// `compact`, one flat JSON object, re-written with one member per line.
std::string pretty_object(std::string_view compact);

template <class T>
struct WireJson {
  static std::expected<Bytes, sdk::SdkError> encode(const sdk::mesh_rpc::Codec& codec, const T& value) {
    std::string text = value.to_json();
    if (codec.pretty()) text = pretty_object(text);
    return Bytes(text.begin(), text.end());
  }
  static std::expected<T, sdk::SdkError> decode(ByteView bytes) {
    auto read = T::from_json(as_text(bytes));
    if (!read) return std::unexpected(sdk::SdkError::config("rpc codec decode: " + read.error().to_string()));
    return std::move(*read);
  }
};

}  // namespace vyx::payments::meshpay

namespace vyx::sdk::mesh_rpc {
template <>
struct TypedJson<payments::QuoteWireRequest> : payments::meshpay::WireJson<payments::QuoteWireRequest> {};
template <>
struct TypedJson<payments::QuoteWireResponse> : payments::meshpay::WireJson<payments::QuoteWireResponse> {};
template <>
struct TypedJson<payments::PayWireRequest> : payments::meshpay::WireJson<payments::PayWireRequest> {};
template <>
struct TypedJson<payments::PayResponse> : payments::meshpay::WireJson<payments::PayResponse> {};
}  // namespace vyx::sdk::mesh_rpc
