#include <algorithm>
#include <cstring>
#include <limits>

#include "core/codec.h"
#include "core/prefault.h"
#include "core/prefetch.h"
#include "core/rt/time.h"
#include "crypto/blake3.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/intake/channel_intake.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/placing_batch.h"
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/liveness/retransmit.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/node/internal/transfer/transfer.h"

namespace vyx::mesh::node::transfer {

namespace {

std::atomic<std::uint64_t> g_transfer_stream_nonce{1};

constexpr std::uint32_t kHeaderVariantFound = 0;
constexpr std::uint32_t kHeaderVariantNotFound = 1;
// Chunks of at least this many bytes are hashed on the blocking pool rather than in intake.
constexpr std::size_t kHashOffThreadBytes = 131072;

std::uint64_t add_saturating_u64(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Hands a finished pull's result to its waiter, if it still waits (through its check, which
// holds the waiter once it has one).
void deliver_pull(PendingInbound& pull, FetchResult result) {
  if (pull.check) {
    pull.check->abandon(std::move(result));
    return;
  }
  if (pull.reply) (void)pull.reply->send(std::move(result));
  pull.reply.reset();
}

// A pull dropped without a result: its check, if any, stops hashing.
void drop_pull(PendingInbound& pull) {
  if (pull.check) pull.check->abandon(std::nullopt);
}

// The reassembled bytes handed on as they are, without a copy: the block is the buffer itself.
transport::SharedBytes adopt(Bytes bytes) {
  if (bytes.empty()) return {};
  auto owner = std::make_shared<Bytes>(std::move(bytes));
  const std::size_t size = owner->size();
  return {transport::SharedBytes::Block(owner, owner->data()), 0, size};
}

// The bytes a pull has taken in so far.
std::uint64_t received(const PendingInbound& pull) { return pull.block ? pull.filled : pull.buffer.size(); }

// A complete pull's bytes to its waiter once they match the hash it asked for.
void verify_and_deliver(PendingInbound& pull) {
  transport::SharedBytes bytes = pull.block ? transport::SharedBytes(std::move(pull.block), 0, pull.filled)
                                            : adopt(std::move(pull.buffer));
  const blob::Hash32 got = crypto::blake3(bytes.view());
  if (got == pull.hash) {
    deliver_pull(pull, std::move(bytes));
  } else {
    deliver_pull(pull, std::unexpected(blob::BlobError::hash_mismatch(pull.hash, got)));
  }
}

// The window of a block-taking pull that is due for its sink: at least kArrivalWindowBytes new,
// or the rest once the reply is complete.
std::optional<std::pair<std::uint64_t, transport::SharedBytes>> due_window(PendingInbound& pull, bool complete) {
  if (!pull.block || !pull.arrivals || pull.check) return std::nullopt;
  const std::uint64_t fresh = pull.filled - pull.reported;
  if (fresh == 0 || (!complete && fresh < kArrivalWindowBytes)) return std::nullopt;
  std::pair<std::uint64_t, transport::SharedBytes> out{pull.reported,
                                                       transport::SharedBytes(pull.block, pull.reported, fresh)};
  pull.reported = pull.filled;
  return out;
}

// What one in-order reply packet does to its pull: nothing yet, a failure, or completion.
enum class PullStep : std::uint8_t { kMore, kEnded, kComplete };

PullStep take_reply_events(PendingInbound& pull, std::span<const transport::SharedBytes> events,
                           std::optional<blob::BlobError>& error, const std::weak_ptr<const TransferUses>& node) {
  for (const auto& e : events) {
    if (!pull.header) {
      auto header = decode_transfer_header(e.view());
      if (!header) {
        error = blob::BlobError::backend("transfer: bad header: " + header.error());
        return PullStep::kEnded;
      }
      if (!header->found_total_len) {
        error = blob::BlobError::not_found("transfer: holder NotFound");
        return PullStep::kEnded;
      }
      const std::uint64_t total = *header->found_total_len;
      if (total > kMaxChunkSize) {
        error = chunk_over_limit(total);
        return PullStep::kEnded;
      }
      pull.header = total;
      if (total == 0) return PullStep::kComplete;
      // The announced length is the holder's word: the buffer grows with the bytes that
      // arrive, from a small start, instead of taking up to 16 MiB on a header's say-so. Up
      // to the size the requester itself expects is taken at once, which spares the copies
      // of growing a buffer of megabytes; a pull whose bytes go to a sink as they come takes
      // that as one block, whose windows stay where they are.
      // A block made at registration serves a reply within the size expected; a longer one
      // (the holder's word against the requester's) takes the buffer below instead.
      if (pull.block && total > pull.expected_size) pull.block.reset();
      if (pull.block) {
        // Taken in at the offsets as they come; the tail of a shorter reply stays unused.
      } else if (pull.arrivals && total <= pull.expected_size) {
        pull.block = std::make_shared_for_overwrite<std::uint8_t[]>(total);
      } else {
        pull.buffer.reserve(std::min<std::uint64_t>(total, std::max(kInitialReassemblyReserve, pull.expected_size)));
      }
      if (pull.block && total >= kHashOffThreadBytes) {
        if (auto n = node.lock()) {
          pull.check = std::make_shared<BlockCheck>(pull.block, pull.hash, std::exchange(pull.reply, std::nullopt),
                                                    n->lifecycle.runtime(), pull.arrivals);
        }
      }
      continue;
    }
    if (e.size() > *pull.header - received(pull)) {
      error = blob::BlobError::backend("transfer: holder sent more than total_len");
      return PullStep::kEnded;
    }
    if (pull.block) {
      std::uint8_t* const at = pull.block.get() + pull.filled;
      if (e.data() != at) {
        // Anywhere but where the batch's helpers were told: they may still be writing there.
        if (pull.foretold_batch != 0 && pull.foretold_batch == intake::placing_batch()) intake::settle_placing_batch();
        // A payload opened into the block at a place foretold wrongly may lie across this one.
        std::memmove(at, e.data(), e.size());
        // Where this pull's next packet most likely goes: its lines owned by the time it comes,
        // so that the copy does not stall on each line in turn, nor the locks after it on the
        // copy.
        core::prefetch_range_for_write(at + e.size(), std::min<std::uint64_t>(e.size(), *pull.header - pull.filled - e.size()));
      }
      // Otherwise it was opened where it goes.
      pull.filled += e.size();
      if (pull.check && pull.filled - pull.checked >= BlockCheck::kCheckEvery) {
        pull.check->filled(pull.filled);
        pull.checked = pull.filled;
      }
    } else {
      pull.buffer.insert(pull.buffer.end(), e.view().begin(), e.view().end());
    }
    if (received(pull) == *pull.header) return PullStep::kComplete;
  }
  return PullStep::kMore;
}

}  // namespace

BlockCheck::BlockCheck(transport::SharedBytes::Block block, const blob::Hash32& hash,
                       std::optional<rt::OneshotSender<FetchResult>> reply, rt::Handle runtime, ArrivalSink arrivals)
    : block_(std::move(block)),
      hash_(hash),
      runtime_(std::move(runtime)),
      reply_(std::move(reply)),
      arrivals_(std::move(arrivals)) {}

void BlockCheck::filled(std::uint64_t filled) {
  std::unique_lock lock(mutex_);
  if (ended_ || complete_ || filled <= filled_) return;
  filled_ = filled;
  if (!draining_) start_drain(lock);
}

void BlockCheck::complete(std::uint64_t filled) {
  std::unique_lock lock(mutex_);
  if (ended_ || complete_) return;
  filled_ = std::max(filled_, filled);
  complete_ = true;
  if (!draining_) start_drain(lock);
}

void BlockCheck::abandon(std::optional<FetchResult> result) {
  std::unique_lock lock(mutex_);
  // A complete reply's outcome is the check's own.
  if (ended_ || complete_) return;
  ended_ = true;
  auto reply = std::exchange(reply_, std::nullopt);
  lock.unlock();
  if (reply && result) (void)reply->send(std::move(*result));
}

void BlockCheck::start_drain(std::unique_lock<std::mutex>& lock) {
  draining_ = true;
  lock.unlock();
  try {
    (void)runtime_.spawn_blocking([self = shared_from_this()] { self->drain(true); });
  } catch (...) {
    // No memory for the hand-off: this thread hashes.
    drain(false);
  }
}

void BlockCheck::drain(bool on_pool) {
  for (;;) {
    std::uint64_t upto = 0;
    {
      std::lock_guard lock(mutex_);
      if (ended_ || (hashed_ >= filled_ && !complete_)) {
        draining_ = false;
        return;
      }
      upto = filled_;
    }
    if (upto > hashed_) {
      const std::uint64_t from = hashed_;
      hasher_.update(ByteView(block_.get() + from, upto - from));
      hashed_ = upto;
      if (arrivals_) (*arrivals_)(from, transport::SharedBytes(block_, from, upto - from), on_pool);
      continue;  // more may have been filled meanwhile
    }
    // Complete, and everything filled is hashed.
    const blob::Hash32 got = hasher_.finalize();
    FetchResult result = got == hash_ ? FetchResult(transport::SharedBytes(block_, 0, hashed_))
                                      : FetchResult(std::unexpected(blob::BlobError::hash_mismatch(hash_, got)));
    std::optional<rt::OneshotSender<FetchResult>> reply;
    {
      std::lock_guard lock(mutex_);
      draining_ = false;
      if (ended_) return;
      ended_ = true;
      reply = std::exchange(reply_, std::nullopt);
    }
    if (reply) (void)reply->send(std::move(result));
    return;
  }
}

std::uint64_t next_transfer_stream_id() noexcept {
  return transfer_stream_id(g_transfer_stream_nonce.fetch_add(1, std::memory_order_relaxed));
}

std::string blob_hex(const blob::Hash32& hash) { return blob::hex32(hash); }

blob::BlobError chunk_over_limit(std::uint64_t size) {
  return blob::BlobError::backend("transfer: a chunk of " + std::to_string(size) + " bytes exceeds the " +
                                  std::to_string(kMaxChunkSize) + "-byte limit of one chunk");
}

Bytes encode(const TransferControl& control) {
  Bytes out;
  out.reserve(1 + sizeof(blob::Hash32));
  core::Writer w(out);
  std::visit(
      [&](const TransferControl::Request& r) {
        w.write_variant(0);
        w.write_fixed(r.hash);
      },
      control.message);
  return out;
}

std::expected<TransferControl, std::string> decode_transfer_control(ByteView bytes) {
  core::Reader r(bytes);
  auto variant = r.read_u32();
  if (!variant) return std::unexpected(core::message(variant.error()));
  if (*variant != 0) return std::unexpected("invalid enum variant " + std::to_string(*variant));
  auto hash = r.read_fixed<sizeof(blob::Hash32)>();
  if (!hash) return std::unexpected(core::message(hash.error()));
  return TransferControl{TransferControl::Request{*hash}};
}

Bytes encode(const TransferHeader& header) {
  Bytes out;
  core::Writer w(out);
  if (header.found_total_len) {
    w.write_variant(kHeaderVariantFound);
    w.write_u64(*header.found_total_len);
  } else {
    w.write_variant(kHeaderVariantNotFound);
  }
  return out;
}

std::expected<TransferHeader, std::string> decode_transfer_header(ByteView bytes) {
  core::Reader r(bytes);
  auto variant = r.read_u32();
  if (!variant) return std::unexpected(core::message(variant.error()));
  if (*variant == kHeaderVariantNotFound) return TransferHeader{};
  if (*variant != kHeaderVariantFound) return std::unexpected("invalid enum variant " + std::to_string(*variant));
  auto total = r.read_u64();
  if (!total) return std::unexpected(core::message(total.error()));
  return TransferHeader{*total};
}

streams::StreamTables stream_tables(const TransferUses& u) {
  return streams::StreamTables{u.peers, u.transport.socket(), u.transport.router()->scheduler(),
                               u.liveness.retransmit_wake(), u.config.session_stream_limit,
                               u.transport.run_sealer()};
}

// ---- the engine ----

KeptBlocks::~KeptBlocks() {
  for (const auto& [size, p] : kept_) delete[] p;
}

transport::SharedBytes::Block KeptBlocks::take(std::size_t size, bool& fresh) {
  std::uint8_t* p = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(kept_.begin(), kept_.end(), [size](const auto& k) { return k.first == size; });
    if (it != kept_.end()) {
      p = it->second;
      kept_bytes_ -= size;
      *it = kept_.back();
      kept_.pop_back();
    }
  }
  fresh = p == nullptr;
  if (fresh) p = new std::uint8_t[size];
  try {
    return transport::SharedBytes::Block(p, Return{shared_from_this(), size});
  } catch (...) {
    delete[] p;
    throw;
  }
}

std::size_t KeptBlocks::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

void KeptBlocks::give_back(std::uint8_t* p, std::size_t size) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (kept_bytes_ + size <= kKeepBytes) {
      try {
        kept_.emplace_back(size, p);
        kept_bytes_ += size;
        return;
      } catch (...) {
        // No room to note it: freed below.
      }
    }
  }
  delete[] p;
}

