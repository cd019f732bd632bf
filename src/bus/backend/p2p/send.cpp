#include "mesh/transport/batched_io.h"
#include "bus/backend/p2p/internal/link.h"

namespace vyx::bus::backend::p2p::detail {

rt::awaitable<std::expected<void, std::string>> send_all(const VyxSocket& socket, const SocketAddress& to,
                                                         std::span<const SharedBytes> datagrams) {
  std::size_t sent = 0;
  if (datagrams.size() > 1 && to.is_v4()) {
    std::vector<ByteView> views;
    views.reserve(datagrams.size());
    for (const auto& d : datagrams) views.push_back(d.view());
    // A full send buffer or any other refusal leaves the rest to the waiting sends below.
    auto batch = BatchedTransport::new_send_only(socket.native_handle());
    sent = batch.send_batch(to, views).value_or(0);
  }
  for (std::size_t i = sent; i < datagrams.size(); ++i) {
    auto r = co_await socket.send_to(datagrams[i].view(), to);
    if (!r) co_return std::unexpected("send failed: " + message(r.error()));
  }
  co_return std::expected<void, std::string>{};
}

rt::awaitable<void> resend(P2pLink& link, const VyxSocket& socket, VyxSession& session,
                           const std::vector<SharedDescriptor>& descriptors) {
  if (descriptors.empty()) co_return;
  std::vector<SharedBytes> packets;
  packets.reserve(descriptors.size());
  {
    auto builder = session.builder_pool().get();
    for (const auto& d : descriptors) packets.push_back(builder.build(d->stream_id, d->sequence, d->events, d->flags));
  }
  // A lost resend is resent again at its next time-out.
  (void)co_await send_all(socket, session.peer_addr(), packets);
  link.counters.packets_resent.fetch_add(packets.size(), std::memory_order_relaxed);
}

}  // namespace vyx::bus::backend::p2p::detail
