#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "bus/error.h"
#include "compute/runtime/internal/inner.h"
#include "compute/runtime/runtime.h"
#include "core/endian.h"
#include "core/rt/time.h"
#include "mesh/identity/envelope.h"
#include "mesh/node/migration_hook.h"

namespace vyx::compute::runtime {

using daemon::hex_id;
using migration::MigrationError;
using migration::MigrationFailureReason;
using migration::MigrationMessage;
namespace msg = migration::msg;

namespace {

constexpr auto kFirstRetryPause = std::chrono::milliseconds(500);
constexpr std::uint8_t kMaxPauseShift = 5;

void abort_record(Inner& inner, std::uint64_t origin, std::string reason) {
  (void)inner.orchestrator->abort_migration_with_reason(origin, MigrationFailureReason::state_failed(std::move(reason)));
}

// The largest chunk that goes to `dest` in one packet of the path, at most the usual 7,000 bytes;
// `named` for a chunk that names its orchestrator.
std::size_t chunk_room(const mesh::node::MeshNode& node, std::uint64_t dest, bool named = false) {
  const std::size_t room = node.one_packet_event_to(dest);
  const std::size_t overhead = migration::SNAPSHOT_READY_OVERHEAD + (named ? migration::SNAPSHOT_READY_ORCHESTRATOR : 0);
  return room > overhead ? std::min(room - overhead, migration::MAX_SNAPSHOT_CHUNK_SIZE)
                         : migration::MAX_SNAPSHOT_CHUNK_SIZE;
}

constexpr std::uint8_t kChunkMessageTag = 1;  // the first byte of an encoded SnapshotReady

// The chunk index of an encoded SnapshotReady (wire.h: after the tag, the origin and seq_through).
std::optional<std::uint32_t> chunk_index_of(const Bytes& payload) {
  if (payload.size() < migration::SNAPSHOT_READY_OVERHEAD) return std::nullopt;
  return core::load_le<std::uint32_t>(payload.data() + 17);
}

// Of an encoded SnapshotReady: its chunk's bytes, and whether it names its orchestrator.
std::pair<std::size_t, bool> chunk_of(const Bytes& payload) {
  if (payload.size() < migration::SNAPSHOT_READY_OVERHEAD) return {payload.size(), false};
  const std::size_t len = core::load_le<std::uint32_t>(payload.data() + 25);
  return {len, payload.size() >= migration::SNAPSHOT_READY_OVERHEAD + len + migration::SNAPSHOT_READY_ORCHESTRATOR};
}

// With a local source: the orchestrator's chunks, rebuilt from the snapshot with the daemon's
// key pair sealed for the target, in chunks fitted to the path to it.
std::expected<std::vector<MigrationMessage>, RuntimeError> maybe_seal_chunked_snapshot(Inner& inner,
                                                                                      std::vector<MigrationMessage> list,
                                                                                      std::uint64_t origin,
                                                                                      std::uint64_t target_node) {
  if (list.empty() || !std::holds_alternative<msg::SnapshotReady>(list.front())) return list;
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return std::get<msg::SnapshotReady>(a).chunk_index < std::get<msg::SnapshotReady>(b).chunk_index;
  });
  auto seal_error = [&](std::string text) -> std::unexpected<RuntimeError> {
    const RuntimeError e = RuntimeError::from(MigrationError::state_failed(std::move(text)));
    abort_record(inner, origin, "envelope seal failed: " + message(e));
    return std::unexpected(e);
  };
  const auto joined = migration::join_snapshot(list);
  auto snap = joined ? StateSnapshot::from_bytes(*joined) : std::nullopt;
  if (!snap) return seal_error("failed to decode local snapshot for envelope sealing");
  if (snap->identity_envelope) return list;
  const auto peer = inner.node->migration_peer(target_node);
  if (!peer || peer->static_key == std::array<std::uint8_t, 32>{}) {
    return seal_error(fmt::format(
        "identity transport requested but peer X25519 static for {} is unknown (e.g. NKpsk0-responder side) \u2014 cannot "
        "seal envelope; use `transport_identity: false` to proceed unsealed",
        hex_id(target_node)));
  }
  auto kp = inner.registry->daemon_keypair(origin);
  if (!kp) return seal_error(fmt::format("identity transport requested but daemon {} has no local keypair to seal with", hex_id(origin)));
  auto env = mesh::identity::IdentityEnvelope::create(*kp, peer->static_key, snap->chain_link.to_bytes());
  if (!env) {
    return seal_error(fmt::format("identity envelope seal failed for daemon {}: {}", hex_id(origin),
                                  mesh::identity::message(env.error())));
  }
  snap->identity_envelope = *env;
  auto bytes = snap->try_to_bytes();
  if (!bytes) return seal_error(daemon::message(bytes.error()));
  auto chunks = migration::chunk_snapshot(origin, *bytes, std::get<msg::SnapshotReady>(list.front()).seq_through,
                                          chunk_room(*inner.node, target_node));
  if (!chunks) {
    abort_record(inner, origin, "rechunk after seal failed: " + migration::message(chunks.error()));
    return std::unexpected(RuntimeError::from(chunks.error()));
  }
  return std::move(*chunks);
}

}  // namespace

std::vector<MigrationMessage> fit_snapshot_chunks(const mesh::node::MeshNode& node, std::vector<MigrationMessage> chunks,
                                                  std::uint64_t dest) {
  return migration::rechunk_snapshot(std::move(chunks), chunk_room(node, dest));
}

std::vector<mesh::node::hooks::OutboundMigrationMessage> fit_outbound_chunks(
    const mesh::node::MeshNode& node, std::vector<mesh::node::hooks::OutboundMigrationMessage> out) {
  // The destinations sent a chunk larger than one fitted to the path to them (a source's chunks
  // to the target name the orchestrator, which takes room of its own).
  std::map<std::uint64_t, std::size_t> room;
  std::set<std::uint64_t> oversized;
  for (const auto& m : out) {
    if (m.payload.empty() || m.payload[0] != kChunkMessageTag) continue;
    const auto [len, named] = chunk_of(m.payload);
    auto [it, fresh] = room.try_emplace(m.dest, 0);
    if (fresh) it->second = chunk_room(node, m.dest, named);
    if (len > it->second) oversized.insert(m.dest);
  }
  if (oversized.empty()) return out;
  std::vector<bool> taken(out.size(), false);
  std::map<std::size_t, std::vector<Bytes>> replaced;
  for (const std::uint64_t dest : oversized) {
    std::vector<std::size_t> chunks;
    std::vector<MigrationMessage> decoded;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i].dest != dest) continue;
      auto m = migration::wire::decode(out[i].payload);
      if (!m || !std::holds_alternative<msg::SnapshotReady>(*m)) continue;
      chunks.push_back(i);
      decoded.push_back(std::move(*m));
    }
    const std::size_t before = decoded.size();
    auto fitted = migration::rechunk_snapshot(std::move(decoded), room[dest]);
    if (fitted.size() == before) continue;  // unchanged (or not one whole snapshot)
    std::vector<Bytes> encoded;
    encoded.reserve(fitted.size());
    for (const auto& m : fitted) {
      auto e = migration::wire::encode(m);
      if (!e) break;
      encoded.push_back(std::move(*e));
    }
    if (encoded.size() != fitted.size()) continue;
    for (std::size_t i : chunks) taken[i] = true;
    replaced[chunks.front()] = std::move(encoded);  // cut again, where the first of them was
  }
  std::vector<mesh::node::hooks::OutboundMigrationMessage> result;
  result.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (auto r = replaced.find(i); r != replaced.end()) {
      for (auto& b : r->second) result.push_back({std::move(b), out[i].dest});
    } else if (!taken[i]) {
      result.push_back(std::move(out[i]));
    }
  }
  return result;
}

