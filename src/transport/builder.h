#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "crypto/secret.h"
#include "transport/header.h"
#include "transport/reliability.h"
#include "transport/seal.h"
#include "transport/shared_bytes.h"

namespace vyx::transport {

// A packet built with its counter taken and written but not yet sealed: `bytes` (from its header
// on) must go through seal() before the packet is handed on. seal() may run on another thread
// than the build, while the builder's loan lasts.
struct UnsealedPacket {
  // The most event bodies a packet leaves where they are until it is sealed.
  static constexpr std::size_t kReferenced = 2;
  // A body left in place: `size` bytes of the event at `source`, sealed into the payload at
  // `offset`.
  struct Referenced {
    const std::uint8_t* source = nullptr;
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  SharedBytes packet;
  std::span<std::uint8_t> bytes;
  std::uint64_t counter = 0;
  const PacketCipher* cipher = nullptr;
  std::array<Referenced, kReferenced> referenced{};
  std::size_t referenced_count = 0;
  void seal() const noexcept;
};

// Gives the packets of a run built by build_unstamped_over their counters, in the run's order:
// consecutive packets of one cipher take theirs from the session's shared counter at once. The
// senders of a session's replies, many at once on the runtime's workers, each took a counter a
// packet there, and every one of those operations took the counter's line from another.
void stamp_run(std::span<UnsealedPacket> run) noexcept;
// Called by stamp_run once a run holds its counters, before it is sealed and handed on (none:
// nothing is called). Tests stall a sender there, as a busy machine may, to show what the
// peer's replay window does with packets whose counters fell behind.
using RunStampedHook = void (*)(std::span<const UnsealedPacket> run);
void set_run_stamped_hook(RunStampedHook hook) noexcept;

// Turns events (or a Noise message) into one finished datagram: writes the header, frames the
// events, seals them under the session's send key with the next packet counter, and hands the
// bytes out as SharedBytes split off the front of its packet buffer. The buffer is reused: it
// is reclaimed once every packet split from it has been released and reallocated only when it
// runs out of room while packets are still alive. One thread uses a builder at a time.
class PacketBuilder {
 public:
  // A builder with its own counter and session id 0, for handshake packets (which are not
  // sealed; callers pass an all-zero key).
  explicit PacketBuilder(std::span<const std::uint8_t, 32> key);
  // A builder of session `session_id` drawing its counters from `counter`.
  PacketBuilder(std::span<const std::uint8_t, 32> key, std::uint64_t session_id, SharedPacketCounter counter);
  static std::unique_ptr<PacketBuilder> with_shared_counter(std::span<const std::uint8_t, 32> key,
                                                            std::uint64_t session_id, std::uint64_t origin,
                                                            SharedPacketCounter counter);

  // Header (flags 0x10, payload_len = message length) then the message unchanged; no counter is
  // consumed. The message must fit in u16 (Noise messages are at most 65535 bytes).
  SharedBytes build_handshake(ByteView message);

  // A sealed packet of `events`. More than 2027 events, or an event longer than u32 can frame,
  // is a caller fault that aborts. The total is not checked: callers keep the framed events
  // within MAX_PAYLOAD_SIZE, since receivers drop larger packets.
  SharedBytes build_subprotocol(std::uint64_t stream_id, std::uint64_t sequence, std::span<const ByteView> events,
                                std::uint8_t flags, std::uint16_t subprotocol_id);
  // The same with subprotocol 0x0000 (channel events).
  SharedBytes build(std::uint64_t stream_id, std::uint64_t sequence, std::span<const ByteView> events,
                    std::uint8_t flags);
  // The packet build() makes, left unsealed (its counter taken): a run of packets built ahead
  // of one send is sealed side by side.
  UnsealedPacket build_unsealed(std::uint64_t stream_id, std::uint64_t sequence, std::span<const ByteView> events,
                                std::uint8_t flags);
  // The same, with the bodies of long events (at most UnsealedPacket::kReferenced of them) not
  // copied into the packet: the seal reads them where they are, and writes them sealed in one
  // pass. The events' bytes must stay as they are until seal() has returned.
  UnsealedPacket build_unsealed_over(std::uint64_t stream_id, std::uint64_t sequence,
                                     std::span<const ByteView> events, std::uint8_t flags);
  // build_unsealed_over with no counter taken yet: stamp_run gives the run its counters.
  UnsealedPacket build_unstamped_over(std::uint64_t stream_id, std::uint64_t sequence,
                                      std::span<const ByteView> events, std::uint8_t flags);
  // A stream packet sent again (channel events): a new counter, and the stream, sequence,
  // events, flags, channel hint and origin of the first (this builder's origin when `d` keeps
  // none). The builder's own hint and origin are left as they were.
  SharedBytes build_again(const RetransmitDescriptor& d);

