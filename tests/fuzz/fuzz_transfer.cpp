// libFuzzer target for what a chunk requester reads from a holder: the reply header, and the
// reassembly of reply packets (out of order, duplicated, oversized) into one pull. A header that
// decodes re-encodes to the same bytes' meaning; nothing may crash, hang or allocate beyond
// what the announced (capped) length and the input justify.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mesh/node/internal/transfer/transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyx;
  using namespace vyx::mesh::node::transfer;
  const ByteView input(data, size);

  if (auto header = decode_transfer_header(input)) {
    auto again = decode_transfer_header(encode(*header));
    if (!again || again->found_total_len != header->found_total_len) std::abort();
  }

  // Packets: a sequence byte, a length byte, then that many bytes as one event.
  auto engine = std::make_shared<BlobTransferEngine>(std::weak_ptr<const mesh::node::transfer::TransferUses>{}, nullptr);
  auto [tx, rx] = rt::oneshot<FetchResult>();
  const std::uint64_t id = transfer_stream_id(1);
  engine->register_pending(id, 5, blob::Hash32{}, std::move(tx));
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint64_t seq = data[at];
    const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
    std::vector<transport::SharedBytes> events{transport::SharedBytes::copy_of(ByteView(data + at + 2, len))};
    engine->on_peer_data(5, id, seq, events);
    at += 2 + len;
  }
  if (auto got = rx.try_recv(); got && *got && (**got).size() > kMaxChunkSize) std::abort();
  return 0;
}