namespace {

rt::awaitable<std::expected<void, RuntimeError>> send_one(std::shared_ptr<Inner> inner, std::uint64_t dest,
                                                          const MigrationMessage& m) {
  const auto peer = inner->node->migration_peer(dest);
  if (!peer || !peer->has_session) co_return std::unexpected(RuntimeError::from(MigrationError::target_unavailable(dest)));
  auto bytes = migration::wire::encode(m);
  if (!bytes) co_return std::unexpected(RuntimeError::from(bytes.error()));
  auto sent = co_await inner->node->send_subprotocol_to_node(dest, migration::SUBPROTOCOL_MIGRATION, *bytes);
  if (!sent) {
    co_return std::unexpected(
        RuntimeError::from(MigrationError::state_failed("send_subprotocol failed: " + bus::message(mesh::node::to_adapter_error(sent.error())))));
  }
  co_return std::expected<void, RuntimeError>{};
}

// Messages of the protocol travel as single datagrams: any of them can be lost (or come
// twice). The orchestrator's node therefore sends the message its record's phase waits on
// again while the phase does not move: after a few round trips of the path, then at doubling
// pauses. Every role answers a repeat as it answered the first (the source its kept snapshot,
// the target its restore, replay and activation), so a resend whose first copy arrived costs
// one more answer.
constexpr auto kResendFloor = std::chrono::milliseconds(200);
constexpr auto kResendFirstCap = std::chrono::milliseconds(1000);
constexpr auto kResendCap = std::chrono::milliseconds(3000);
constexpr std::uint64_t kResendBytesPerMs = 1000;  // a snapshot's chunks take their time at 1 MB/s

struct Resend {
  std::uint64_t dest = 0;
  std::vector<MigrationMessage> messages;  // unless `again`
  bool arm_handover = false;  // the answer may have the source's outstanding hand-over message sent again
  bool probe_handover = false;  // an answer moving nothing goes to the remote source again
  bool again = false;  // the first messages go again (a snapshot's chunks, or the ask for them)
};

// What the record waits on in `phase`, and to whom it goes; nothing where the step runs here.
std::optional<Resend> resend_for(const Inner& inner, migration::MigrationPhase phase, std::uint64_t origin,
                                 std::uint64_t source, std::uint64_t target) {
  using P = migration::MigrationPhase;
  const bool local_source = source == inner.local_node;
  Resend r;
  switch (phase) {
    case P::Snapshot:
    case P::Transfer:
      // A remote source is asked again as it was first (its chunks to the target itself, or not).
      r = {local_source ? target : source, {}, false, false, true};
      break;
    case P::Restore:
    case P::Replay:
      r = {target, {msg::BufferedEvents{origin, {}}}};
      break;
    case P::Cutover:
      // The target is asked where it stands. With the hand-over here, an answer showing the
      // outstanding message unapplied has it sent again; a remote source hears an answer that
      // moved nothing as the last one again, and sends again what went astray after it.
      if (local_source) {
        r = {target, {msg::BufferedEvents{origin, {}}}, true};
      } else {
        r = {target, {msg::BufferedEvents{origin, {}}}, false, true};
      }
      break;
    case P::Complete:
      r = {target, {msg::ActivateTarget{origin}}};
      break;
  }
  return r;
}

// A few round trips of the path to `dest`.
std::chrono::milliseconds round_trip_pause(const Inner& inner, std::uint64_t dest) {
  std::chrono::milliseconds pause = kResendFloor;
  if (auto us = inner.node->proximity_rtt_us(dest); us && *us > 0) {
    pause = std::clamp(std::chrono::milliseconds(4 * (*us / 1000 + 1)), kResendFloor, kResendFirstCap);
  }
  return pause;
}

std::chrono::milliseconds round_trip_pause(const Inner& inner, const Resend& r) { return round_trip_pause(inner, r.dest); }

std::uint64_t chunk_bytes(const std::vector<MigrationMessage>& messages) {
  std::uint64_t bytes = 0;
  for (const auto& m : messages) {
    if (const auto* c = std::get_if<msg::SnapshotReady>(&m)) bytes += c->snapshot_bytes.size();
  }
  return bytes;
}

// The longest wait before the messages go again: the round trips, and a snapshot's chunks at
// 1 MB/s. Chunks that have left this host are resent sooner (see drive_migration).
std::chrono::milliseconds first_resend_pause(const Inner& inner, const Resend& r, std::uint64_t chunks) {
  return round_trip_pause(inner, r) + std::chrono::milliseconds(chunks / kResendBytesPerMs);
}

// Rounds of a snapshot's chunks. A path narrower than the burst of a whole snapshot (a slow hop
// behind a small queue) takes the head of each burst and drops the rest, and a round sent in
// the order of the one before gets the same head through again, so that a large state never
// arrived. A round after the first therefore starts a golden-ratio step further into the
// chunks than the one before (the target keeps the chunks of earlier rounds), and is paced:
// the second at 64 MB/s, each after it at half the rate of the one before, none slower than the
// 1 MB/s the longest wait allows for. A path that takes the first burst whole (loopback, a
// clean LAN) never sees a second round; one that loses a few chunks at random sees its
// second round a little later than at full speed.
constexpr std::uint64_t kSecondRoundBytesPerMs = 64 * 1000;
// Chunks leave in runs of about this size, each run once the rate allows it.
constexpr std::size_t kPacedRunBytes = 32 * 1024;

std::uint64_t round_bytes_per_ms(std::uint32_t round) {
  return std::max(kResendBytesPerMs, kSecondRoundBytesPerMs >> std::min<std::uint32_t>(round - 1, 40));
}


// Chunks count as gone from this host once the node's socket holds no more than this unsent.
constexpr std::size_t kDrainedBytes = 256 * 1024;
constexpr auto kDrainLook = std::chrono::milliseconds(5);

// A message for this node goes through the installed handler, its answers as the receive loop
// would send them (those for this node handled here too, at most 32).
rt::awaitable<void> deliver_locally(std::shared_ptr<Inner> inner, Bytes payload) {
  std::shared_ptr<mesh::node::hooks::MigrationSubprotocolHandler> handler;
  {
    std::lock_guard lock(inner->authorization_mutex);
    handler = inner->installed_handler;
  }
  if (!handler) co_return;
  std::vector<mesh::node::hooks::OutboundMigrationMessage> queue = handler->handle_payload(payload, inner->local_node);
  std::size_t local = 0;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto m = std::move(queue[i]);
    if (m.dest != inner->local_node) {
      (void)co_await inner->node->send_subprotocol_to_node(m.dest, migration::SUBPROTOCOL_MIGRATION, m.payload);
      continue;
    }
    if (++local > 32) break;
    auto more = handler->handle_payload(m.payload, inner->local_node);
    for (auto& x : more) queue.push_back(std::move(x));
  }
}

