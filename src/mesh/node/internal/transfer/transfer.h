// Blob chunk transfer between nodes: one content-addressed chunk, named by its BLAKE3-256 hash,
// pulled from a peer over the mesh, and the serving of such pulls to others.
//
// The requester draws a fresh transfer stream id, registers the pull with its engine, opens the
// receive stream and sends one request packet (subprotocol 0x1100, the encoded TransferControl
// as its one event, the stream id in the header). The holder answers on that stream id with
// ordinary reliable stream packets: first a TransferHeader, then after Found the chunk's bytes in
// events of at most 8,000 bytes (fewer where the requester's session is fitted to a narrow path), the first packet at sequence 0. The requester reorders,
// reassembles, checks the length and the hash, and hands the bytes to the waiting fetch. A slice
// the holder had to cut after sending it (the path shrank) comes in pieces: its head at the
// slice's own sequence, the rest at later ones; the requester reads it at its head's place.
//
// A pull ends exactly once: delivered by the engine, or withdrawn by the fetch itself on a
// failed request, a time-out or a cancelled wait; a withdrawn pull leaves no registration and
// no receive stream behind, and packets of it that come later are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bus/error.h"
#include "core/bytes.h"
#include "core/prefault.h"
#include "core/rt/oneshot.h"
#include "core/rt/runtime.h"
#include "core/sharded_map.h"
#include "crypto/blake3.h"
#include "mesh/node/chunk_source.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/send_result.h"
#include "mesh/node/stream_types.h"
#include "mesh/node/transfer_results.h"
#include "storage/blob/error.h"
#include "transport/shared_bytes.h"

namespace vyx::mesh::node {
struct MeshNodeConfig;
class TransportState;
}  // namespace vyx::mesh::node
namespace vyx::mesh::node::intake {
class PeerTables;
}
namespace vyx::mesh::node::liveness {
class LivenessState;
}
namespace vyx::mesh::node::lifecycle {
class Lifecycle;
}
namespace vyx::mesh::node::streams {
struct StreamTables;
}
namespace vyx::mesh::node::channels {
class StreamControlCounters;
}

