#include <array>

#include "core/clock.h"
#include "core/rt/time.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/internal/sends/sends.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/node/internal/transfer/transfer.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "transport/header.h"
#include "transport/session.h"

namespace vyx::mesh::node::transfer {

namespace {

constexpr std::uint8_t kRequestFlags = transport::kFlagReliable;  // the receiver opens the stream reliable

// Withdraws a pull when its fetch ends without the engine's result, whichever way it ends: a
// failed request, a time-out, or the fetch itself abandoned (cancelled) while it waits.
struct PullWithdrawal {
  std::shared_ptr<BlobTransferEngine> engine;
  std::uint64_t stream_id = 0;
  ~PullWithdrawal() {
    if (engine) engine->withdraw(stream_id);
  }
};

}  // namespace

std::shared_ptr<BlobTransferEngine> installed_engine(const TransferUses& u) {
  return std::dynamic_pointer_cast<BlobTransferEngine>(u.hooks.blob_transfer());
}

rt::awaitable<ControlResult> send_transfer_control(const TransferUses& u, std::uint64_t peer, std::uint64_t stream_id,
                                                   TransferControl control) {
  auto route = sends::peer_route(u.peers, peer);
  if (!route) {
    co_return std::unexpected(NodeError::no_session("transfer control: no session for " + sends::hex_id(peer)));
  }
  const Bytes encoded = encode(control);
  transport::SharedBytes packet;
  std::uint64_t sequence = 0;
  {
    auto builder = route->session->builder_pool().get();
    {
      auto stream = route->session->get_or_create_stream(stream_id);
      stream->touch();
      sequence = stream->take_tx_seq();
    }
    const std::array<ByteView, 1> events{ByteView(encoded)};
    packet = builder.build_subprotocol(stream_id, sequence, events, kRequestFlags, kTransferSubprotocol);
  }
  // Bounded like every datagram of the node, so a wedged socket cannot hold a fetch forever.
  auto sent = co_await sends::send_datagram(u.transport.socket(), route->addr, std::move(packet));
  if (!sent) {
    // A request the socket refused leaves no gap in the stream's numbering (while nobody took a
    // later number); one whose send ran out of time may have left, and keeps its number.
    if (sent.error().code != NodeErrc::kTimeout) {
      if (auto stream = route->session->find_stream(stream_id)) (void)stream->give_back_tx_seq(sequence);
    }
    // A datagram send fails with a kind whose text is its detail: the prefix keeps the kind.
    NodeError failed = std::move(sent.error());
    failed.detail = "transfer control: " + failed.detail;
    co_return std::unexpected(std::move(failed));
  }
  co_return ControlResult{};
}

rt::awaitable<FetchResult> fetch_chunk(const TransferUses& u, std::uint64_t peer, blob::Hash32 hash, FetchLimits limits) {
  auto engine = installed_engine(u);
  if (!engine) {
    co_return std::unexpected(blob::BlobError::backend("blob transfer: engine not installed (serve_blob_transfer?)"));
  }
  // A chunk the reference itself declares past the limit could only be refused on arrival:
  // refused here, before the request leaves.
  if (limits.expected_size > kMaxChunkSize) co_return std::unexpected(chunk_over_limit(limits.expected_size));
  std::uint64_t stream_id = pull_stream_id(next_transfer_stream_id(), u.node_id, peer);
  auto [reply, first_waiter] = rt::oneshot<FetchResult>();
  rt::OneshotReceiver<FetchResult> waiter = std::move(first_waiter);
  // A pull whose bytes go to a sink as they come cannot start again: the sink has them already.
  const bool restartable = !limits.arrivals;
  engine->register_pending(stream_id, peer, hash, std::move(reply), limits.expected_size, std::move(limits.arrivals),
                           limits.into);
  PullWithdrawal withdrawal{engine, stream_id};
  const auto session_now = [&] {
    auto s = u.peers.session_of(peer);
    return s ? s->session_id() : std::uint64_t{0};
  };
  std::uint64_t session = session_now();

  (void)streams::open_stream(stream_tables(u), peer, stream_id,
                             streams::StreamConfig{kRequesterWindow, 1, streams::Reliability::Reliable, false});
  auto sent = co_await send_transfer_control(u, peer, stream_id, TransferControl{TransferControl::Request{hash}});
  if (!sent) {
    co_return std::unexpected(
        blob::BlobError::backend("blob transfer: send request failed: " + bus::message(to_adapter_error(sent.error()))));
  }
  // The request goes again on a doubling timer until the holder's header arrives (the holder
  // drops the repeats of a request it serves); the reply itself travels on a reliable stream.
  // The wait ends once the reply has made no progress for the reply time-out: a large chunk
  // over a slow, lossy path may take longer than that as a whole.
  auto deadline = std::chrono::steady_clock::now() + limits.reply_timeout;
  std::uint64_t taken = 0;
  auto resend_after = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.request_resend_first);
  for (;;) {
    // The node shutting down ends the wait at its next wake (within the resend bound): the
    // reply can no longer arrive. Looked at here rather than raced, which would cost every
    // pull a task of its own.
    if (u.lifecycle.stop_requested()) co_return std::unexpected(blob::BlobError::backend("blob transfer: node shut down"));
    const auto now = std::chrono::steady_clock::now();
    if (const auto t = engine->packets_taken(stream_id); t != taken) {
      taken = t;
      deadline = now + limits.reply_timeout;
    }
    if (now >= deadline) break;
    auto got = co_await rt::timeout(std::min(resend_after, deadline - now), waiter.recv());
    if (got) {
      if (!*got) co_return std::unexpected(blob::BlobError::backend("blob transfer: engine dropped the reply"));
      // Delivered: the engine has removed the pull already, so the withdrawal finds nothing.
      co_return std::move(**got);
    }
    if (std::chrono::steady_clock::now() >= deadline && engine->packets_taken(stream_id) == taken) break;
    // The peer's session was replaced meanwhile (its process started again under the same
    // identity, and this node connected to the new one): nothing more comes on the pull's
    // stream, which was the old session's. The pull starts again on the new session, from the
    // request, with a stream of its own.
    if (const auto current = session_now(); restartable && current != 0 && current != session) {
      session = current;
      engine->withdraw(stream_id);
      stream_id = pull_stream_id(next_transfer_stream_id(), u.node_id, peer);
      withdrawal.stream_id = stream_id;
      auto [again, again_waiter] = rt::oneshot<FetchResult>();
      waiter = std::move(again_waiter);
      // The pull before was withdrawn: nothing writes into the place for it any more.
      engine->register_pending(stream_id, peer, hash, std::move(again), limits.expected_size, nullptr, limits.into);
      (void)streams::open_stream(stream_tables(u), peer, stream_id,
                                 streams::StreamConfig{kRequesterWindow, 1, streams::Reliability::Reliable, false});
      // One that does not leave goes again on the timer, as a lost one does.
      (void)co_await send_transfer_control(u, peer, stream_id, TransferControl{TransferControl::Request{hash}});
      taken = 0;
      deadline = std::chrono::steady_clock::now() + limits.reply_timeout;
      resend_after = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.request_resend_first);
      continue;
    }
    // The holder was declared failed on the pull's session: nothing more comes on it, and the
    // pull ends with the verdict (at its next wake) rather than at its reply time-out. The fetch
    // lost its holder, as when the holder resets the stream: a back-end failure, not a blob
    // that is not there.
    if (const auto s = u.peers.session_of(peer); s && s->session_id() == session && s->peer_failed()) {
      co_return std::unexpected(blob::BlobError::backend(
          "blob transfer: lost holder " + sends::hex_id(peer) + " while fetching mesh://" + blob_hex(hash) +
          ": it was declared failed (no heartbeat within the session time-out)"));
    }
    if (engine->awaiting_header(stream_id)) {
      (void)co_await send_transfer_control(u, peer, stream_id, TransferControl{TransferControl::Request{hash}});
    }
    resend_after = std::min(resend_after * 2,
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.request_resend_max));
  }
  co_return std::unexpected(blob::BlobError::not_found("blob transfer: timed out fetching mesh://" + blob_hex(hash)));
}