std::shared_ptr<migration::MigrationSubprotocolHandler> migration_handler(Inner& inner) {
  std::lock_guard lock(inner.authorization_mutex);
  return inner.migration_handler;
}

// Sends what the handler returned, those for this node through it.
rt::awaitable<void> send_outbound(std::shared_ptr<Inner> inner, migration::Outbound out) {
  for (auto& m : out) {
    if (m.dest == inner->local_node) {
      co_await deliver_locally(inner, std::move(m.payload));
    } else {
      (void)co_await inner->node->send_subprotocol_to_node(m.dest, migration::SUBPROTOCOL_MIGRATION, m.payload);
    }
  }
}

}  // namespace

rt::awaitable<void> send_answers(std::shared_ptr<Inner> inner, migration::Outbound out) {
  co_await send_outbound(std::move(inner), std::move(out));
}

void send_soon(const std::shared_ptr<Inner>& inner, migration::Outbound out) {
  if (!out.empty()) inner->tasks.spawn(send_outbound(inner, std::move(out)));
}

namespace {

bool drive_current(Inner& inner, std::uint64_t origin, std::uint64_t generation) {
  std::lock_guard lock(inner.drives_mutex);
  auto it = inner.drives.find(origin);
  return it != inner.drives.end() && it->second.generation == generation;
}

// Runs `op` until it ends, or the runtime or its node shuts down (nullopt then).
template <class T>
rt::awaitable<std::optional<T>> unless_shut_down(const Inner& in, rt::awaitable<T> op) {
  auto ran = co_await in.tasks.signal().until_stopped(in.node->stop_signal().until_stopped(std::move(op)));
  if (!ran || !*ran) co_return std::nullopt;
  co_return std::move(**ran);
}

bool shutting_down(const Inner& in) { return in.tasks.stop_requested() || in.node->stop_signal().stop_requested(); }

// Where round `round` of `chunks` chunks starts: a golden-ratio step further each round.
std::size_t round_start(std::uint32_t round, std::size_t chunks) {
  const std::uint64_t turn = static_cast<std::uint64_t>(round) * 0x9E3779B97F4A7C15ull;  // round * 2^64 / phi
  return static_cast<std::size_t>((static_cast<unsigned __int128>(turn) * chunks) >> 64);
}

// Sends the chunks at `positions` of `payloads` (encoded messages) to `dest`, paced at `per_ms`
// bytes a millisecond (unpaced at 0), ending early once `go_on` says no.
rt::awaitable<void> send_chunks_at(std::shared_ptr<Inner> inner, std::uint64_t dest, const std::vector<Bytes>& payloads,
                                   std::vector<std::size_t> positions, std::uint64_t per_ms,
                                   std::function<bool()> go_on) {
  const auto began = std::chrono::steady_clock::now();
  std::uint64_t sent_bytes = 0, run = 0;
  for (const std::size_t at : positions) {
    const Bytes& p = payloads[at];
    if (per_ms && run >= kPacedRunBytes) {
      run = 0;
      const auto due = began + std::chrono::microseconds(sent_bytes * 1000 / per_ms);
      if (due > std::chrono::steady_clock::now()) co_await rt::sleep_until(due);
      if (shutting_down(*inner) || (go_on && !go_on())) break;
    }
    (void)co_await inner->node->send_subprotocol_to_node(dest, migration::SUBPROTOCOL_MIGRATION, p);
    sent_bytes += p.size();
    run += p.size();
  }
}

// The first send of a snapshot's chunks goes unpaced: a clean path takes a burst of them whole.
// A path whose jitter reorders such a burst by more than the transport's replay window (1,023
// packets) loses much of it past its first thousand or so chunks, though. So once kProbeChunks
// have gone, the target is asked which it lacks (`take_answer` hands its answer over, `answers`
// changes when one comes) and the
// send waits for the answer, a few round trips at most: one showing more than one in
// kLossyShare of those chunks missing has the rest paced at kLossyPathBytesPerMs. A target that
// does not answer leaves the send unpaced.
constexpr std::size_t kProbeChunks = 8192;
constexpr std::size_t kProbeMargin = 256;  // the last chunks before the question may come after it
constexpr std::uint64_t kLossyShare = 32;
constexpr std::uint64_t kLossyPathBytesPerMs = 100 * 1000;

using TakeAnswer = std::function<std::optional<msg::ChunksWanted>()>;

// Of the chunks below `held`, how many of those the answer's ranges (the lowest first) cover
// are missing, and how many they cover.
std::pair<std::uint64_t, std::uint64_t> missing_below(const msg::ChunksWanted& answer, std::uint64_t held) {
  std::uint64_t missing = 0, covered = 0;
  for (const auto& r : answer.ranges) {
    const std::uint64_t end = std::uint64_t{r.first} + r.count;
    covered = std::max(covered, std::min(end, held));
    if (r.first < held) missing += std::min(end, held) - r.first;
  }
  return {missing, covered};
}

// Whether a first round of `n` chunks (`total` of the snapshot, the one at kProbeChunks `at`)
// probes the path.
bool probes(std::size_t n, std::uint32_t total, std::optional<std::uint32_t> at) {
  return n == total && n >= 2 * kProbeChunks && at == kProbeChunks;
}

// Sends a snapshot's chunks in chunk order (`payloads`, encoded, or else `messages`, each
// encoded as it goes) from `from` on to `dest`, probing the path as above when `probing`; ends
// early once `go_on` says no (looked at between paced runs).
rt::awaitable<void> send_first_round(std::shared_ptr<Inner> inner, std::uint64_t dest, const std::vector<Bytes>& payloads,
                                     const std::vector<MigrationMessage>* messages, std::size_t from,
                                     std::uint64_t origin, std::uint64_t seq_through, std::uint32_t total,
                                     bool probing, TakeAnswer take_answer, rt::WatchReceiver<std::uint64_t> answers,
                                     std::function<bool()> go_on) {
  const std::size_t n = messages ? messages->size() : payloads.size();
  probing = probing && take_answer && from < kProbeChunks;
  std::uint64_t per_ms = 0, sent_bytes = 0, run = 0;
  auto began = std::chrono::steady_clock::now();
  for (std::size_t i = from; i < n; ++i) {
    if (probing && i == kProbeChunks) {
      const MigrationMessage ask = msg::RestoreComplete{origin, seq_through, msg::ChunksWanted{total, {}}};
      (void)co_await send_one(inner, dest, ask);
      // The answer comes in several messages, the last naming the chunks not sent yet (up to
      // `total`): all of it is taken here, so that none is taken later for chunks on their way.
      const auto until = std::chrono::steady_clock::now() + 2 * round_trip_pause(*inner, dest);
      std::optional<msg::ChunksWanted> answer;
      bool whole = false;
      while (!whole && std::chrono::steady_clock::now() < until && !shutting_down(*inner)) {
        if (auto part = take_answer()) {
          if (!answer) answer.emplace(msg::ChunksWanted{part->total_chunks, {}});
          // A target that numbers its messages is heard whole once each has come: the path may
          // reorder them, and the one naming the chunks not sent yet can come before the others
          // (which then went unread, the path taken for clean). One of an older build is heard
          // whole with that last one.
          for (const auto& r : part->ranges) {
            answer->ranges.push_back(r);
            if (!part->parts) whole = whole || std::uint64_t{r.first} + r.count >= total;
          }
          answer->parts = std::max(answer->parts, part->parts);
          answer->taken |= part->taken;
          if (answer->parts) whole = answer->whole();
        } else if (const auto left = until - std::chrono::steady_clock::now(); left.count() > 0) {
          (void)co_await unless_shut_down(*inner, rt::timeout(left, answers.changed()));
        }
      }
      if (answer) {
        const auto [missing, covered] = missing_below(*answer, kProbeChunks - kProbeMargin);
        if (covered > 0 && missing * kLossyShare > covered) {
          per_ms = kLossyPathBytesPerMs;
          began = std::chrono::steady_clock::now();
        }
      }
    }
    if (per_ms && run >= kPacedRunBytes) {
      run = 0;
      const auto due = began + std::chrono::microseconds(sent_bytes * 1000 / per_ms);
      if (due > std::chrono::steady_clock::now()) co_await rt::sleep_until(due);
      if (shutting_down(*inner) || (go_on && !go_on())) break;
    }
    Bytes encoded;  // one at a time: the drive keeps its own
    if (messages) {
      auto bytes = migration::wire::encode((*messages)[i]);
      if (!bytes) continue;
      encoded = std::move(*bytes);
    }
    const Bytes& p = messages ? encoded : payloads[i];
    (void)co_await inner->node->send_subprotocol_to_node(dest, migration::SUBPROTOCOL_MIGRATION, p);
    if (per_ms) {
      sent_bytes += p.size();
      run += p.size();
    }
  }
}

// Sends one round of a snapshot's chunks (encoded messages) to `dest`: round 0 in order at once,
// each later round from its own place in the list and paced, ending early once `go_on` says no.
rt::awaitable<void> send_snapshot_round(std::shared_ptr<Inner> inner, std::uint64_t dest,
                                        const std::vector<Bytes>& payloads, std::uint32_t round,
                                        std::function<bool()> go_on) {
  const std::size_t n = payloads.size();
  const std::size_t start = round == 0 ? 0 : round_start(round, n);
  std::vector<std::size_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = (start + i) % n;
  const std::uint64_t per_ms = round == 0 ? 0 : round_bytes_per_ms(round);
  co_await send_chunks_at(std::move(inner), dest, payloads, std::move(positions), per_ms, std::move(go_on));
}

}  // namespace

