#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Every failure the event bus reports, with its fixed texts. Each error is a small value: a
// kind and, where the kind carries one, a detail text that its message appends.
namespace vyx::bus {

// Failure of a back-end operation, and of building, flushing or shutting down a bus. The
// enumerator order is the variant index hosts see.
enum class AdapterErrc : std::uint8_t {
  kTransient,      // "transient error: <detail>"      the same call may succeed later
  kFatal,          // "fatal error: <detail>"
  kBackpressure,   // "backend backpressure"           the same call may succeed later
  kConnection,     // "connection error: <detail>"
  kShutdown,       // "adapter is shut down"
  kSerialization,  // "serialization error: <detail>"  detail is the JSON reader's or writer's text
};

struct AdapterError {
  AdapterErrc code;
  std::string detail;
  // The back end may have carried the call out although it reports a failure: it did not
  // answer in time, or the connection broke after the request was sent. A batch refused so is
  // not known to be lost.
  bool unconfirmed = false;
  // A connection error that names the cause a caller decides on: there was no session to the
  // peer, so nothing was sent (a caller reports that as no route rather than a transport fault).
  bool no_session = false;
  // A connection error whose cause is the peer's node itself: it was declared failed, or went
  // silent while the send waited on it. A caller that sent on behalf of a call to that node
  // says so in its own words.
  bool peer_lost = false;

  static AdapterError transient(std::string d) { return {AdapterErrc::kTransient, std::move(d)}; }
  static AdapterError unconfirmed_transient(std::string d) { return {AdapterErrc::kTransient, std::move(d), true}; }
  static AdapterError fatal(std::string d) { return {AdapterErrc::kFatal, std::move(d)}; }
  static AdapterError backpressure() { return {AdapterErrc::kBackpressure, {}}; }
  static AdapterError connection(std::string d) { return {AdapterErrc::kConnection, std::move(d)}; }
  static AdapterError no_session_to(std::string d) { return {AdapterErrc::kConnection, std::move(d), false, true}; }
  static AdapterError peer_lost_in(std::string d) { return {AdapterErrc::kConnection, std::move(d), false, false, true}; }
  static AdapterError shutdown() { return {AdapterErrc::kShutdown, {}}; }
  static AdapterError serialization(std::string d) {
    return {AdapterErrc::kSerialization, std::move(d)};
  }

  // Transient and Backpressure: a batch refused with them is handed over again.
  bool retryable() const noexcept {
    return code == AdapterErrc::kTransient || code == AdapterErrc::kBackpressure;
  }
  bool operator==(const AdapterError&) const = default;
};
std::string message(const AdapterError& e);

// Refusal of one ingest.
enum class IngestionErrc : std::uint8_t {
  kBufferFull,     // "backpressure: ring buffer full"
  kSampled,        // "event dropped due to sampling"
  kUnroutable,     // "event has no routable shard"
  kShuttingDown,   // "event bus is shutting down"
  kSerialization,  // "serialization error: <detail>"
  kTooLarge,       // "event too large: <detail>"     larger than the back end can ever store
};

struct IngestionError {
  IngestionErrc code;
  std::string detail;  // only for kSerialization and kTooLarge

  IngestionError(IngestionErrc c, std::string d = {}) : code(c), detail(std::move(d)) {}
  bool operator==(const IngestionError&) const = default;
};
std::string message(const IngestionError& e);

// A configuration rule that failed; the text form is "invalid configuration: <text>".
struct ConfigError {
  std::string text;
  bool operator==(const ConfigError&) const = default;
};
std::string message(const ConfigError& e);

// Failure to build the shard manager with a selection table.
enum class ScalingErrc : std::uint8_t {
  kInvalidPolicy,        // "invalid scaling policy: <detail>"
  kAtMaxShards,          // "already at maximum shard count"
  kAtMinShards,          // "already at minimum shard count"
  kInCooldown,           // "scaling operation in cooldown"
  kShardCreationFailed,  // "shard creation failed: <detail>"
};

struct ScalingError {
  ScalingErrc code;
  std::string detail;
  bool operator==(const ScalingError&) const = default;
};
std::string message(const ScalingError& e);

// Failure of a poll. The poll merger reports kInvalidCursor, and kAdapter when the read of
// every shard failed (the back end is down); single failing shards are listed in the response
// instead.
enum class ConsumerErrc : std::uint8_t {
  kAdapter,        // "adapter error: <adapter error's text>"
  kInvalidCursor,  // "invalid cursor: <detail>"
  kInvalidFilter,  // "invalid filter: <detail>"
};

struct ConsumerError {
  ConsumerErrc code;
  std::string detail;                                  // kInvalidCursor, kInvalidFilter
  AdapterError adapter{AdapterErrc::kTransient, {}};  // kAdapter

  static ConsumerError invalid_cursor(std::string d) {
    return {ConsumerErrc::kInvalidCursor, std::move(d), {}};
  }
  static ConsumerError invalid_filter(std::string d) {
    return {ConsumerErrc::kInvalidFilter, std::move(d), {}};
  }
  static ConsumerError from_adapter(AdapterError e) {
    return {ConsumerErrc::kAdapter, {}, std::move(e)};
  }
  bool operator==(const ConsumerError&) const = default;
};
std::string message(const ConsumerError& e);

}  // namespace vyx::bus