namespace vyx::mesh::node::transfer {

// What chunk transfer uses of the node's other parts, handed over when the node is built: the
// peer tables and transport its streams and requests go over, the retransmit wake of liveness
// those streams register with, the storage hooks its engine is installed in, and the node's
// runtime (lifecycle) a large chunk is hashed on. The hooks hold the installed engine; the
// engine holds this record only weakly, through the node, so that it never keeps the node.
struct TransferUses {
  const MeshNodeConfig& config;
  std::uint64_t node_id = 0;
  const TransportState& transport;
  const intake::PeerTables& peers;
  const liveness::LivenessState& liveness;
  const hooks::StorageHooks& hooks;
  const lifecycle::Lifecycle& lifecycle;
  // Where the stream resets of answers cut short are counted.
  std::shared_ptr<channels::StreamControlCounters> stream_counters;
};

// The stream tables the transfer streams are opened, sent on and closed with.
streams::StreamTables stream_tables(const TransferUses& uses);

inline constexpr std::uint16_t kTransferSubprotocol = 0x1100;
// Transfer stream ids: bit 61 set, a 48-bit counter below, the bits between clear.
inline constexpr std::uint64_t kTransferStreamBit = 1ull << 61;
inline constexpr std::uint64_t kTransferCounterMask = (1ull << 48) - 1;

// A pull fails when its reply makes no progress for this long: nothing from the holder before
// the header, or no further reply packet after it.
inline constexpr std::chrono::seconds kTransferReplyTimeout{30};
// A request is one datagram: until the holder's header arrives it goes again after this long,
// the wait doubling up to the second bound, so that one lost datagram costs a moment rather than
// the whole reply wait. A holder drops the repeats of a request it serves or lately served (and
// of one waiting its turn), so a repeat costs one datagram; a lost request costs its pull the
// first wait, which on a fast path is most of what the pull takes (at 200 ms, one 64 MiB fetch
// in six at 1 % loss took twice as long for one of its sixteen requests).
inline constexpr std::chrono::milliseconds kRequestResendFirst{25};
inline constexpr std::chrono::milliseconds kRequestResendMax{2000};
// Requests of transfers a holder has finished serving, remembered so that a resend arriving
// late is not served a second time.
inline constexpr std::size_t kRecentlyServedCap = 4096;
inline constexpr std::chrono::seconds kDiscoveredPeerTimeout{10};
inline constexpr std::size_t kReplySliceSize = 8000;
// Slices a holder hands to one stream send: the send builds what the stream's windows and
// credit have room for as one run, sealed together and queued for the router in one step, and
// a send that waits part-way is woken once a quarter of the window's credit is back.
inline constexpr std::size_t kReplySliceRun = 32;
inline constexpr std::uint64_t kMaxChunkSize = 16ull << 20;
inline constexpr std::uint64_t kInitialReassemblyReserve = 65536;
// A pull that expects at least this many bytes has its block made (or takes the place its
// caller hands over), and its pages faulted in, when it is registered rather than when its
// header arrives.
inline constexpr std::uint64_t kPreparedBlockFrom = 131072;
// A pull with an arrival sink whose reply is not hashed as it fills (a short one) hands its
// bytes on in windows of at least this many (the last one of the chunk may be shorter); one that
// is hashed as it fills hands on each span its check hashed (BlockCheck::kCheckEvery apart).
inline constexpr std::uint64_t kArrivalWindowBytes = 1048576;
// Reply packets further ahead than this of the next expected sequence are dropped.
inline constexpr std::uint64_t kReorderWindow = 1024;
inline constexpr std::uint32_t kHolderWindow = 256000;
// The fetcher's end of a reply stream takes packets at most its own window ahead of its
// cumulative point, and the holder sends up to its window ahead of it: the fetcher's window is
// the holder's, or the tail of a window sent while one packet was late would be dropped on
// arrival, and sent again after a time-out.
inline constexpr std::uint32_t kRequesterWindow = kHolderWindow;
// A holder waits for the fetcher's credit as long as the fetcher waits for its reply: a path
// that comes back within that time (a home's router whose link was down, followed by the public
// node that relays for it only at the home's next heartbeat) carries the rest of the reply, and
// a fetcher gone for longer has failed its pull by then.
inline constexpr std::chrono::seconds kReplyCreditWait = kTransferReplyTimeout;
inline constexpr std::chrono::seconds kGracefulCloseLimit{30};
// A graceful close wakes when an acknowledgement empties the stream's reliability window; it
// also looks again this often, for a stream or session that went away meanwhile.
inline constexpr std::chrono::milliseconds kGracefulCloseRecheck{100};


// The id of the `counter`-th transfer stream, and the next one of the process (the counter
// starts at 1 and is shared with every other drawer of transfer stream ids).
constexpr std::uint64_t transfer_stream_id(std::uint64_t counter) noexcept {
  return kTransferStreamBit | (counter & kTransferCounterMask);
}
std::uint64_t next_transfer_stream_id() noexcept;

// Both ends of a session draw the ids of their pulls from counters of their own processes, and
// a pull's request and its reply share one stream: two nodes pulling from each other at once
// would meet on the same id (the first pull of every process draws 1), each end's request then
// taking a sequence number of the other's reply. The end whose node id is the greater sets
// this bit of its pulls' ids and the other clears it, so that the two never share one.
inline constexpr std::uint64_t kUpperRequesterBit = 1ull << 47;
constexpr std::uint64_t pull_stream_id(std::uint64_t drawn, std::uint64_t self, std::uint64_t peer) noexcept {
  return self > peer ? (drawn | kUpperRequesterBit) : (drawn & ~kUpperRequesterBit);
}

// 64 lower-case hexadecimal digits, byte 0 first.
std::string blob_hex(const blob::Hash32& hash);
// The refusal of a chunk of `size` bytes, past kMaxChunkSize, naming both.
blob::BlobError chunk_over_limit(std::uint64_t size);

// The control message of subprotocol 0x1100; its one variant asks for a chunk. Encoded as the
// variant index (a varint, 0) and the 32 hash bytes.
struct TransferControl {
  struct Request {
    blob::Hash32 hash{};
  };
  std::variant<Request> message;
};
Bytes encode(const TransferControl& control);
// The control message, or a description of why the bytes are not one; bytes after it are
// ignored.
std::expected<TransferControl, std::string> decode_transfer_control(ByteView bytes);

// The first event of a reply: Found (variant 0, then total_len as a varint) or NotFound (1).
struct TransferHeader {
  std::optional<std::uint64_t> found_total_len;  // absent: NotFound
};
Bytes encode(const TransferHeader& header);
// The header, or a description of why the bytes are not one.
std::expected<TransferHeader, std::string> decode_transfer_header(ByteView bytes);

// The hash of a large reply's block, taken on the node's blocking pool while the block fills:
// the receive thread copies each in-order event into the block as before and tells the check
// how far the block is filled once every kCheckEvery bytes; a drain hashes what was filled
// since it last looked, so that a chunk's hash is all but done when its last packet comes
// instead of starting then (the chunks of a fetch end together). At most one drain runs at a
// time. The pull's result reaches its waiter from the check: the bytes once they match the
// hash, the mismatch, the failure handed to abandon(), or nothing (the waiter sees its channel
// closed). A pull with an arrival sink gets its windows from the check: each span the drain
// hashed, handed on right after (on the pool, may_block true), the last before the result.
class BlockCheck final : public std::enable_shared_from_this<BlockCheck> {
 public:
  // A drain starts once this many bytes were filled since the last: each is a hand-off to the
  // pool (a wake of one of its threads), and the hash runs wider over longer spans. At 256 KiB a
  // 256 MiB fetch woke the pool some 1,000 times for its hashes alone; 2 MiB spans fall out of a
  // processor's own cache before they are hashed.
  static constexpr std::uint64_t kCheckEvery = 1048576;