namespace {

// A target asked which chunks it lacks that leaves this many questions in a row unanswered
// (both lost, or a build that does not know the question) gets a round of all of them again.
constexpr std::uint32_t kMaxUnanswered = 2;

// Waits until the node's socket holds no more than kDrainedBytes unsent (at once where the
// kernel does not say), or `go_on` says no. It looks every kDrainLook: nothing signals it.
// The chunks are datagrams of their own, with no credit or acknowledgement in the transport;
// the socket turns writable only below half its send buffer (64 MiB where allowed), and Linux
// does not let the low-water mark be set (SO_SNDLOWAT); only transmit timestamps on the
// socket's error queue would tell, and the node's receive thread, which reads that socket,
// would wake for each.
rt::awaitable<void> until_drained(std::shared_ptr<Inner> inner, const std::function<bool()>& go_on) {
  while (!shutting_down(*inner) && go_on()) {
    const auto unsent = inner->node->unsent_bytes();
    if (!unsent || *unsent <= kDrainedBytes) break;
    co_await rt::sleep(kDrainLook);
  }
}

// A source sending its chunks to the target itself, once they have left: the target is asked
// which chunks of the snapshot it lacks, and its answer has those alone sent again (paced as a
// second round), until it leaves kMaxUnanswered questions in a row unanswered (it restored the
// daemon and answered its orchestrator, or never knew the question), the migration moves past
// the snapshot here, or `go_on` says no. Whether the target answered at all.
rt::awaitable<bool> mend_source_chunks(std::shared_ptr<Inner> inner, std::uint64_t dest, std::uint64_t origin,
                                       const std::vector<Bytes>& chunks, std::uint64_t seq_through,
                                       std::uint32_t total, bool ask_at_once, std::function<bool()> go_on) {
  std::vector<std::size_t> at(total, chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (auto index = chunk_index_of(chunks[i]); index && *index < total) at[*index] = i;
  }
  const auto settle = round_trip_pause(*inner, dest);
  const auto going = [&] { return !shutting_down(*inner) && go_on() && inner->source->sends_chunks_to(origin, dest); };
  auto answers = inner->source->subscribe_wanted();
  bool heard = false;
  std::uint32_t unanswered = 0;
  auto next_ask = std::chrono::steady_clock::now();
  if (!ask_at_once) {
    co_await until_drained(inner, go_on);
    next_ask = std::chrono::steady_clock::now() + settle;
  }
  while (going()) {
    if (auto wanted = inner->source->take_wanted(origin)) {
      heard = true;
      unanswered = 0;
      std::vector<std::size_t> positions;
      if (wanted->total_chunks == total) {
        for (const auto& r : wanted->ranges) {
          for (std::uint64_t i = r.first; i < std::uint64_t{r.first} + r.count && i < total; ++i) {
            if (at[i] < chunks.size()) positions.push_back(at[i]);
          }
        }
      }
      if (!positions.empty()) {
        co_await send_chunks_at(inner, dest, chunks, std::move(positions), kSecondRoundBytesPerMs, going);
        co_await until_drained(inner, go_on);
      }
      next_ask = std::chrono::steady_clock::now() + settle;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_ask) {
      if (unanswered >= kMaxUnanswered) break;
      ++unanswered;
      inner->source->note_question(origin, true);
      const MigrationMessage ask = msg::RestoreComplete{origin, seq_through, msg::ChunksWanted{total, {}}};
      (void)co_await send_one(inner, dest, ask);
      next_ask = std::chrono::steady_clock::now() + 2 * settle;
      continue;
    }
    (void)co_await unless_shut_down(*inner, rt::timeout(next_ask - now, answers.changed()));
  }
  inner->source->note_question(origin, false);
  co_return heard;
}

}  // namespace