rt::awaitable<FetchResult> fetch_chunk_discovered(const TransferUses& u, blob::Hash32 hash, FetchLimits limits) {
  std::vector<std::uint64_t> candidates;
  u.peers.peers()->for_each_shard([&](const auto& m) {
    for (const auto& [id, info] : m) candidates.push_back(id);
  });
  if (candidates.empty()) {
    co_return std::unexpected(
        blob::BlobError::not_found("blob transfer: no connected peers to discover mesh://" + blob_hex(hash)));
  }
  // A peer is left once its reply has made no progress for the per-peer limit (nothing before
  // its header, or no further packet after it), not once the whole chunk took that long: over
  // a slow, lossy path a large chunk may take longer than that from any peer, and one cut off
  // part-way would start again from nothing at the next.
  FetchLimits attempt = limits;
  attempt.reply_timeout = std::min(limits.reply_timeout, limits.per_peer_timeout);
  // The failure names the last peer asked and its reason, which tells a holder that lacks the
  // chunk from one that went silent or failed its pull.
  std::string last;
  for (const std::uint64_t peer : candidates) {
    auto got = co_await fetch_chunk(u, peer, hash, attempt);
    if (got) co_return std::move(*got);
    last = " (last asked " + sends::hex_id(peer) + ": " + got.error().message() + ")";
  }
  co_return std::unexpected(
      blob::BlobError::not_found("blob transfer: no connected peer served mesh://" + blob_hex(hash) + last));
}

}  // namespace vyx::mesh::node::transfer