  // `block` holds at least the reply's announced length; `runtime`: where the drains run.
  BlockCheck(transport::SharedBytes::Block block, const blob::Hash32& hash,
             std::optional<rt::OneshotSender<FetchResult>> reply, rt::Handle runtime, ArrivalSink arrivals = nullptr);

  // The block's first `filled` bytes are in place (the receive thread, after copying them).
  void filled(std::uint64_t filled);
  // The reply is complete at `filled` bytes: the waiter gets them once they match the hash, or
  // the mismatch.
  void complete(std::uint64_t filled);
  // The pull ended otherwise: `result` (or nothing) reaches the waiter now, and a drain in
  // progress stops. Nothing once the check has ended or been told the reply is complete (as
  // for filled() and complete() themselves).
  void abandon(std::optional<FetchResult> result);

 private:
  void start_drain(std::unique_lock<std::mutex>& lock);
  void drain(bool on_pool);

  transport::SharedBytes::Block block_;
  blob::Hash32 hash_{};
  rt::Handle runtime_;
  std::mutex mutex_;
  std::uint64_t filled_ = 0;   // guarded by mutex_
  bool draining_ = false;      // guarded by mutex_
  bool complete_ = false;      // guarded by mutex_
  bool ended_ = false;         // guarded by mutex_: abandoned, or the result sent
  std::optional<rt::OneshotSender<FetchResult>> reply_;  // guarded by mutex_
  ArrivalSink arrivals_;
  // Owned by the one drain that runs.
  crypto::Blake3Hasher hasher_;
  std::uint64_t hashed_ = 0;
};

// One expected inbound chunk.
struct PendingInbound {
  std::optional<std::uint64_t> header;  // the announced total length, once read
  std::optional<rt::OneshotSender<FetchResult>> reply;
  Bytes buffer;
  // With an arrival sink and an announced length within the expected size, the reply is taken
  // into one block of that length instead (`filled` bytes so far), and its windows are handed
  // to the sink as they fill: `reported` bytes so far (by the check instead, when it has one).
  ArrivalSink arrivals;
  transport::SharedBytes::Block block;
  std::uint64_t filled = 0;
  std::uint64_t reported = 0;
  // A large reply's block is hashed as it fills: the check holds the reply then, and
  // `checked` is how far it was told the block is filled.
  std::shared_ptr<BlockCheck> check;
  std::uint64_t checked = 0;
  std::uint64_t peer = 0;
  blob::Hash32 hash{};
  std::uint64_t expected_size = 0;  // the requester's own word on the size, 0 when it has none
  std::uint64_t next_sequence = 0;
  // A reply packet taken in ahead of its turn, or one whose turn came while it waits for the
  // rest of the slice whose head it brought.
  struct Held {
    std::vector<transport::SharedBytes> events;
    bool waits = false;
    std::chrono::steady_clock::time_point since{};
  };
  std::map<std::uint64_t, Held> reorder;
  // The receive thread's batch that was told where this pull's packets go (0: none), whose
  // opening helpers may still be writing into `block` until it is settled.
  std::uint64_t foretold_batch = 0;
};

// The blocks of prepared pulls, kept for later pulls of the same size once every window onto
// them is gone, up to kKeepBytes in all: a block made fresh has each of its pages handed out
// and cleared by the kernel (a 64 MiB fetch's 16,000 faults, on the blocking pool beside the
// transfer), and the allocator gave the first two fetches of a process fresh memory for their
// blocks. A kept block's pages are in memory.
// What a kept block held before is never read: a pull reads only what it filled. Safe for
// concurrent use; each block given out holds its keeper until it comes back.
class KeptBlocks : public std::enable_shared_from_this<KeptBlocks> {
 public:
  static constexpr std::size_t kKeepBytes = std::size_t{64} << 20;