void send_source_chunks(const std::shared_ptr<Inner>& inner, std::uint64_t dest, std::uint64_t origin,
                        std::vector<Bytes> payloads) {
  constexpr auto kForgetRoundsAfter = std::chrono::minutes(10);
  if (payloads.empty()) return;
  // Which snapshot the chunks are of: the seq_through and total of the first (every chunk of one
  // snapshot carries the same).
  const auto head = migration::wire::decode(payloads.front());
  const auto* first = head ? std::get_if<msg::SnapshotReady>(&*head) : nullptr;
  if (!first) return;
  const std::uint64_t seq_through = first->seq_through;
  const std::uint32_t total = first->total_chunks;
  const auto now = std::chrono::steady_clock::now();
  std::uint32_t round = 0;
  std::uint64_t generation = 0;
  // Whether the target is asked which chunks it lacks after this round, and in place of it.
  bool ask = false, ask_only = false;
  {
    std::lock_guard lock(inner->chunk_rounds_mutex);
    std::erase_if(inner->chunk_rounds,
                  [&](const auto& e) { return !e.second.sending && now - e.second.last > kForgetRoundsAfter; });
    auto& r = inner->chunk_rounds[{dest, origin}];
    const bool same = r.sent > 0 && r.seq_through == seq_through && r.total == total;
    if (same && r.sending) return;
    if (!same) {
      r.sent = 0;
      r.heard = false;
      r.asks = true;
    }
    ask = r.asks && total > 1 && payloads.size() == total && inner->source->sends_chunks_to(origin, dest);
    ask_only = ask && r.heard;
    round = ask_only ? r.sent : r.sent++;
    generation = ++r.generation;
    r.sending = true;
    r.seq_through = seq_through;
    r.total = total;
    r.last = now;
  }
  auto current = [inner, dest, origin, generation] {
    std::lock_guard lock(inner->chunk_rounds_mutex);
    auto it = inner->chunk_rounds.find({dest, origin});
    return it != inner->chunk_rounds.end() && it->second.generation == generation;
  };
  inner->tasks.spawn([](std::shared_ptr<Inner> in, std::uint64_t to, std::uint64_t of, std::vector<Bytes> chunks,
                        std::uint32_t n, std::uint64_t gen, std::function<bool()> go_on, std::uint64_t seq,
                        std::uint32_t count, bool asking, bool asking_only) -> rt::awaitable<void> {
    if (asking && n == 0) {
      TakeAnswer answer = [in, of] { return in->source->take_wanted(of); };
      const bool probing =
          probes(chunks.size(), count, chunks.size() > kProbeChunks ? chunk_index_of(chunks[kProbeChunks]) : std::nullopt);
      co_await send_first_round(in, to, chunks, nullptr, 0, of, seq, count, probing, std::move(answer),
                                in->source->subscribe_wanted(), go_on);
    } else if (!asking_only) {
      co_await send_snapshot_round(in, to, chunks, n, go_on);
    }
    bool heard = false;
    if (asking) heard = co_await mend_source_chunks(in, to, of, chunks, seq, count, asking_only, go_on);
    std::lock_guard lock(in->chunk_rounds_mutex);
    if (auto it = in->chunk_rounds.find({to, of}); it != in->chunk_rounds.end() && it->second.generation == gen) {
      it->second.sending = false;
      it->second.last = std::chrono::steady_clock::now();
      if (asking) {
        it->second.heard = it->second.heard || heard;
        it->second.asks = it->second.heard;
      }
    }
  }(inner, dest, origin, std::move(payloads), round, generation, std::move(current), seq_through, total, ask, ask_only));
}