BlobTransferEngine::BlobTransferEngine(std::weak_ptr<const TransferUses> node, std::shared_ptr<ChunkSource> source,
                                       std::weak_ptr<BlobTransferEngine> previous)
    : node_(std::move(node)), source_(std::move(source)) {
  auto replaced = previous.lock();
  served_ = replaced ? replaced->served_ : std::make_shared<ServedRequests>();
  if (!replaced) return;
  earlier_.push_back(replaced);
  for (const auto& e : replaced->earlier_) {
    if (!e.expired()) earlier_.push_back(e);
  }
}

std::shared_ptr<BlobTransferEngine> BlobTransferEngine::earlier() const {
  for (const auto& e : earlier_) {
    if (auto alive = e.lock()) return alive;
  }
  return nullptr;
}

void BlobTransferEngine::register_pending(std::uint64_t stream_id, std::uint64_t peer, const blob::Hash32& hash,
                                          rt::OneshotSender<FetchResult> reply, std::uint64_t expected_size,
                                          ArrivalSink arrivals, ReplyPlace into) {
  PendingInbound pull;
  pull.expected_size = expected_size;
  pull.arrivals = std::move(arrivals);
  pull.reply.emplace(std::move(reply));
  pull.peer = peer;
  pull.hash = hash;
  // Made here, with its pages faulted in on the blocking pool while the request travels: made on
  // the receive thread when the header came, a block's allocation and the faults of its first
  // writes were a fifth of that thread's work in a bulk fetch; faulted in here, on the
  // requester's thread, the pulls of a fetch waited for each other's faults before their
  // requests left (a 64 MiB fetch's first 20 ms). The blocks of the pulls in flight are faulted
  // in by a few pool jobs together (fault_ins_), a slice of each in turn, as their replies fill
  // them; the receive thread may be filling the pages already while they are faulted in. A
  // block an earlier pull gave back is in memory already. A place the caller hands over is its
  // own to fault in.
  bool fresh = false;
  if (expected_size >= kPreparedBlockFrom && expected_size <= kMaxChunkSize) {
    pull.block = into ? std::move(into) : kept_blocks_->take(expected_size, fresh);
  }
  if (fresh) {
    if (auto node = node_.lock()) {
      fault_ins_->add(node->lifecycle.runtime(), pull.block, pull.block.get(), static_cast<std::size_t>(expected_size));
    }
  }
  std::optional<PendingInbound> replaced;
  pending_.write(stream_id, [&](auto& m) {
    auto [it, inserted] = m.try_emplace(stream_id);
    if (!inserted) replaced.emplace(std::move(it->second));
    it->second = std::move(pull);
  });
  if (replaced) drop_pull(*replaced);
  // `replaced` goes out of scope outside the lock: its waiter sees the channel closed.
}

