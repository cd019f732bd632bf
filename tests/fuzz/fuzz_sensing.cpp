// libFuzzer target for the two sensing decoders that read other nodes' bytes, interest frames
// and readiness attestations, and for the validation of a decoded registration. A frame that
// decodes must re-encode to the same bytes' value, and nothing may crash, hang or allocate
// beyond what the input justifies.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mesh/node/internal/sensing/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyx::mesh::node::sensing;
  const vyx::ByteView input(data, size);

  if (auto frame = decode_interest_frame(input)) {
    if (auto bytes = encode_interest_frame(*frame)) {
      auto again = decode_interest_frame(*bytes);
      if (!again || !(*again == *frame)) std::abort();
    }
    SensingCounters counters;
    (void)frame->validated_spec(counters);
  }
  if (auto attestation = decode_attestation(input)) {
    if (auto bytes = encode_capped(*attestation)) {
      auto again = decode_attestation(*bytes);
      if (!again || !(*again == *attestation)) std::abort();
    }
  }
  return 0;
}