namespace {

// Follows one start of a migration until its record is gone (completed, failed, aborted), a
// later start replaced it, or the runtime or its node shuts down.
rt::awaitable<void> drive_migration(std::shared_ptr<Inner> inner, std::uint64_t origin, std::uint64_t source,
                                    std::uint64_t target, std::uint64_t generation, std::vector<MigrationMessage> first) {
  auto changes = inner->orchestrator->subscribe_changes();
  std::optional<migration::MigrationPhase> phase;
  std::optional<std::uint64_t> handed_over;
  std::chrono::milliseconds pause{0};
  std::chrono::milliseconds cap = kResendCap;
  auto next = std::chrono::steady_clock::now();
  // Snapshot chunks sent by this node may still sit in its socket: once they have left, they are
  // sent again `settle` later (a few round trips, doubling each round) if the record has not
  // moved, instead of after their size at 1 MB/s. A large state over a lossy path otherwise took
  // a minute or more a round: each chunk is several datagrams, and some of them are lost.
  bool draining = false;
  std::chrono::milliseconds settle{0};
  // The first messages as they go again, and the bytes of chunks among them.
  std::vector<Bytes> first_wire;
  // Of a snapshot's chunks among them: where each chunk index is in first_wire, and the
  // snapshot's seq_through and total, for asking the target which chunks it lacks.
  std::map<std::uint32_t, std::size_t> chunk_at;
  std::uint64_t chunks_seq = 0;
  std::uint32_t chunks_total = 0;
  for (const auto& m : first) {
    auto bytes = migration::wire::encode(m);
    if (!bytes) continue;
    if (const auto* c = std::get_if<msg::SnapshotReady>(&m)) {
      chunk_at.emplace(c->chunk_index, first_wire.size());
      chunks_seq = c->seq_through;
      chunks_total = c->total_chunks;
    }
    first_wire.push_back(std::move(*bytes));
  }
  // A target that answers the question for the chunks it lacks gets those alone again; one
  // that leaves kMaxUnanswered questions in a row unanswered (both lost) gets a round of all of
  // them, as before the question, and one that never answered the first of them (a build that
  // does not know the question) is not asked again.
  std::uint32_t unanswered = 0;
  bool heard = false;
  const bool may_ask = chunks_total > 1 && chunk_at.size() == chunks_total;
  const std::uint64_t first_chunks = chunk_bytes(first);
  first.clear();
  std::uint32_t round = 0;  // rounds of the first messages sent so far after the first
  while (!shutting_down(*inner)) {
    if (!drive_current(*inner, origin, generation)) co_return;
    const auto status = inner->orchestrator->status(origin);
    if (!status) break;
    auto plan = resend_for(*inner, *status, origin, source, target);
    const std::uint64_t plan_chunks = plan && plan->again ? first_chunks : 0;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::uint64_t> progress;
    if (*status == migration::MigrationPhase::Cutover) {
      progress = source == inner->local_node ? inner->source->handed_over(origin)
                                             : inner->orchestrator->handover_answers(origin);
    }
    std::optional<std::pair<std::uint64_t, msg::ChunksWanted>> wanted;
    if (*status == migration::MigrationPhase::Transfer && status == phase) wanted = inner->orchestrator->take_wanted(origin);
    if (wanted && plan && plan->again && plan->dest != inner->local_node) {
      // The target's answer: the chunks it lacks go again, and the question follows once they
      // have left.
      unanswered = 0;
      heard = true;
      std::vector<std::size_t> positions;
      std::uint64_t bytes = 0;
      if (wanted->first == chunks_seq && wanted->second.total_chunks == chunks_total) {
        for (const auto& r : wanted->second.ranges) {
          for (std::uint64_t i = r.first; i < std::uint64_t{r.first} + r.count && i < chunks_total; ++i) {
            if (auto it = chunk_at.find(static_cast<std::uint32_t>(i)); it != chunk_at.end()) {
              positions.push_back(it->second);
              bytes += first_wire[it->second].size();
            }
          }
        }
      }
      if (!positions.empty()) {
        const auto waited_in = *status;
        co_await send_chunks_at(inner, plan->dest, first_wire, std::move(positions), kSecondRoundBytesPerMs, [&] {
          return drive_current(*inner, origin, generation) && inner->orchestrator->status(origin) == waited_in;
        });
        next = std::chrono::steady_clock::now() + first_resend_pause(*inner, *plan, bytes);
        draining = true;
        settle = round_trip_pause(*inner, *plan);
      }
    } else if (status != phase || progress != handed_over) {
      // The record (or the hand-over) moved: what it waits on now went out with the move.
      phase = status;
      handed_over = progress;
      pause = plan ? first_resend_pause(*inner, *plan, plan_chunks) : kResendCap;
      cap = std::max(kResendCap, pause);
      next = now + pause;
      draining = plan && plan->dest != inner->local_node && plan_chunks > 0;
      if (draining) settle = round_trip_pause(*inner, *plan);
    } else if (now >= next && *status == migration::MigrationPhase::Cutover && inner->orchestrator->settling(origin)) {
      // Ended in Cutover: the source is asked again whether it kept the daemon. One that never
      // answers leaves the target's copy as it is.
      if (auto question = inner->orchestrator->settle_question(origin, migration::kMaxSettleAsks)) {
        // Named: g++ 12 destroys a temporary with a destructor in a co_await expression twice.
        const MigrationMessage ask = msg::MigrationFailed{origin, std::move(*question), msg::Settle::Ask};
        (void)co_await send_one(inner, source, ask);
      } else {
        abort_record(*inner, origin, "the source did not say whether it kept the daemon");
      }
      pause = std::min(pause * 2, cap);
      next = std::chrono::steady_clock::now() + pause;
    } else if (now >= next && plan) {
      if (plan->arm_handover) inner->source->arm_resend(origin);
      if (plan->probe_handover) inner->orchestrator->note_handover_probe(origin);
      if (plan->again && plan->dest != inner->local_node && plan_chunks > 0 && may_ask && unanswered < kMaxUnanswered &&
          (heard || round == 0)) {
        // The target is asked which chunks it lacks; its answer (above) has those sent again.
        ++unanswered;
        const MigrationMessage ask =
            msg::RestoreComplete{origin, chunks_seq, msg::ChunksWanted{chunks_total, {}}};
        (void)co_await send_one(inner, plan->dest, ask);
        next = std::chrono::steady_clock::now() + 2 * round_trip_pause(*inner, *plan);
        continue;
      } else if (plan->again && plan->dest != inner->local_node) {
        if (plan_chunks > 0) unanswered = 0;
        // Chunks go in a round of their own (sent from a new place, paced), which ends early
        // once the record has moved or this drive is no longer the migration's.
        const auto waited_in = *status;
        const std::uint32_t this_round = plan_chunks ? ++round : 0;
        co_await send_snapshot_round(inner, plan->dest, first_wire, this_round, [&] {
          return drive_current(*inner, origin, generation) && inner->orchestrator->status(origin) == waited_in;
        });
      } else if (plan->again) {
        for (const auto& bytes : first_wire) co_await deliver_locally(inner, bytes);
      } else {
        for (const auto& m : plan->messages) {
          if (plan->dest == inner->local_node) {
            auto bytes = migration::wire::encode(m);
            if (bytes) co_await deliver_locally(inner, std::move(*bytes));
          } else {
            (void)co_await send_one(inner, plan->dest, m);
          }
        }
      }
      pause = std::min(pause * 2, cap);
      next = std::chrono::steady_clock::now() + pause;
      if (plan->dest != inner->local_node && plan_chunks > 0) {
        // A paced round backs off by its own rate, which halves each round: the next follows
        // once a few round trips have shown that this one did not complete the snapshot.
        draining = true;
        settle = round_trip_pause(*inner, *plan);
      }
    }
    if (draining) {
      const auto unsent = inner->node->unsent_bytes();
      if (!unsent) {
        draining = false;  // the kernel does not say: the longest wait stands
      } else if (*unsent <= kDrainedBytes) {
        next = std::min(next, std::chrono::steady_clock::now() + settle);
        draining = false;
      }
    }
    auto left = next - std::chrono::steady_clock::now();
    if (draining) left = std::min<std::chrono::steady_clock::duration>(left, kDrainLook);
    if (left > std::chrono::steady_clock::duration::zero()) {
      (void)co_await unless_shut_down(*inner, rt::timeout(left, changes.changed()));
    }
  }
  std::lock_guard lock(inner->drives_mutex);
  if (auto it = inner->drives.find(origin); it != inner->drives.end() && it->second.generation == generation) {
    inner->drives.erase(it);
  }
}

void start_drive(const std::shared_ptr<Inner>& inner, std::uint64_t origin, std::uint64_t source, std::uint64_t target,
                 std::vector<MigrationMessage> first) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(inner->drives_mutex);
    generation = inner->next_drive++;
    inner->drives[origin] = Inner::Drive{generation};
  }
  inner->tasks.spawn(drive_migration(inner, origin, source, target, generation, std::move(first)));
}

// Ends a migration whose wait ran out so that exactly one live copy remains
// (MigrationSubprotocolHandler::end_migration).
rt::awaitable<void> end_timed_out(std::shared_ptr<Inner> inner, std::uint64_t origin, migration::MigrationPhase phase) {
  const auto reason =
      MigrationFailureReason::state_failed(fmt::format("migration timed out in phase {}", migration::to_string(phase)));
  auto handler = migration_handler(*inner);
  if (!handler) {
    abort_record(*inner, origin, "timeout");
    co_return;
  }
  auto out = handler->end_migration(origin, reason);
  if (out) co_await send_outbound(inner, std::move(*out));
}

enum class StartKind : std::uint8_t { First, Retry };