  // Seals `packet_size` bytes laid out in a buffer from reserve_packet() (header fields written,
  // payload in place, room for the tag) and splits them off: the path of builders that assemble
  // their own packet kinds (heartbeats).
  std::span<std::uint8_t> reserve_packet(std::size_t packet_size);
  // With `prefix`, the packet starts that many bytes into the reserved space and the bytes in
  // front of it (already written, not sealed) are split off with it.
  SharedBytes seal_reserved(std::size_t packet_size, std::size_t prefix = 0);

  // Points the builder at another session: a new cipher from key and counter with a fresh
  // replay state, nonce prefix and session id.
  void rekey(std::span<const std::uint8_t, 32> key, std::uint64_t session_id, SharedPacketCounter counter);

  std::uint64_t session_id() const noexcept { return session_id_; }
  const PacketCipher& cipher() const noexcept { return *cipher_; }
  // Scratch space (capacity MAX_PAYLOAD_SIZE) for builders that assemble a payload apart from
  // the packet. Reserved on first use: a session's pool holds dozens of builders, most of
  // which never need it.
  Bytes& payload_buffer() {
    if (payload_.capacity() < MAX_PAYLOAD_SIZE) payload_.reserve(MAX_PAYLOAD_SIZE);
    return payload_;
  }

  // Written at header bytes 48..56 and 10..12 of every packet built from now on.
  std::uint64_t origin_hash = 0;
  std::uint16_t channel_hint = 0;
  // Written in front of every sealed packet of build() and build_subprotocol() when present:
  // the routing header of a session whose peer is reached through a relay, so that every
  // packet of that session travels as a routed frame. Handshake and heartbeat packets never
  // carry it. The prefix is outside the seal: relays rewrite it.
  std::optional<std::array<std::uint8_t, ROUTE_PREFIX_SIZE>> route_prefix;

 private:
  // The largest block packets are carved from, in full packets.
  static constexpr std::size_t kMaxBlockPackets = 8;

  SharedBytes split(std::size_t size);
  UnsealedPacket unsealed(std::uint64_t stream_id, std::uint64_t sequence, std::span<const ByteView> events,
                          std::uint8_t flags, bool refer, bool stamp = true);
  void fault_too_many_events(std::size_t count, bool plain_build) const;

  Bytes payload_;
  SharedBytes::Block block_;
  std::size_t block_capacity_ = 0;
  std::size_t cursor_ = 0;
  std::unique_ptr<PacketCipher> cipher_;
  std::uint64_t session_id_ = 0;
};

// Why a pool was not created.
enum class PoolError : std::uint8_t {
  kZeroCapacity,  // "capacity must be non-zero"
};
std::string_view message(PoolError e) noexcept;

class ThreadLocalPooledBuilder;

// The builders of one session: a bounded lock-free queue shared by all threads plus, on every
// thread, a private cache of up to 2 x refill_batch builders. Every builder seals with the
// session's key and draws counters from the one shared counter, so the pool size bounds what
// is kept, not what may be in use. In the steady state a take and a return touch only the
// calling thread's cache. A loan must end before the pool is destroyed; builders still cached
// on threads when it is are released by each thread's next sweep.
class ThreadLocalPool {
 public:
  static constexpr std::size_t kRefillBatch = 8;
  static constexpr std::size_t kLocalCacheLimit = 2 * kRefillBatch;
  static constexpr std::uint32_t kSweepEvery = 4096;

