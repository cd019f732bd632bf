/*
 * Turns the bus's error values into text: the kind picks a fixed phrase, and the kinds that carry
 * a detail append it. A phrase that stands alone leaves out detail even when it is set. The
 * functions share no state; the consumer version calls the adapter version for the error nested in
 * it.
 */
#include "bus/error.h"

namespace vyx::bus {

std::string message(const AdapterError& e) {
  switch (e.code) {
    case AdapterErrc::kTransient: return "transient error: " + e.detail;
    case AdapterErrc::kFatal: return "fatal error: " + e.detail;
    case AdapterErrc::kBackpressure: return "backend backpressure";
    case AdapterErrc::kConnection: return "connection error: " + e.detail;
    case AdapterErrc::kShutdown: return "adapter is shut down";
    case AdapterErrc::kSerialization: return "serialization error: " + e.detail;
  }
  // Reached only when code holds a value outside the enumerators, such as one cast from an
  // integer. The switch has no default, so a compiler can warn when a new kind lacks a case.
  return "unknown adapter error";
}

std::string message(const IngestionError& e) {
  switch (e.code) {
    case IngestionErrc::kBufferFull: return "backpressure: ring buffer full";
    case IngestionErrc::kSampled: return "event dropped due to sampling";
    case IngestionErrc::kUnroutable: return "event has no routable shard";
    case IngestionErrc::kShuttingDown: return "event bus is shutting down";
    case IngestionErrc::kSerialization: return "serialization error: " + e.detail;
    case IngestionErrc::kTooLarge: return "event too large: " + e.detail;
  }
  return "unknown ingestion error";
}

std::string message(const ConfigError& e) { return "invalid configuration: " + e.text; }

std::string message(const ScalingError& e) {
  switch (e.code) {
    case ScalingErrc::kInvalidPolicy: return "invalid scaling policy: " + e.detail;
    case ScalingErrc::kAtMaxShards: return "already at maximum shard count";
    case ScalingErrc::kAtMinShards: return "already at minimum shard count";
    case ScalingErrc::kInCooldown: return "scaling operation in cooldown";
    case ScalingErrc::kShardCreationFailed: return "shard creation failed: " + e.detail;
  }
  return "unknown scaling error";
}

std::string message(const ConsumerError& e) {
  switch (e.code) {
    // The prefixes nest: a connection failure reads "adapter error: connection error: " and then
    // the adapter's detail.
    case ConsumerErrc::kAdapter: return "adapter error: " + message(e.adapter);
    case ConsumerErrc::kInvalidCursor: return "invalid cursor: " + e.detail;
    case ConsumerErrc::kInvalidFilter: return "invalid filter: " + e.detail;
  }
  return "unknown consumer error";
}

}  // namespace vyx::bus