  KeptBlocks() = default;
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
  ~KeptBlocks();

  // A block of `size` bytes: a kept one of that size when there is one (`fresh` false), else a
  // new one (`fresh` true, its pages not yet in memory).
  transport::SharedBytes::Block take(std::size_t size, bool& fresh);
  // What the kept blocks hold in all.
  std::size_t kept_bytes() const;

 private:
  struct Return {
    std::shared_ptr<KeptBlocks> keeper;
    std::size_t size;
    void operator()(std::uint8_t* p) const noexcept { keeper->give_back(p, size); }
  };
  void give_back(std::uint8_t* p, std::size_t size) noexcept;

  mutable std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::uint8_t*>> kept_;  // (size, block), guarded by mutex_
  std::size_t kept_bytes_ = 0;                                // guarded by mutex_
};

// The (requester's session id, stream id) pairs of the requests a node's engines are serving,
// and of the last kRecentlyServedCap whose serving ended, oldest first. Safe for concurrent use.
class ServedRequests {
 public:
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  // Marks `key` as being served: false when it is being served or was lately.
  bool begin(const Key& key);
  // The serving of `key` ended: it counts as lately served.
  void end(const Key& key);

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::uint64_t>{}(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
  };
  core::ShardedMap<Key, bool, KeyHash> serving_;
  mutable std::mutex recent_mutex_;
  std::deque<Key> recent_order_;             // guarded by recent_mutex_
  std::unordered_set<Key, KeyHash> recent_;  // guarded by recent_mutex_
};

// The node's two roles in chunk transfer: it answers peers' requests from its ChunkSource, and
// keeps the receive state of the node's own pulls. It refers to its node's parts only weakly, so
// an engine kept alive by a serving task does not keep the node alive. Safe for concurrent use.
class BlobTransferEngine final : public hooks::BlobTransferEngine,
                                 public std::enable_shared_from_this<BlobTransferEngine> {
 public:
  // `previous`: the engine this one replaces in its node. Pulls registered with it, or with an
  // engine it replaced, before the replacement still get their replies through this one, as
  // long as their fetches hold their engine.
  BlobTransferEngine(std::weak_ptr<const TransferUses> node, std::shared_ptr<ChunkSource> source,
                     std::weak_ptr<BlobTransferEngine> previous = {});

  // Enters the pull of `hash` from `peer` on `stream_id`; one registered before under the id is
  // dropped, which closes its waiter's channel. `expected_size`: what the requester expects
  // the chunk to hold (0: nothing known).
  // `into`: where a reply within `expected_size` is taken in (see ReplyPlace), in place of a
  // block of the engine's own; its pages are the caller's to fault in.
  void register_pending(std::uint64_t stream_id, std::uint64_t peer, const blob::Hash32& hash,
                        rt::OneshotSender<FetchResult> reply, std::uint64_t expected_size = 0,
                        ArrivalSink arrivals = nullptr, ReplyPlace into = nullptr);
  std::optional<PendingInbound> remove_pending(std::uint64_t stream_id);
  // Ends a pull with `result`: removes it, hands the result to its waiter, closes its stream.
  // Nothing happens for an id without a pull.
  void finish(std::uint64_t stream_id, FetchResult result);
  // Removes the pull and closes its stream, without a result for its waiter.
  void withdraw(std::uint64_t stream_id);
  // Closes the requester side of a transfer stream, when the node and the peer's session are
  // still there.
  static void close_receive_stream(const std::weak_ptr<const TransferUses>& node, std::uint64_t peer, std::uint64_t stream_id);

  std::size_t pending_count() const { return pending_.size(); }
  const KeptBlocks& kept_blocks() const noexcept { return *kept_blocks_; }
  // Whether the pull on `stream_id` is registered and its holder's header has not arrived.
  bool awaiting_header(std::uint64_t stream_id) const;
  // How many reply packets of the pull on `stream_id` have been taken in (in order or held for
  // reordering); 0 for an id without a pull. It grows while the reply makes progress.
  std::uint64_t packets_taken(std::uint64_t stream_id) const;
  const std::weak_ptr<const TransferUses>& node() const noexcept { return node_; }

  // ---- what intake calls ----
  // Reply data on a transfer stream from `sender`; data from any other node than the pull's
  // holder is dropped.
  // A packet that brought the head of a slice still in pieces holds its place, and those
  // after it wait, until the packet that completes the slice comes: the slice is read there.
  // One that waits longer than the pieces' time-out ends the pull.
  void on_peer_data(std::uint64_t sender, std::uint64_t stream_id, std::uint64_t sequence,
                    std::span<const transport::SharedBytes> frames, const transport::PiecePlace& piece) override;
  void on_peer_data(std::uint64_t sender, std::uint64_t stream_id, std::uint64_t sequence,
                    std::span<const transport::SharedBytes> frames) {
    on_peer_data(sender, stream_id, sequence, frames, {});
  }
  void on_data(std::uint64_t stream_id, std::uint64_t sequence,
               std::span<const transport::SharedBytes> frames) override;
  // A pull of this engine (not of one it replaced) with its header in and nothing held.
  std::optional<hooks::ReplyPlaces> foretell(std::uint64_t sender, std::uint64_t stream_id,
                                             std::uint64_t batch) override;
  bool node_alive() const override { return !node_.expired(); }
  // A pull registered with this engine, or with one it replaced, on `stream_id`.
  bool awaits(std::uint64_t stream_id) const override;
  // Serves one request: opens the holder stream, sends the header and the slices, then closes
  // the stream once everything is acknowledged (or after 30 s). A request on a stream id that
  // is not a transfer stream, or on one this engine serves or lately served over the peer's
  // session (a requester resends until the header arrives), is dropped.
  rt::awaitable<void> on_request(std::uint64_t requester, std::uint64_t stream_id,
                                 std::array<std::uint8_t, 32> chunk_hash) override;
  void finish_failed(std::uint64_t stream_id, std::string reason) override;
  // A holder's reset ends only a pull from that holder.
  void finish_failed_from(std::uint64_t sender, std::uint64_t stream_id, std::string reason) override;

 private:
  void ingest(std::optional<std::uint64_t> sender, std::uint64_t stream_id, std::uint64_t sequence,
              std::span<const transport::SharedBytes> frames, const transport::PiecePlace& piece = {});
  rt::awaitable<void> serve_chunk(std::uint64_t requester, std::uint64_t stream_id, blob::Hash32 hash);
  rt::awaitable<void> close_stream_graceful(const streams::Stream& served);

  std::weak_ptr<const TransferUses> node_;
  std::shared_ptr<ChunkSource> source_;
  // The engines this one replaced that were still there when it was made, the latest first:
  // the one it replaced may be gone (nothing held it) while one before it still has pulls.
  std::vector<std::weak_ptr<BlobTransferEngine>> earlier_;
  // The latest of them still there.
  std::shared_ptr<BlobTransferEngine> earlier() const;
  // The blocks of this engine's finished pulls, for its next ones.
  std::shared_ptr<KeptBlocks> kept_blocks_ = std::make_shared<KeptBlocks>();
  // Faults in the fresh blocks of this engine's pulls.
  std::shared_ptr<core::FaultInQueue> fault_ins_ = std::make_shared<core::FaultInQueue>();
  core::ShardedMap<std::uint64_t, PendingInbound, std::hash<std::uint64_t>> pending_;
  // The requests this engine serves and lately served, shared with the engine it replaced: a
  // request being served, or served lately, by either is not served again by the other (a
  // requester resends until the header arrives, and a second answer on the stream would be
  // read as chunk data).
  std::shared_ptr<ServedRequests> served_;
};

// The limits of one fetch; the node's operations use the defaults.
struct FetchLimits {
  std::chrono::milliseconds reply_timeout = kTransferReplyTimeout;
  std::chrono::milliseconds per_peer_timeout = kDiscoveredPeerTimeout;
  std::chrono::milliseconds request_resend_first = kRequestResendFirst;
  std::chrono::milliseconds request_resend_max = kRequestResendMax;
  // The chunk size the requester's own reference declares (0: none known).
  std::uint64_t expected_size = 0;
  // Where the reply's bytes go as they come, when the announced length is within
  // `expected_size` (nothing: they are only in the result).
  ArrivalSink arrivals;
  // Where the reply is taken in, when it is within `expected_size` (nothing: a block of the
  // engine's own). Used from kPreparedBlockFrom bytes up, as the engine's own blocks are.
  ReplyPlace into;
};

// The requester's side (the node's transfer_fetch_chunk and its discovered variant). A pull
// still waiting when the node shuts down ends within kRequestResendMax with a backend error.
rt::awaitable<FetchResult> fetch_chunk(const TransferUses& uses, std::uint64_t peer, blob::Hash32 hash, FetchLimits limits = {});
rt::awaitable<FetchResult> fetch_chunk_discovered(const TransferUses& uses, blob::Hash32 hash, FetchLimits limits = {});
// One control message as a packet on the transfer stream: "transfer control: no session for
// 0x..", or the send's failure prefixed with "transfer control: ".
rt::awaitable<ControlResult> send_transfer_control(const TransferUses& uses, std::uint64_t peer, std::uint64_t stream_id,
                                                   TransferControl control);
// The engine the node serves blob chunks with, when one is installed.
std::shared_ptr<BlobTransferEngine> installed_engine(const TransferUses& uses);

}  // namespace vyx::mesh::node::transfer