// Steps shared by the first start and the re-starts after NotReady.
rt::awaitable<std::expected<void, RuntimeError>> open_and_send(std::shared_ptr<Inner> inner, std::uint64_t origin,
                                                               std::uint64_t source, std::uint64_t target,
                                                               MigrationOpts opts, StartKind kind) {
  auto list = inner->orchestrator->start_migration(origin, source, target);
  if (!list) co_return std::unexpected(RuntimeError::from(list.error()));
  if (opts.transport_identity) {
    auto sealed = maybe_seal_chunked_snapshot(*inner, std::move(*list), origin, target);
    if (!sealed) co_return std::unexpected(sealed.error());
    list = std::move(*sealed);
  }
  if (source == inner->local_node) list = fit_snapshot_chunks(*inner->node, std::move(*list), target);
  const bool first = kind == StartKind::First;
  // Every target refuses a reassembly past this cap: such a snapshot can never arrive.
  std::uint64_t snapshot_bytes = 0;
  for (const auto& m : *list) {
    if (const auto* c = std::get_if<msg::SnapshotReady>(&m)) snapshot_bytes += c->snapshot_bytes.size();
  }
  if (snapshot_bytes > migration::kMaxReassemblyBytes) {
    const auto too_large = MigrationError::snapshot_too_large(snapshot_bytes, migration::kMaxReassemblyBytes);
    abort_record(*inner, origin, migration::message(too_large));
    co_return std::unexpected(RuntimeError::from(too_large));
  }
  if (list->empty()) {
    abort_record(*inner, origin, first ? "orchestrator returned no messages" : "orchestrator returned no retry messages");
    co_return std::unexpected(RuntimeError::from(MigrationError::state_failed(
        first ? "orchestrator returned no migration messages" : "orchestrator returned no migration messages on retry")));
  }
  std::uint64_t dest = 0;
  if (std::holds_alternative<msg::TakeSnapshot>(list->front())) {
    dest = source;
  } else if (std::holds_alternative<msg::SnapshotReady>(list->front())) {
    dest = target;
  } else {
    abort_record(*inner, origin, first ? "unexpected initial message" : "unexpected retry message");
    co_return std::unexpected(RuntimeError::from(MigrationError::state_failed(
        (first ? "orchestrator returned unexpected initial migration message: " : "unexpected retry initial message: ") +
        migration::debug_string(list->front()))));
  }
  // A large snapshot's chunks after the first go as a first round that probes the path.
  const auto* head = std::get_if<msg::SnapshotReady>(&list->front());
  const auto index_at = [&](std::size_t i) -> std::optional<std::uint32_t> {
    const auto* c = i < list->size() ? std::get_if<msg::SnapshotReady>(&(*list)[i]) : nullptr;
    return c ? std::optional(c->chunk_index) : std::nullopt;
  };
  const bool probe = head && probes(list->size(), head->total_chunks, index_at(kProbeChunks));
  for (const auto& m : *list) {
    auto sent = co_await send_one(inner, dest, m);
    if (!sent) {
      // Nobody follows a record whose first messages did not leave: it would stay for ever
      // (and keep the daemon's deliveries captured on its source).
      abort_record(*inner, origin, (first ? "initial send failed: " : "retry send failed: ") + message(sent.error()));
      co_return sent;
    }
    if (probe) break;
  }
  if (probe) {
    const std::uint64_t seq = head->seq_through;
    TakeAnswer answer = [inner, origin, seq]() -> std::optional<msg::ChunksWanted> {
      auto w = inner->orchestrator->take_wanted(origin);
      if (!w || w->first != seq) return std::nullopt;
      return std::move(w->second);
    };
    co_await send_first_round(inner, dest, {}, &*list, 1, origin, seq, head->total_chunks, true, std::move(answer),
                              inner->orchestrator->subscribe_changes(), nullptr);
  }
  start_drive(inner, origin, source, target, std::move(*list));
  co_return std::expected<void, RuntimeError>{};
}

}  // namespace

rt::awaitable<std::expected<void, RuntimeError>> DaemonRuntime::send_migration_message(std::uint64_t dest,
                                                                                       MigrationMessage message) {
  co_return co_await send_one(inner_, dest, message);
}

rt::awaitable<std::expected<MigrationHandle, RuntimeError>> DaemonRuntime::start_migration(std::uint64_t origin,
                                                                                          std::uint64_t source_node,
                                                                                          std::uint64_t target_node) {
  co_return co_await start_migration_with(origin, source_node, target_node, MigrationOpts{});
}

rt::awaitable<std::expected<MigrationHandle, RuntimeError>> DaemonRuntime::start_migration_with(std::uint64_t origin,
                                                                                               std::uint64_t source_node,
                                                                                               std::uint64_t target_node,
                                                                                               MigrationOpts opts) {
  if (auto refused = inner_->refuse_unless_ready()) co_return std::unexpected(*refused);
  {
    std::lock_guard lock(inner_->failure_mutex);
    inner_->failure_reasons.erase(origin);
  }
  // A member of the runtime's tasks: a caller that stops waiting leaves the start to go on,
  // so that no record is left whose first messages were cut off half-sent.
  auto start = inner_->tasks.spawn(open_and_send(inner_, origin, source_node, target_node, opts, StartKind::First));
  auto started = member_outcome(co_await start.result());
  if (!started) co_return std::unexpected(started.error());
  co_return MigrationHandle(opts, inner_, origin, source_node, target_node);
}

namespace {

// A restored copy's question for its migration's outcome (see MigrationTargetHandler): the
// first a second after the target's last answer, then at doubling pauses up to kOutcomeAskCap,
// for as long as the copy waits; a copy orphaned by its orchestrator's failure asks
// kOrphanedAsks times each time that node is heard from again, the first at once, and one
// orphaned by a third node's failure asks the source at these pauses, the first at once.
constexpr auto kFirstOutcomeAsk = std::chrono::milliseconds(1000);
constexpr auto kOutcomeAskCap = std::chrono::milliseconds(5000);
constexpr int kOrphanedAsks = 5;

rt::awaitable<void> ask_for_outcome(std::shared_ptr<Inner> inner, std::uint64_t origin,
                                    migration::MigrationTargetHandler::Cell cell) {
  auto handler = migration_handler(*inner);
  if (!handler) co_return;
  auto changes = inner->target->subscribe_changes();
  auto seen = handler->awaited_outcome(origin, cell);
  auto pause = kFirstOutcomeAsk;
  auto next = std::chrono::steady_clock::now() + pause;
  int orphaned_asks = 0;
  while (!shutting_down(*inner)) {
    const auto now_seen = handler->awaited_outcome(origin, cell);
    if (!now_seen.waiting) break;
    const auto now = std::chrono::steady_clock::now();
    if (now_seen.heard_again != seen.heard_again) {
      pause = kFirstOutcomeAsk;
      next = now;
      orphaned_asks = kOrphanedAsks;
    } else if (now_seen.asks_source && !seen.asks_source) {
      // Orphaned by a third node's loss: the source is asked at once.
      pause = kFirstOutcomeAsk;
      next = now;
    } else if (now_seen.answered != seen.answered) {
      // It just answered its orchestrator, which is therefore still driving the migration.
      pause = kFirstOutcomeAsk;
      next = now + pause;
    }
    seen = now_seen;
    const bool may_ask = !now_seen.orphaned || orphaned_asks > 0 || now_seen.asks_source;
    if (may_ask && now >= next) {
      if (auto question = handler->outcome_question(origin, cell)) {
        (void)co_await unless_shut_down(
            *inner, inner->node->send_subprotocol_to_node(question->dest, migration::SUBPROTOCOL_MIGRATION,
                                                          question->payload));
      }
      if (now_seen.orphaned && !now_seen.asks_source) --orphaned_asks;
      next = std::chrono::steady_clock::now() + pause;
      pause = std::min(pause * 2, kOutcomeAskCap);
      continue;
    }
    if (may_ask) {
      (void)co_await unless_shut_down(*inner, rt::timeout(next - now, changes.changed()));
    } else {
      (void)co_await unless_shut_down(*inner, changes.changed());
    }
  }
}

}  // namespace

