#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "bus/adapter/adapter.h"
#include "bus/adapter/vyx_config.h"
#include "bus/config.h"
#include "transport/address.h"
#include "transport/header.h"
#include "transport/header.h"

namespace vyx::bus::backend::p2p {

namespace detail {
struct P2pLink;
}

// Counters of one point-to-point adapter, for statistics and tests.
struct VyxAdapterStats {
  std::uint64_t packets_sent = 0;         // data packets, first transmissions
  std::uint64_t packets_resent = 0;       // retransmissions of reliable packets
  std::uint64_t packets_received = 0;     // authenticated data packets
  std::uint64_t events_received = 0;      // events stored for polling
  std::uint64_t duplicates_dropped = 0;   // authenticated packets the stream's mode refused
  std::uint64_t datagrams_dropped = 0;    // failed a check: parse, session, tag, replay, source
  std::uint64_t heartbeats_received = 0;
  std::uint64_t control_packets_sent = 0;  // acknowledgements and resend requests
  std::uint64_t handshakes_completed = 0;  // every session established, the first included
  std::uint64_t handshakes_refused = 0;    // responder: over the per-source limit or rejected
  // Received while the events not yet polled filled max_inbound_bytes: events dropped
  // (reliability "none"), packets left unacknowledged for the sender to resend ("light", "full").
  std::uint64_t events_dropped_full = 0;
  std::uint64_t packets_unacknowledged_full = 0;
  // Events longer than a packet of the path, toward a peer that joins them: the piece packets
  // sent (first transmissions), and the events this side joined from the peer's pieces.
  std::uint64_t pieces_sent = 0;
  std::uint64_t events_joined = 0;
  // Times the session fell to the floor every path carries (1,232 bytes of datagram): large
  // packets timed out again and again while the peer was heard from.
  std::uint64_t path_falls = 0;
  std::uint64_t inbound_held_bytes = 0;  // now, counted as max_inbound_bytes counts them
};

// The point-to-point back end of the event bus: carries a bus's batches over one encrypted UDP
// link to exactly one peer process running the same adapter in the other role, and hands the
// peer's events to this side's bus through poll_shard. Built on the mesh transport alone: the
// Noise handshake, sealed packets, one VyxSession, the batch receive thread.
//
// Beyond the link's basic contract:
// - Packets fit the path to the peer (its MTU from the kernel, or path_mtu). An event longer
//   than one packet of the path travels in pieces toward a peer whose handshake showed that it
//   joins them, and alone in a packet the kernel fragments toward any other. Toward a peer that
//   joins pieces, a path that drops large datagrams past what the kernel sees is found by its
//   large packets timing out while the peer is heard from: the link falls to 1,232-byte
//   datagrams, cuts what it holds to them, and tries the full size again after a while.
// - Polling never loses events: poll_shard reads without consuming and releases only what the
//   cursor it is given has passed; received events get ids and insertion times that grow per
//   shard, whatever peer stream they came on.
// - "light" and "full" reliability deliver: the receiver acknowledges (cumulative, ranges,
//   resend requests), the sender resends on request and on time-out, and on_batch succeeds
//   only once the peer acknowledged every packet of the batch. A packet given up after its
//   retransmissions fails the batch. "none" sends and forgets.
// - Health recovers: it is judged by authenticated traffic from the peer within
//   session_timeout; heartbeats never stop while the adapter runs; the initiator handshakes
//   again when the peer falls silent for two heartbeat intervals, and the responder accepts a
//   new handshake (limited per source) and switches once the new session has carried
//   authenticated traffic. The initiator switches once the peer sends on the new session, or
//   once the peer has been silent for one more interval; heard on the old session meanwhile,
//   it keeps that one. While the link is unhealthy on_batch refuses batches ("peer not
//   responding"), so the bus counts them instead of reporting delivery into nothing; a batch
//   waiting for acknowledgements fails the same way once the peer has been silent for three
//   intervals (one heartbeat lost is not silence enough).
// - The responder's peer_addr names its peer: handshakes and packets from any other source
//   are dropped (an unspecified address or port 0 in it admits any address or any port). A
//   session from another address than the live one's never replaces it while that one is
//   healthy; until then its datagrams are dropped. A responder whose key pair does not match
//   is refused by create().
class VyxAdapter final : public bus::Adapter {
 public:
  static constexpr std::size_t kSocketBufferBytes = 64u << 20;
  static constexpr std::uint64_t kMaxPacketPoolSize = 16384;
  static constexpr std::uint32_t kMaxHandshakeRetries = 1024;
  static constexpr std::chrono::milliseconds kMinHeartbeatInterval{10};
  // The smallest max_inbound_bytes: room for one packet.
  static constexpr std::uint64_t kMinInboundBytes = vyx::transport::MAX_PACKET_SIZE;
  // The longest event one datagram carries (its 4-byte length aside).
  static constexpr std::size_t kMaxEventBytes = vyx::transport::MAX_EVENT_SIZE;
  static constexpr std::chrono::milliseconds kRetransmitTick{25};
  // How long shutdown waits for the background tasks to end, once after stopping them and once
  // more after cancelling those still running.
  static constexpr std::chrono::seconds kStopDeadline{2};