std::optional<PendingInbound> BlobTransferEngine::remove_pending(std::uint64_t stream_id) {
  std::optional<PendingInbound> out;
  pending_.write(stream_id, [&](auto& m) {
    auto it = m.find(stream_id);
    if (it == m.end()) return;
    out.emplace(std::move(it->second));
    m.erase(it);
  });
  return out;
}

void BlobTransferEngine::finish(std::uint64_t stream_id, FetchResult result) {
  auto pull = remove_pending(stream_id);
  if (!pull) {
    if (auto before = earlier()) before->finish(stream_id, std::move(result));
    return;
  }
  deliver_pull(*pull, std::move(result));
  close_receive_stream(node_, pull->peer, stream_id);
}

void BlobTransferEngine::withdraw(std::uint64_t stream_id) {
  if (auto pull = remove_pending(stream_id)) {
    drop_pull(*pull);
    close_receive_stream(node_, pull->peer, stream_id);
  }
}

void BlobTransferEngine::close_receive_stream(const std::weak_ptr<const TransferUses>& node, std::uint64_t peer,
                                              std::uint64_t stream_id) {
  if (auto n = node.lock()) (void)streams::close_stream(stream_tables(*n), peer, stream_id);
}

void BlobTransferEngine::finish_failed(std::uint64_t stream_id, std::string reason) {
  finish(stream_id, std::unexpected(blob::BlobError::backend(std::move(reason))));
}