void ask_for_outcome_until_known(const std::shared_ptr<Inner>& inner, std::uint64_t origin) {
  if (auto cell = inner->target->find(origin)) inner->tasks.spawn(ask_for_outcome(inner, origin, std::move(cell)));
}

namespace {

// Why a wait on a migration whose record stays must end: the runtime or its node shut down, and
// nothing moves the record again (the failure detector that would report the target stops with
// the node).
std::optional<RuntimeError> shut_down_under(const Inner& in, MigrationPhase phase) {
  if (in.load_state() == RuntimeState::ShuttingDown) return RuntimeError::of(RuntimeError::Kind::RuntimeShutDown);
  if (in.node->stop_signal().stop_requested()) {
    return RuntimeError::from(
        MigrationError::state_failed(fmt::format("the node shut down in phase Some({})", migration::to_string(phase))));
  }
  return std::nullopt;
}

}  // namespace

std::optional<MigrationPhase> MigrationHandle::phase() const { return inner_->orchestrator->status(origin_); }

rt::awaitable<std::optional<MigrationPhase>> MigrationHandle::next_phase(MigrationPhase last) const {
  auto changes = inner_->orchestrator->subscribe_changes();
  for (;;) {
    const auto status = inner_->orchestrator->status(origin_);
    if (!status || *status != last) co_return status;
    // After a shutdown no phase follows: the phases end as they do once the record is gone.
    if (shut_down_under(*inner_, *status)) co_return std::nullopt;
    auto woke = co_await unless_shut_down(*inner_, changes.changed());
    if (woke && !*woke) co_return inner_->orchestrator->status(origin_);
  }
}

rt::awaitable<std::expected<std::optional<MigrationFailureReason>, RuntimeError>> MigrationHandle::attempt(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Result = std::expected<std::optional<MigrationFailureReason>, RuntimeError>;
  // Subscribed before each status read: a change after the read wakes the wait.
  auto changes = inner_->orchestrator->subscribe_changes();
  for (;;) {
    const auto status = inner_->orchestrator->status(origin_);
    if (!status) {
      std::lock_guard lock(inner_->failure_mutex);
      auto it = inner_->failure_reasons.find(origin_);
      if (it == inner_->failure_reasons.end()) co_return Result{std::nullopt};
      // Kept until the origin's next start: every wait on this migration reports it.
      co_return Result{it->second};
    }
    // In Complete the source gave the daemon up, and the target has yet to take ActivateTarget
    // (the drive sends it again until the target's ActivateAck removes the record): the wait
    // ends with that answer, so a delivery to the target after it finds its copy active.
    if (auto stopped = shut_down_under(*inner_, *status)) co_return std::unexpected(std::move(*stopped));
    const auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) {
      co_await end_timed_out(inner_, origin_, *status);
      co_return std::unexpected(RuntimeError::from(MigrationError::state_failed(
          fmt::format("migration timed out in phase Some({})", migration::to_string(*status)))));
    }
    // A shutdown ends the wait, and the next look at the record says so.
    if (deadline) {
      (void)co_await unless_shut_down(*inner_, rt::timeout(*deadline - now, changes.changed()));
    } else {
      auto woke = co_await unless_shut_down(*inner_, changes.changed());
      if (woke && !*woke) co_return Result{std::nullopt};
    }
  }
}

rt::awaitable<std::expected<void, RuntimeError>> MigrationHandle::wait_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> retry_deadline;
  if (opts_.retry_not_ready) retry_deadline = start + *opts_.retry_not_ready;
  std::uint8_t attempts = 1;
  for (;;) {
    auto outcome = co_await attempt(deadline);
    if (!outcome) co_return std::unexpected(outcome.error());
    if (!outcome->has_value()) co_return std::expected<void, RuntimeError>{};
    const MigrationFailureReason reason = std::move(**outcome);
    if (reason.code != MigrationFailureReason::Code::NotReady) co_return std::unexpected(RuntimeError::failure(reason));
    if (!opts_.retry_not_ready) co_return std::unexpected(RuntimeError::failure(reason));
    const auto now = std::chrono::steady_clock::now();
    if ((deadline && now >= *deadline) || now >= *retry_deadline) {
      co_return std::unexpected(RuntimeError::failure(MigrationFailureReason::not_ready_timeout(attempts)));
    }
    co_await rt::sleep(kFirstRetryPause * (1u << std::min<std::uint8_t>(attempts - 1, kMaxPauseShift)));
    if (attempts < 255) ++attempts;
    {
      std::lock_guard lock(inner_->failure_mutex);
      inner_->failure_reasons.erase(origin_);
    }
    auto restarted = co_await open_and_send(inner_, origin_, source_, target_, opts_, StartKind::Retry);
    if (!restarted) co_return restarted;
  }
}

rt::awaitable<std::expected<void, RuntimeError>> MigrationHandle::wait_with_timeout(std::chrono::milliseconds timeout) {
  co_return co_await wait_until(std::chrono::steady_clock::now() + timeout);
}

rt::awaitable<std::expected<void, RuntimeError>> MigrationHandle::cancel() {
  const auto reason = MigrationFailureReason::state_failed("cancel requested");
  auto handler = migration_handler(*inner_);
  if (!handler) co_return std::unexpected(RuntimeError::of(RuntimeError::Kind::RuntimeShutDown));
  std::expected<migration::Outbound, MigrationError> out;
  {
    // The reason is stored with the abort under one lock: a wait that finds the record gone
    // finds the reason too. A cancel that comes after the source gave the daemon up leaves the
    // migration to complete; one that ends it in Cutover with a remote source settles it first
    // (end_migration), and the source's answer brings this reason back.
    std::lock_guard lock(inner_->failure_mutex);
    out = handler->end_migration(origin_, reason);
    if (out && !inner_->orchestrator->status(origin_)) inner_->failure_reasons.insert_or_assign(origin_, reason);
  }
  if (!out) co_return std::unexpected(RuntimeError::from(out.error()));
  co_await send_outbound(inner_, std::move(*out));
  co_return std::expected<void, RuntimeError>{};
}

}  // namespace vyx::compute::runtime