namespace vyx::mesh::node::transfer::replication {

// Sends one encoded replication payload to a peer on 0x0E00: "replication: peer 0x.. unknown"
// (and nothing sent) when the node has no record of it, else what the subprotocol send returns.
// `limit`: the longest payload the peer is sent (one packet, or more to a peer that takes pieces;
// sends::max_event_for). A payload past one packet of the peer's session goes, in pieces, on the
// session's reliable replication stream (intake::kReplicationStreamId), whose receiver routes it
// as it routes the datagrams; "replication: <stream error>" when that send fails.
rt::awaitable<std::expected<void, bus::AdapterError>> send_rezaz_payload(const TransferUses& uses, std::uint64_t to,
                                                                         Bytes payload,
                                                                         std::size_t limit = sends::kMaxEventSize);
// The same for a catch-up request, whose answer may come back in pieces on the replication
// stream: the stream is first opened on this side with the window the answers are sent in
// (kept as it is when open already). One made by the first packet of an answer has the default
// window, so this side takes in no packet more than 128 past a gap while the sender goes on to
// its own window, 8,192 packets: the packets refused look lost, and once the sender puts a
// marker at a later number in the place of a resend (its path shrank), the marker is refused
// too and the answer stalls until its pieces are given up, half a minute later.
rt::awaitable<std::expected<void, bus::AdapterError>> send_rezaz_request(const TransferUses& uses, std::uint64_t to,
                                                                         Bytes payload,
                                                                         std::size_t limit = sends::kMaxEventSize);

}  // namespace vyx::mesh::node::transfer::replication