  static std::expected<std::unique_ptr<ThreadLocalPool>, PoolError> create(
      std::span<const std::uint8_t, 32> send_key, std::uint64_t session_id, std::size_t capacity,
      SharedPacketCounter counter = make_packet_counter());
  // The same pool with nothing made up front: each builder is made by the take that finds none
  // (acquire) and kept as for any returned one. A session set up to answer a handshake sends
  // its first packet without first keying dozens of builders it may never use.
  static std::expected<std::unique_ptr<ThreadLocalPool>, PoolError> create_on_demand(
      std::span<const std::uint8_t, 32> send_key, std::uint64_t session_id, std::size_t capacity);
  ~ThreadLocalPool();
  ThreadLocalPool(const ThreadLocalPool&) = delete;
  ThreadLocalPool& operator=(const ThreadLocalPool&) = delete;

  // A builder from this thread's cache, else a batch refilled from the shared queue, else a new
  // one on the shared counter; re-keyed if it belongs to another session, origin reset to the
  // pool's default. Its channel_hint is left as its last borrower set it.
  std::unique_ptr<PacketBuilder> acquire();
  // Every builder handed out from now on puts this routing header in front of its sealed
  // packets (PacketBuilder::route_prefix). Set once, before the session is shared.
  void set_route_prefix(std::span<const std::uint8_t, ROUTE_PREFIX_SIZE> prefix);
  bool routed() const noexcept { return route_prefix_.has_value(); }
  // The same, handed out as a loan that returns the builder when it ends.
  ThreadLocalPooledBuilder get();
  // Gives a builder back: to this thread's cache while it holds fewer than 16, else to the
  // shared queue, else it is released.
  void release(std::unique_ptr<PacketBuilder> builder);

  std::uint64_t pool_id() const noexcept { return pool_id_; }
  std::uint64_t session_id() const noexcept { return session_id_; }
  std::size_t capacity() const noexcept { return capacity_; }
  const SharedPacketCounter& counter() const noexcept { return counter_; }

  // Diagnostics: builders in the shared queue, and in the calling thread's cache of this pool.
  std::size_t shared_len() const noexcept;
  std::size_t local_len() const;

 private:
  struct Shared;
  ThreadLocalPool(std::span<const std::uint8_t, 32> key, std::uint64_t session_id, std::size_t capacity,
                  SharedPacketCounter counter);
  std::unique_ptr<PacketBuilder> make_builder() const;
  void prepare(PacketBuilder& builder) const;
  bool push_shared(std::unique_ptr<PacketBuilder>& builder);
  std::unique_ptr<PacketBuilder> pop_shared();

  crypto::SecretKey key_;
  std::uint64_t pool_id_;
  std::uint64_t session_id_;
  std::uint64_t default_origin_ = 0;
  std::optional<std::array<std::uint8_t, ROUTE_PREFIX_SIZE>> route_prefix_;
  std::size_t capacity_;
  SharedPacketCounter counter_;
  std::shared_ptr<int> liveness_;
  std::unique_ptr<Shared> shared_;
};

// A builder on loan from a pool; it goes back when the loan ends. The pool must outlive it.
class ThreadLocalPooledBuilder {
 public:
  ThreadLocalPooledBuilder(ThreadLocalPool& pool, std::unique_ptr<PacketBuilder> builder) noexcept
      : pool_(&pool), builder_(std::move(builder)) {}
  ThreadLocalPooledBuilder(ThreadLocalPooledBuilder&& other) noexcept = default;
  ThreadLocalPooledBuilder& operator=(ThreadLocalPooledBuilder&& other) noexcept;
  ~ThreadLocalPooledBuilder();

  PacketBuilder& builder() noexcept { return *builder_; }
  PacketBuilder* operator->() noexcept { return builder_.get(); }

  SharedBytes build(std::uint64_t stream_id, std::uint64_t sequence, std::span<const ByteView> events,
                    std::uint8_t flags) {
    return builder_->build(stream_id, sequence, events, flags);
  }
  SharedBytes build_subprotocol(std::uint64_t stream_id, std::uint64_t sequence, std::span<const ByteView> events,
                                std::uint8_t flags, std::uint16_t subprotocol_id) {
    return builder_->build_subprotocol(stream_id, sequence, events, flags, subprotocol_id);
  }

 private:
  ThreadLocalPool* pool_;
  std::unique_ptr<PacketBuilder> builder_;
};

}  // namespace vyx::transport