  // Validates the record (first failing rule: the fatal error "invalid config: <rule>") and
  // builds the adapter without any network traffic.
  static std::expected<std::unique_ptr<VyxAdapter>, bus::AdapterError> create(const bus::VyxAdapterConfig& config);
  ~VyxAdapter() override;
  VyxAdapter(const VyxAdapter&) = delete;
  VyxAdapter& operator=(const VyxAdapter&) = delete;

  // Binds the socket, runs the handshake (with retries), starts the receive thread and the
  // background tasks. A second call after success does nothing.
  rt::awaitable<bus::AdapterResult> init() override;
  rt::awaitable<bus::AdapterResult> on_batch(bus::SharedBatch batch) override;
  // Sending completes inside on_batch; nothing is buffered.
  rt::awaitable<bus::AdapterResult> flush() override;
  // Stops the background tasks (each ends at its next wait: the receive task and its thread,
  // heartbeats, acknowledgements, retransmissions, re-handshakes) and waits for them, then sends
  // the acknowledgements still owed for what was received (the peer's batches this side took
  // are confirmed to it) and closes the socket. Calls in flight: an on_batch waiting for
  // acknowledgements ends with the shutdown error, as does every later on_batch; a send already
  // handed to the socket completes; polls go on serving what was received, which stays
  // pollable. Idempotent.
  // Dropping the adapter without shutdown stops and cancels the tasks without waiting.
  rt::awaitable<bus::AdapterResult> shutdown() override;
  rt::awaitable<bus::ShardPollOutcome> poll_shard(std::uint16_t shard_id, std::optional<std::string> from_id,
                                                  std::uint64_t limit) override;
  rt::awaitable<bus::ShardPollOutcome> poll_shard_into(std::uint16_t shard_id, std::optional<std::string> from_id,
                                                       std::uint64_t limit, std::vector<bus::StoredEvent> buffer) override;
  std::string_view name() const noexcept override { return "vyx"; }
  // An event is at most one full datagram of the link (what an older peer takes), in pieces
  // past the path's datagram toward a peer that joins them: the bus refuses a larger one at
  // ingest rather than losing it at the send.
  std::optional<EventSizeLimit> max_event_size() const override {
    return EventSizeLimit{kMaxEventBytes, "one datagram of the point-to-point link"};
  }
  // A poll copies received events out of this process's memory.
  bool reads_held_events() const noexcept override { return true; }
  std::optional<std::uint64_t> held_events(std::uint16_t shard_id) const noexcept override;
  rt::awaitable<bool> is_healthy() override;

  // The bound address once init created the socket.
  std::optional<vyx::transport::SocketAddress> local_address() const;
  VyxAdapterStats stats() const;

  explicit VyxAdapter(std::shared_ptr<detail::P2pLink> link) noexcept;

 private:
  std::shared_ptr<detail::P2pLink> link_;
};

// The message of the first configuration rule the record breaks, if any.
std::optional<std::string> validate_vyx_adapter_config(const bus::VyxAdapterConfig& config);

// A duration as the validation messages print it: the largest unit that keeps the number at
// least 1 (s, ms, µs, ns), with the fraction's trailing zeros dropped: 5ms, 900µs, 1.5s.
std::string format_duration(std::chrono::nanoseconds d);

// The factory a bus configuration carries (EventBusConfig::adapter_factory) so that its
// point-to-point choice builds a VyxAdapter from the choice's VyxAdapterConfig.
bus::AdapterFactory vyx_adapter_factory();

}  // namespace vyx::bus::backend::p2p