void BlobTransferEngine::finish_failed_from(std::uint64_t sender, std::uint64_t stream_id, std::string reason) {
  std::optional<PendingInbound> pull;
  bool known = false;
  pending_.write(stream_id, [&](auto& m) {
    auto it = m.find(stream_id);
    if (it == m.end()) return;
    known = true;
    if (it->second.peer != sender) return;
    pull.emplace(std::move(it->second));
    m.erase(it);
  });
  if (!known) {
    if (auto before = earlier()) before->finish_failed_from(sender, stream_id, std::move(reason));
    return;
  }
  if (!pull) return;
  deliver_pull(*pull, std::unexpected(blob::BlobError::backend(std::move(reason))));
  close_receive_stream(node_, pull->peer, stream_id);
}

void BlobTransferEngine::on_peer_data(std::uint64_t sender, std::uint64_t stream_id, std::uint64_t sequence,
                                      std::span<const transport::SharedBytes> frames,
                                      const transport::PiecePlace& piece) {
  ingest(sender, stream_id, sequence, frames, piece);
}

void BlobTransferEngine::on_data(std::uint64_t stream_id, std::uint64_t sequence,
                                 std::span<const transport::SharedBytes> frames) {
  ingest(std::nullopt, stream_id, sequence, frames);
}

void BlobTransferEngine::ingest(std::optional<std::uint64_t> sender, std::uint64_t stream_id, std::uint64_t sequence,
                                std::span<const transport::SharedBytes> frames, const transport::PiecePlace& piece) {
  std::optional<PendingInbound> done;
  std::optional<blob::BlobError> error;
  std::optional<std::pair<std::uint64_t, transport::SharedBytes>> due;
  ArrivalSink sink;
  bool known = false;
  // Read only for a packet that is held or waits: an in-order reply packet needs no clock.
  std::optional<std::chrono::steady_clock::time_point> clock;
  auto now = [&clock] { return clock ? *clock : *(clock = std::chrono::steady_clock::now()); };
  pending_.write(stream_id, [&](auto& m) {
    auto it = m.find(stream_id);
    if (it == m.end()) return;
    known = true;
    PendingInbound& pull = it->second;
    if (sender && *sender != pull.peer) return;
    if (sequence < pull.next_sequence || sequence >= add_saturating_u64(pull.next_sequence, kReorderWindow)) return;
    PullStep step = PullStep::kMore;
    if (sequence == pull.next_sequence && pull.reorder.empty() && !piece.head_waits && !piece.head_sequence) {
      // Its turn, with nothing held: taken in at once, without a stay among the held packets.
      ++pull.next_sequence;
      step = take_reply_events(pull, frames, error, node_);
    } else {
      PendingInbound::Held held{{frames.begin(), frames.end()}, piece.head_waits, now()};
      // A payload opened into the block at its foretold place waits in a buffer of its own: what
      // comes before it is written there.
      for (auto& e : held.events) {
        if (pull.block && pull.header && e.data() >= pull.block.get() && e.data() < pull.block.get() + *pull.header) {
          e = transport::SharedBytes::copy_of(e.view());
        }
      }
      // The slice this packet completes is read at its head's place, while that waits; one
      // whose head does not wait is a repeat (its head came in a packet the stream had taken
      // in already: a slice received whole, cut for a resend its acknowledgement overtook).
      if (piece.head_sequence) {
        auto head = pull.reorder.find(*piece.head_sequence);
        if (head != pull.reorder.end() && head->second.waits) {
          head->second.events = std::move(held.events);
          head->second.waits = false;
        }
        held.events.clear();
      }
      if (!pull.reorder.try_emplace(sequence, std::move(held)).second) return;
    }
    while (step == PullStep::kMore) {
      auto next = pull.reorder.find(pull.next_sequence);
      if (next == pull.reorder.end()) break;
      if (next->second.waits) {
        if (now() - next->second.since < transport::PieceAssembly::Limits{}.timeout) break;
        error = blob::BlobError::backend("transfer: a slice in pieces never completed");
        step = PullStep::kEnded;
        break;
      }
      auto events = std::move(next->second.events);
      pull.reorder.erase(next);
      ++pull.next_sequence;
      step = take_reply_events(pull, events, error, node_);
    }
    if (step != PullStep::kEnded) {
      due = due_window(pull, step == PullStep::kComplete);
      if (due) sink = pull.arrivals;
    }
    if (step == PullStep::kMore) return;
    done.emplace(std::move(pull));
    m.erase(it);
  });
  // The bytes go to the sink before the pull's result can reach the waiter.
  if (due) (*sink)(due->first, std::move(due->second), false);
  if (!known) {
    // A pull registered with an engine this one replaced is still that engine's to finish.
    if (auto before = earlier()) before->ingest(sender, stream_id, sequence, frames, piece);
    return;
  }
  if (!done) return;
  const std::uint64_t peer = done->peer;
  // Hashing and delivery run outside the shard lock; a large chunk is hashed on the node's
  // blocking pool, so that the receive thread goes on with the packets of other pulls.
  if (error) {
    deliver_pull(*done, std::unexpected(std::move(*error)));
  } else if (done->check) {
    done->check->complete(done->filled);
  } else if (auto node = node_.lock(); node && received(*done) >= kHashOffThreadBytes) {
    auto verify = [pull = std::make_shared<PendingInbound>(std::move(*done))] { verify_and_deliver(*pull); };
    (void)node->lifecycle.runtime().spawn_blocking(std::move(verify));
  } else {
    verify_and_deliver(*done);
  }
  close_receive_stream(node_, peer, stream_id);
}

