// libFuzzer target for the two decoders that read bytes from other nodes: BlobRef frames and
// tree nodes. Whatever decodes must re-encode to something that decodes to the same value, and
// nothing may crash, hang or allocate beyond what the input justifies.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "storage/blob/blob_ref.h"
#include "storage/blob/tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyx::blob;
  const vyx::ByteView input(data, size);

  if (auto ref = BlobRef::decode(input); ref && ref->has_value()) {
    auto again = BlobRef::decode((*ref)->encode());
    if (!again || !again->has_value() || **again != **ref) std::abort();
  }

  if (auto node = TreeNode::decode(input)) {
    auto bytes = node->encode();
    if (!bytes) std::abort();  // a decoded node is valid, so it encodes
    auto again = TreeNode::decode(*bytes);
    if (!again || *again != *node) std::abort();
  }
  return 0;
}
