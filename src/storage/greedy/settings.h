#pragma once

// The settings of a greedy cache runtime, their two policy enumerations with their texts, and
// the validation run before a runtime is installed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx::greedy {

// How the dispatch checks a publisher's placement intent against this node.
enum class IntentMatch : std::uint8_t {
  Disabled = 0,                // every event passes
  AnyOfLocalCapabilities = 1,  // passes when this node satisfies some intent of the table
  Strict = 2,                  // passes unless the publisher names an intent this node fails
};
// How the dispatch treats a publisher's wish to be cached beside another origin.
enum class ColocationPolicy : std::uint8_t { Ignore = 0, SoftPreference = 1, StrictRequired = 2 };

std::string_view to_text(IntentMatch m) noexcept;       // "disabled", "any_of_local_capabilities", "strict"
std::string_view to_text(ColocationPolicy p) noexcept;  // "ignore", "soft_preference", "strict_required"
// Exactly those texts; anything else is refused with the message the bindings raise.
std::expected<IntentMatch, std::string> parse_intent_match(std::string_view text);
std::expected<ColocationPolicy, std::string> parse_colocation_policy(std::string_view text);

inline constexpr std::uint64_t kMinPerChannelCapBytes = 1048576;
inline constexpr std::uint64_t kDefaultNicPeakBytesPerSec = 125000000;

struct GreedyConfig {
  // When not empty, only publishers carrying a matching "scope:" tag are cached.
  std::vector<std::string> scopes;
  // Validated and kept; no decision reads it.
  std::chrono::milliseconds proximity_max_rtt{200};
  // Byte retention of each cache file.
  std::uint64_t per_channel_cap_bytes = 104857600;
  // The registry evicts whole channels, earliest admitted first, above this total.
  std::uint64_t total_cap_bytes = 10737418240;
  // Share of the network peak given to cache writes.
  float bandwidth_budget_fraction = 0.25f;
  // Absent or 0: 125000000 bytes per second.
  std::optional<std::uint64_t> nic_peak_bytes_per_s;
  // Events processed at once; more are dropped (counted as overloaded).
  std::size_t observer_inflight_cap = 1024;
  // The default admits nothing on a node whose capability set satisfies no intent of the table
  // (the empty set the bindings pass satisfies none): "strict" or "disabled" turns caching on.
  IntentMatch intent_match = IntentMatch::AnyOfLocalCapabilities;
  ColocationPolicy colocation_policy = ColocationPolicy::SoftPreference;

  // The write budget in bytes per second: the peak times the fraction.
  double budget_bytes_per_s() const;
};

enum class GreedyConfigErrc : std::uint8_t {
  PerChannelCapTooSmall = 0,  // "greedy per_channel_cap_bytes {} below minimum {}"
  TotalCapBelowPerChannel = 1,  // "greedy total_cap_bytes {} must be ≥ per_channel_cap_bytes {}"
  BadBandwidthFraction = 2,   // "greedy bandwidth_budget_fraction {} outside (0.0, 1.0] or non-finite"
  ZeroProximity = 3,          // "greedy proximity_max_rtt must be non-zero"
};

struct GreedyConfigError {
  GreedyConfigErrc code = GreedyConfigErrc::ZeroProximity;
  std::uint64_t a = 0, b = 0;  // the two numbers of errors 0 and 1
  float fraction = 0.0f;       // error 2
  std::string message() const;
  bool operator==(const GreedyConfigError&) const = default;
};

// The first rule that fails, in the order of the codes.
std::expected<void, GreedyConfigError> validate(const GreedyConfig& config);

// The shortest decimal that reads back as the same 32-bit float ("1.01", "10", "1.5").
std::string f32_text(float v);

}  // namespace vyx::greedy