std::optional<hooks::ReplyPlaces> BlobTransferEngine::foretell(std::uint64_t sender, std::uint64_t stream_id,
                                                                std::uint64_t batch) {
  std::optional<hooks::ReplyPlaces> places;
  pending_.write(stream_id, [&](auto& m) {
    auto it = m.find(stream_id);
    if (it == m.end()) return;
    PendingInbound& pull = it->second;
    if (pull.peer != sender || !pull.header || !pull.block || !pull.reorder.empty() || pull.filled >= *pull.header) {
      return;
    }
    pull.foretold_batch = batch;
    places = hooks::ReplyPlaces{pull.block, pull.filled, pull.next_sequence, *pull.header};
  });
  return places;
}

rt::awaitable<void> BlobTransferEngine::on_request(std::uint64_t requester, std::uint64_t stream_id,
                                                   std::array<std::uint8_t, 32> chunk_hash) {
  // Only transfer streams carry answers: a request naming another stream of the session would
  // have the holder write into it.
  if (!intake::is_blob_data_stream(stream_id) || requester == 0) co_return;
  // The task keeps its engine (until after the mark below is gone), never its node.
  const auto self = shared_from_this();
  // Requests are told apart by the session they came over, not by the requester's node id: a
  // requester started again under the same identity numbers its pulls from 1 again, and its
  // first pulls would otherwise be taken for repeats of its previous process's and dropped.
  std::optional<std::uint64_t> session_id;
  if (auto node = node_.lock()) {
    if (auto session = node->peers.session_of(requester)) session_id = session->session_id();
  }
  if (!session_id) co_return;  // no session to answer on
  const ServedRequests::Key key{*session_id, stream_id};
  if (!served_->begin(key)) co_return;
  struct Served {
    ServedRequests& requests;
    ServedRequests::Key key;
    ~Served() { requests.end(key); }
  } served{*served_, key};
  co_await serve_chunk(requester, stream_id, chunk_hash);
}

