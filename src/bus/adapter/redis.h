#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bus/adapter/adapter.h"
#include "bus/adapter/redis_connection.h"
#include "bus/adapter/redis_url.h"
#include "bus/config.h"
#include "core/rt/mutex.h"

namespace vyx::bus {

// The stream entry of one event: field "d" holds the record, field "dedup_id" the
// de-duplication id "<nonce hex>:<shard>:<sequence_start>:<index>".
//
// The record is {"r":<raw>,"t":<insertion_ts>,"s":<shard_id>} with the raw bytes unchanged
// when they are exactly one JSON value (no surrounding white space). Any other raw text is
// carried as a JSON string, {"r":"<text>","t":..,"s":..,"e":"text"}, and bytes that are not
// UTF-8 as Base64, "e":"base64", so that every record reads back as exactly what was
// ingested.
inline constexpr std::string_view kRecordField = "d";
inline constexpr std::string_view kDedupField = "dedup_id";

// A record read back: the raw payload, its timestamp and shard.
struct StoredRecord {
  Bytes raw;
  std::uint64_t insertion_ts = 0;
  std::uint16_t shard_id = 0;
};

// The Redis or Valkey stream back end: one stream per shard, "<prefix>:shard:<id>". All
// traffic goes over one multiplexed connection, opened by init, whose start-up commands share
// the client's connect time-out; every command after init is bounded by command_timeout: a
// PING in all, a write or a read by the silence while it waits (a large page that is still
// arriving is waited for). flush confirms that the server answers; shutdown only marks the
// adapter shut down.
class RedisAdapter final : public Adapter {
 public:
  // Parses the URL; opens nothing.
  static std::expected<std::unique_ptr<RedisAdapter>, AdapterError> create(RedisAdapterConfig config);

  rt::awaitable<AdapterResult> init() override;
  rt::awaitable<AdapterResult> on_batch(SharedBatch batch) override;
  rt::awaitable<AdapterResult> flush() override;
  rt::awaitable<AdapterResult> shutdown() override;
  // At most limit events, and about config().max_page_bytes of entries (at most half what the
  // server holds of a reply for a client): a page whose next entries would likely pass the
  // budget ends early, with has_more set.
  rt::awaitable<ShardPollOutcome> poll_shard(std::uint16_t shard_id, std::optional<std::string> from_id,
                                             std::uint64_t limit) override;
  std::string_view name() const noexcept override { return "redis"; }
  rt::awaitable<bool> is_healthy() override;
  // The server's proto-max-bulk-len (read by init and again whenever the connection is made
  // again, as a server started again may have lower limits; 512 MiB when it does not tell), or its
  // client-query-buffer-limit less an argument's CRLF, or three quarters of its output limit of
  // a client (an entry read back must fit) where that is smaller, less the record's framing, which bounds the record's "r" member: the event itself when it is one
  // JSON value, else its JSON string or its base64 text (stored_size).
  std::optional<EventSizeLimit> max_event_size() const override;
  const std::atomic<std::uint64_t>* live_event_bound() const noexcept override;
  std::uint64_t stored_size(ByteView raw) const override { return stored_payload_size(raw); }
  // The size of the "r" member that append_record writes for these bytes.
  static std::uint64_t stored_payload_size(ByteView raw);

  // The stream key of a shard, formatted once and shared.
  std::shared_ptr<const std::string> stream_key(std::uint16_t shard_id);

  static std::string serialize_event(const InternalEvent& event);
  // The same record, appended to rec.
  static void append_record(std::string& rec, const InternalEvent& event);
  // The record's parts, or why it cannot be read (such entries are skipped by reads).
  static std::expected<StoredRecord, std::string> deserialize_event(std::string_view record);
  // "<nonce hex>:<shard>:<sequence_start>:" — the id of event i is this text and i.
  static std::string dedup_prefix(const Batch& batch);

  // The batch's transaction as written: MULTI, one XADD per event in order, EXEC.
  std::string format_transaction(const Batch& batch, std::string_view key) const;

  // What reads have shown of a shard's stream: its largest entry (id and fields, in bytes) and
  // how many entries were read in all (re-reads count again).
  struct StreamSizes {
    std::uint64_t largest = 0;
    std::uint64_t entries = 0;
    StreamSizes with(const StreamSizes& more) const;
  };
  // A round's read count grows at most this many times what reads have shown so far.
  static constexpr std::uint64_t kReadGrowth = 8;
  // The COUNT of a page's next read from what a sample of entries showed: as many entries as
  // budget_left holds at the sample's largest size (at least one, at most wanted, at most
  // kReadGrowth times the sample), and one when there is no sample.
  static std::uint64_t read_count(const StreamSizes& sizes, std::uint64_t budget_left, std::uint64_t wanted);
  StreamSizes stream_sizes(std::uint16_t shard_id) const;

  const RedisAdapterConfig& config() const noexcept { return config_; }
  const RedisEndpoint& endpoint() const noexcept { return endpoint_; }
  std::shared_ptr<RedisConnection> connection() const;

 private:
  RedisAdapter(RedisAdapterConfig config, RedisEndpoint endpoint);
  std::expected<std::shared_ptr<RedisConnection>, AdapterError> gate() const;
  // A batch holding an event past the server's limits as they stand now (a server started
  // again with lower ones after the bus took the event in) is refused whole, before anything
  // is written: written, the event would make the server close the connection, failing every
  // request on it, at each retry.
  std::optional<AdapterError> refuse_oversized(const Batch& batch) const;
  void note_stream_sizes(std::uint16_t shard_id, const StreamSizes& seen);

  RedisAdapterConfig config_;
  RedisEndpoint endpoint_;
  mutable std::mutex conn_mutex_;
  std::shared_ptr<RedisConnection> conn_;
  std::shared_mutex keys_mutex_;
  std::unordered_map<std::uint16_t, std::shared_ptr<const std::string>> stream_keys_;
  std::atomic<bool> initialized_{false};
  // What the server's limits allow, read by init and by each reconnection of the connection
  // (which shares it, so that it lives as long as either).
  struct ServerLimits;
  std::shared_ptr<ServerLimits> limits_;
  rt::Mutex read_turn_;
  mutable std::mutex sizes_mutex_;
  std::unordered_map<std::uint16_t, StreamSizes> stream_sizes_;
};

// Whether the replies to a batch's transaction of `commands` XADD are exactly those of a
// transaction that went through: OK, QUEUED for each command, an array of as many entry ids.
bool is_plain_transaction_ack(std::string_view replies, std::size_t commands);

// Whether a write failure may succeed when retried (see the adapter's classification).
bool is_transient_write_error(const RedisError& e);
bool is_transient_error_code(std::string_view code);           // an error reply, exact codes
bool is_transient_single_error_prefix(std::string_view code);  // a single reply, by prefix

// Text with invalid UTF-8 sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vyx::bus
