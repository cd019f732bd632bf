// The refusal record of a paid tool call refused before the tool ran: machine-readable enough
// for a calling agent to decide whether to retry, requote or give up, and whether money moved.
// It travels as the "vyx-failure-schematic" response header of a 0x8006 refusal.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/rpc/codec.h"

namespace vyx::mcp {

inline constexpr std::string_view kFailureObjectTag = "vyx.payment.failure@1";
// The longest record JSON that still travels in the header.
inline constexpr std::size_t kMaxSchematicJson = 4096;

struct Recovery {
  std::string klass;  // "class"
  std::string actor;
  bool safe_to_retry = false;
  bool safe_to_requote = false;
  std::optional<std::string> next_action;
  friend bool operator==(const Recovery&, const Recovery&) = default;
};

struct FailureSchematic {
  std::string object = std::string(kFailureObjectTag);
  std::string code;
  std::string stage;
  std::string reason;
  std::string message;
  bool retryable = false;
  Recovery recovery;
  bool handler_executed = false;
  std::string funds_moved;
  std::string prior_payment;
  std::optional<std::string> quote_id;
  std::optional<std::string> tool_id;
  std::map<std::string, boost::json::value> extra;  // further top-level members, by key

  // A priced tool served without a payment admission: the provider fails closed.
  static FailureSchematic gate_missing(std::string_view tool_id);
  // A priced tool called without a usable "vyx-payment-quote" header.
  static FailureSchematic missing_quote(std::string_view tool_id);

  // Compact JSON, members in the record's order, extras after "tool_id" by key; nothing when
  // an extra member cannot be written.
  std::optional<std::string> to_json() const;
  // The read rules: an object, required members present once with their types, unknown top
  // level keys kept, unknown keys of "recovery" ignored, optional members null as absent.
  // Nothing for anything else (the "object" tag is not checked here).
  static std::optional<FailureSchematic> from_json(std::string_view text);
  friend bool operator==(const FailureSchematic&, const FailureSchematic&) = default;
};

// The record of a refusal reply: only for statuses 0x8001, 0x8005, 0x8006 and 0x8007, only
// from exactly one "vyx-failure-schematic" header (any letter case), only when it reads and its
// "object" is the record tag.
std::optional<FailureSchematic> schematic_from_error_headers(std::uint16_t status, const mesh::rpc::Headers& headers);

}  // namespace vyx::mcp