bool BlobTransferEngine::awaiting_header(std::uint64_t stream_id) const {
  return pending_.read(stream_id, [](const PendingInbound* p) { return p != nullptr && !p->header; });
}

bool BlobTransferEngine::awaits(std::uint64_t stream_id) const {
  if (pending_.read(stream_id, [](const PendingInbound* p) { return p != nullptr; })) return true;
  auto before = earlier();
  return before && before->awaits(stream_id);
}

std::uint64_t BlobTransferEngine::packets_taken(std::uint64_t stream_id) const {
  return pending_.read(stream_id, [](const PendingInbound* p) -> std::uint64_t {
    return p == nullptr ? 0 : p->next_sequence + p->reorder.size();
  });
}

bool ServedRequests::begin(const Key& key) {
  {
    std::lock_guard lock(recent_mutex_);
    if (recent_.contains(key)) return false;
  }
  return serving_.write(key, [&](auto& m) { return m.try_emplace(key, true).second; });
}

void ServedRequests::end(const Key& key) {
  {
    std::lock_guard lock(recent_mutex_);
    if (recent_.insert(key).second) {
      recent_order_.push_back(key);
      if (recent_order_.size() > kRecentlyServedCap) {
        recent_.erase(recent_order_.front());
        recent_order_.pop_front();
      }
    }
  }
  serving_.erase(key);
}

