#include "mesh/node/internal/intake/fold_blob_intake.h"

#include <array>
#include <mutex>

#include "mesh/node/internal/node_state.h"
#include "mesh/node/internal/node_parts.h"

namespace vyx::mesh::node::intake {

namespace {

constexpr std::size_t kChunkHashSize = 32;
constexpr std::size_t kMaxVarintBytes = 5;

// The variant index of a compact TransferControl: an unsigned varint of at most five bytes
// (the fifth at most 15). The index and the bytes it took; nothing when cut short or too long.
std::optional<std::pair<std::uint32_t, std::size_t>> read_variant(ByteView frame) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes && i < frame.size(); ++i) {
    const std::uint8_t b = frame[i];
    if (i == kMaxVarintBytes - 1 && b > 0x0F) return std::nullopt;
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return std::pair{value, i + 1};
  }
  return std::nullopt;
}

rt::awaitable<void> answer(std::shared_ptr<hooks::BlobTransferEngine> engine, std::shared_ptr<BlobRequestLimiter> limiter,
                           std::uint64_t requester, std::uint64_t stream_id, std::array<std::uint8_t, 32> hash) {
  struct Release {
    BlobRequestLimiter& l;
    std::uint64_t peer;
    ~Release() { l.release(peer); }
  } release{*limiter, requester};
  co_await engine->on_request(requester, stream_id, hash);
}

}  // namespace

bool BlobRequestLimiter::try_acquire(std::uint64_t peer) {
  return running_.write(peer, [&](auto& m) {
    auto& n = m[peer];
    if (n >= kMaxBlobRequestsPerPeer) return false;
    ++n;
    return true;
  });
}

void BlobRequestLimiter::release(std::uint64_t peer) {
  running_.write(peer, [&](auto& m) {
    auto it = m.find(peer);
    if (it == m.end()) return;
    if (--it->second == 0) m.erase(it);
  });
}

std::uint32_t BlobRequestLimiter::running(std::uint64_t peer) const {
  return running_.read(peer, [](const std::uint32_t* n) { return n ? *n : 0u; });
}

FoldBlobIntakeCtx fold_blob_intake_ctx(MeshNode& node) {
  FoldBlobIntakeCtx ctx;
  ctx.node = node.weak_from_this();
  ctx.peer_entity_ids = node_parts::peers(node).peer_entity_ids();
  ctx.blob_transfer = node_parts::hooks(node).blob_transfer_slot();
  ctx.tasks = node_parts::intake(node).tasks().ref();
  return ctx;
}

void handle_fold(const FoldBlobIntakeCtx& ctx, const IntakePacket& packet) {
  if (packet.sender == 0) return;
  auto node = ctx.node.lock();
  if (!node) return;
  (void)node_parts::announce(*node).with_fold_router([&](fold::FoldChannelRouter& router) {
    const auto entity = ctx.peer_entity_ids->read(
        packet.sender, [](const identity::EntityId* e) { return e ? std::optional(*e) : std::nullopt; });
    if (!entity) return;
    for (const auto& f : packet.frames()) (void)router.try_route(*entity, f.view());
  });
}

void handle_blob_transfer(const FoldBlobIntakeCtx& ctx, const IntakePacket& packet) {
  auto engine = ctx.blob_transfer->get();
  if (!engine || packet.sender == 0 || !ctx.tasks) return;
  for (const auto& f : packet.frames()) {
    const auto variant = read_variant(f.view());
    if (!variant || variant->first != 0 || f.size() < variant->second + kChunkHashSize) continue;
    if (!engine->node_alive()) continue;
    if (!ctx.blob_requests->try_acquire(packet.sender)) continue;
    std::array<std::uint8_t, 32> hash;
    std::copy_n(f.data() + variant->second, kChunkHashSize, hash.begin());
    ctx.tasks->spawn(answer(engine, ctx.blob_requests, packet.sender, packet.header.stream_id, hash));
  }
}

}  // namespace vyx::mesh::node::intake
