/*
 * Converts the two policy enumerations to their texts and back, checks a configuration, and words
 * the refusals. Parsing compares the input with what to_text gives for the enumerators, so one set
 * of names serves both directions. validate returns a code and the raw numbers, and the sentence
 * is built only when message() is called. budget_bytes_per_s checks nothing itself and relies on a
 * fraction that has passed validate.
 */
#include "storage/greedy/settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace vyx::greedy {

namespace {

// The refused text in double quotes, with quotes and backslashes inside escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string f32_text(float v) {
  char buf[64];
  // With no precision given, to_chars picks the shortest text that round-trips and ignores the
  // locale. It writes no terminating null, so the string is built from the two pointers.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

std::string_view to_text(IntentMatch m) noexcept {
  switch (m) {
    case IntentMatch::Disabled:
      return "disabled";
    case IntentMatch::AnyOfLocalCapabilities:
      return "any_of_local_capabilities";
    case IntentMatch::Strict:
      return "strict";
  }
  return "strict";
}

std::string_view to_text(ColocationPolicy p) noexcept {
  switch (p) {
    case ColocationPolicy::Ignore:
      return "ignore";
    case ColocationPolicy::SoftPreference:
      return "soft_preference";
    case ColocationPolicy::StrictRequired:
      return "strict_required";
  }
  return "ignore";
}

std::expected<IntentMatch, std::string> parse_intent_match(std::string_view text) {
  // A new enumerator has to be listed here as well as in to_text, or its own text would be
  // refused.
  for (auto m : {IntentMatch::Disabled, IntentMatch::AnyOfLocalCapabilities, IntentMatch::Strict}) {
    if (text == to_text(m)) return m;
  }
  return std::unexpected(fmt::format("greedy intent_match {} unknown (expected disabled, any_of_local_capabilities, strict)",
                                     quoted(text)));
}

std::expected<ColocationPolicy, std::string> parse_colocation_policy(std::string_view text) {
  for (auto p : {ColocationPolicy::Ignore, ColocationPolicy::SoftPreference, ColocationPolicy::StrictRequired}) {
    if (text == to_text(p)) return p;
  }
  return std::unexpected(fmt::format(
      "greedy colocation_policy {} unknown (expected ignore, soft_preference, strict_required)", quoted(text)));
}

double GreedyConfig::budget_bytes_per_s() const {
  // A stored 0 is treated like an absent peak. With neither set and the default fraction, the
  // budget is 125000000 * 0.25 = 31250000 bytes per second.
  const std::uint64_t peak =
      nic_peak_bytes_per_s && *nic_peak_bytes_per_s != 0 ? *nic_peak_bytes_per_s : kDefaultNicPeakBytesPerSec;
  return static_cast<double>(peak) * static_cast<double>(bandwidth_budget_fraction);
}

std::string GreedyConfigError::message() const {
  switch (code) {
    case GreedyConfigErrc::PerChannelCapTooSmall:
      return fmt::format("greedy per_channel_cap_bytes {} below minimum {}", a, b);
    case GreedyConfigErrc::TotalCapBelowPerChannel:
      return fmt::format("greedy total_cap_bytes {} must be \u2265 per_channel_cap_bytes {}", a, b);
    case GreedyConfigErrc::BadBandwidthFraction:
      return fmt::format("greedy bandwidth_budget_fraction {} outside (0.0, 1.0] or non-finite", f32_text(fraction));
    case GreedyConfigErrc::ZeroProximity:
      return "greedy proximity_max_rtt must be non-zero";
  }
  return {};
}

std::expected<void, GreedyConfigError> validate(const GreedyConfig& c) {
  if (c.per_channel_cap_bytes < kMinPerChannelCapBytes) {
    return std::unexpected(
        GreedyConfigError{GreedyConfigErrc::PerChannelCapTooSmall, c.per_channel_cap_bytes, kMinPerChannelCapBytes});
  }
  // The per-channel cap is known to reach the minimum by now, so a total cap that passes reaches
  // it too. Equal caps pass.
  if (c.total_cap_bytes < c.per_channel_cap_bytes) {
    return std::unexpected(
        GreedyConfigError{GreedyConfigErrc::TotalCapBelowPerChannel, c.total_cap_bytes, c.per_channel_cap_bytes});
  }
  const float f = c.bandwidth_budget_fraction;
  // Refuses 0, -0.5, 1.01, infinity and NaN, while exactly 1.0 passes.
  if (!std::isfinite(f) || !(f > 0.0f) || f > 1.0f) {
    return std::unexpected(GreedyConfigError{GreedyConfigErrc::BadBandwidthFraction, 0, 0, f});
  }
  // A negative duration is refused under the same code as zero.
  if (c.proximity_max_rtt.count() <= 0) return std::unexpected(GreedyConfigError{GreedyConfigErrc::ZeroProximity});
  return {};
}

}  // namespace vyx::greedy