rt::awaitable<void> BlobTransferEngine::serve_chunk(std::uint64_t requester, std::uint64_t stream_id,
                                                    blob::Hash32 hash) {
  std::optional<streams::Stream> stream;
  if (auto node = node_.lock()) {
    auto opened = streams::open_stream(stream_tables(*node), requester, stream_id,
                                       streams::StreamConfig{kHolderWindow, 1, streams::Reliability::Reliable, true});
    if (opened) stream = *opened;
  }
  if (!stream) co_return;  // the requester times out
  // Slices that fit one packet of the requester's session: on a narrow path they are smaller.
  // Read again for each run: a session refitted to a narrower path (a router's "packet too
  // big") would otherwise cut every slice of the rest of the chunk into a full piece and a
  // short one, and a short datagram ends a segmented run, so the batches went a slice a message.
  auto slice_now = [&] {
    std::size_t slice = kReplySliceSize;
    if (auto node = node_.lock()) {
      if (auto session = node->peers.session_of(requester)) slice = std::min(slice, session->max_event());
    }
    return slice;
  };

  static constexpr std::uint64_t kReplyRetries = streams::retries_lasting(kReplyCreditWait);
  auto send_events = [&](std::vector<transport::SharedBytes> events) -> rt::awaitable<bool> {
    auto node = node_.lock();
    if (!node) co_return false;
    const auto tables = stream_tables(*node);
    auto sent = co_await streams::send_with_retry(tables, *stream, std::move(events), kReplyRetries);
    co_return sent.has_value();
  };
  auto send_header = [&](const TransferHeader& header) {
    return send_events({transport::SharedBytes::adopt(encode(header))});
  };

  bool whole = true;
  auto chunk = co_await source_->fetch_chunk_window(hash);
  if (chunk) {
    // The slices are windows onto the source's bytes (no copy of the chunk, nor a slice),
    // handed over a few at a time: a send that runs out of credit part-way waits inside until
    // the rest of its run's credit is back, instead of one call and one wake-up per packet.
    const std::size_t total = chunk->size();
    const transport::SharedBytes data = std::move(*chunk);
    if (co_await send_header(TransferHeader{total})) {
      std::vector<transport::SharedBytes> run;
      for (std::size_t at = 0; at < total;) {
        run.clear();
        const std::size_t slice = slice_now();
        for (; at < total && run.size() < kReplySliceRun; at += slice) run.push_back(data.slice(at, std::min(slice, total - at)));
        if (!co_await send_events(std::move(run))) {
          whole = false;
          break;
        }
        run = {};
      }
    } else {
      whole = false;
    }
  } else {
    (void)co_await send_header(TransferHeader{});
  }
  // An answer cut short (the requester was declared failed, which gives up what its streams
  // held) leaves the requester a reply with a gap that is never sent again. A requester that
  // was only paused past the failure detector's bound is taken back once heard, and would wait
  // out its pull's 30 s for the rest: it is told at once that the stream is closed, in the reset
  // a requester of every build reads (a packet waiting in its socket while it is stopped).
  if (!whole) {
    if (auto node = node_.lock(); node && node->stream_counters) {
      auto session = node->peers.session_of(requester);
      const auto state = session ? session->find_stream(stream_id) : nullptr;
      if (state && state->epoch() == stream->epoch) {
        co_await liveness::reset_stream_of(node->peers, node->transport.socket(), *node->stream_counters, requester,
                                           session.get(), stream_id);
      }
    }
  }
  co_await close_stream_graceful(*stream);
}

rt::awaitable<void> BlobTransferEngine::close_stream_graceful(const streams::Stream& served) {
  const auto deadline = std::chrono::steady_clock::now() + kGracefulCloseLimit;
  for (;;) {
    // The requester's session may have been replaced meanwhile (its process started again under
    // the same identity) and the new one may have a stream of the same id, another pull's: the
    // wait and the close are only for the stream this answer opened (its epoch).
    std::shared_ptr<transport::StreamState> stream;
    if (auto node = node_.lock()) {
      auto session = node->peers.session_of(served.peer_node_id);
      stream = session ? session->find_stream(served.stream_id) : nullptr;
    }
    if (!stream || stream->epoch() != served.epoch) co_return;
    const transport::StreamState::DrainWatch watch(stream);
    const bool pending = stream->with_reliability([](transport::ReliabilityMode& m) { return m.has_pending(); });
    const auto now = std::chrono::steady_clock::now();
    if (!pending || now >= deadline) break;
    const auto wait = std::min<std::chrono::steady_clock::duration>(kGracefulCloseRecheck, deadline - now);
    (void)co_await rt::timeout(wait, stream->drained().notified());
  }
  if (auto node = node_.lock()) (void)streams::close_stream(stream_tables(*node), served);
}

}  // namespace vyx::mesh::node::transfer
