// The caller's spend gate, shared by every paying process that names the same policy file: the
// operator's limits, the running per-day totals by network and asset, the spend held for each
// quote being paid, and the approvals an operator grants.
//
// File: one compact JSON object, written whole by every change, keys in the order
//   {"defaults":{...},"per_capability":{...},"counters":{...},"approvals":{...},"reservations":{...}}
// with every map ordered by the bytes of its keys. Amounts are decimal strings, never numbers.
// A counter key is "<day>|<network>|<asset>", the day being whole UTC days since the epoch.
// Reading is strict (an empty file is an error, never the empty document); a missing file is
// the empty document. Records are also read in positional form (an array of their fields).
//
// Every change is one locked read-modify-write of the whole file (store.h), so checks of
// several processes never both fit into room that only one of them fits. The engine keeps
// nothing in memory between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_error.h"
#include "core/rt/join_handle.h"
#include "payments/quote.h"
#include "payments/registry.h"
#include "payments/store.h"
#include "payments/internal/written.h"
#include "payments/units.h"

namespace vyx::payments {

inline constexpr std::uint64_t kNsPerDay = 86'400'000'000'000;

// Whole UTC days since the Unix epoch.
constexpr std::uint64_t day_of(std::uint64_t now_ns) noexcept { return now_ns / kNsPerDay; }

// A network text of at least 5 bytes beginning with "mock:": the valueless test network.
bool is_mock_network(std::string_view network) noexcept;

struct SpendLimits {
  std::optional<AtomicAmount> max_per_call;
  std::optional<AtomicAmount> max_per_day;
  std::vector<std::string> allowed_networks;  // empty: no real network is enabled
  std::vector<std::string> allowed_assets;    // empty: every asset
  friend bool operator==(const SpendLimits&, const SpendLimits&) = default;
};

enum class ApprovalState : std::uint8_t { Pending, Approved };

struct ApprovalRecord {
  ApprovalState state = ApprovalState::Pending;
  std::string capability;
  std::string quote_b64;  // the quote's canonical bytes, standard padded Base64
  friend bool operator==(const ApprovalRecord&, const ApprovalRecord&) = default;
};

struct Reservation {
  std::uint64_t day = 0;
  std::string network;
  std::string asset;
  AtomicAmount amount;
  std::uint32_t holders = 1;  // paying flows sharing this reservation
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

struct SpendPolicyFile {
  SpendLimits defaults;
  std::map<std::string, SpendLimits> per_capability;
  std::map<std::string, std::string> counters;  // values are read without checking
  std::map<std::string, ApprovalRecord> approvals;
  std::map<std::string, Reservation> reservations;

  // Each reservation as this value last wrote it, with its text: an equal one is written from
  // the text (a reservation is kept for the day, so the map grows with every payment). A copy
  // of the file starts without any; the texts take no part in comparing two files.
  struct WrittenReservations {
    internal::WrittenEntries<Reservation> entries;

    WrittenReservations() = default;
    WrittenReservations(const WrittenReservations&) {}
    WrittenReservations& operator=(const WrittenReservations&) {
      entries.clear();
      return *this;
    }
    WrittenReservations(WrittenReservations&&) noexcept = default;
    WrittenReservations& operator=(WrittenReservations&&) noexcept = default;
    friend bool operator==(const WrittenReservations&, const WrittenReservations&) { return true; }
  };
  mutable WrittenReservations written;

  friend bool operator==(const SpendPolicyFile&, const SpendPolicyFile&) = default;

  static std::expected<SpendPolicyFile, core::json::Error> from_store_json(std::string_view text);
  std::string to_store_json() const;
  // The same text appended to `out` (a buffer whose allocation the store reuses).
  void write_store_json(std::string& out) const;

  // The capability's own entry, else the defaults (never merged).
  const SpendLimits& limits_for(std::string_view capability) const;
};

enum class SpendProfile : std::uint8_t { Production, DevTest };

struct UnknownProfile {
  std::string text;
};

namespace spend {

// "production"; "dev_test", "dev-test" or "devtest"; exact, case-sensitive, untrimmed.
std::expected<SpendProfile, UnknownProfile> parse_profile(std::string_view text);
// The day at the front of a counter key (before the first "|"): digits with an optional "+".
std::optional<std::uint64_t> counter_day(std::string_view key);

}  // namespace spend

struct SpendDecision {
  enum class Kind : std::uint8_t { Allowed, RequiresApproval, Denied };
  Kind kind = Kind::Allowed;
  std::string quote_id;       // RequiresApproval
  std::string policy_reason;  // RequiresApproval; the reason of Denied
  std::string approve_hint;   // RequiresApproval

  static SpendDecision allowed() { return {}; }
  static SpendDecision denied(std::string reason) { return {Kind::Denied, {}, std::move(reason), {}}; }
  friend bool operator==(const SpendDecision&, const SpendDecision&) = default;
};

struct SpendError {
  enum class Kind : std::uint8_t {
    Store,      // the StoreError's own text
    Malformed,  // "spend state malformed: <text>"
  };
  Kind kind = Kind::Store;
  StoreError store;
  std::string text;

  static SpendError malformed(std::string text) { return {Kind::Malformed, {}, std::move(text)}; }
  std::string message() const;
};

template <class T>
using SpendResult = std::expected<T, SpendError>;

// The gate over one policy file. Cheap to copy; nothing is opened until an operation runs.
// Operations run their file work on the current runtime's blocking pool.
class SpendPolicyEngine {
 public:
  SpendPolicyEngine(std::filesystem::path policy_path, SpendProfile profile, bool unsafe_mock_auto_allow)
      : policy_path_(std::move(policy_path)), profile_(profile), unsafe_mock_auto_allow_(unsafe_mock_auto_allow) {}

  const std::filesystem::path& policy_path() const noexcept { return policy_path_; }
  SpendProfile profile() const noexcept { return profile_; }
  bool unsafe_mock_auto_allow() const noexcept { return unsafe_mock_auto_allow_; }

  // Prunes old counters and reservations, then gates in the fixed order network, asset,
  // per-call cap, joining an existing reservation, counter, per-day cap; reserves on Allowed
  // and records a pending approval on RequiresApproval, in the same locked change. An approved
  // quote skips the asset gate and both caps, never the network gate.
  rt::awaitable<SpendResult<SpendDecision>> check_and_reserve(const PaymentQuote& quote, const AssetRegistry& registry,
                                                              std::uint64_t now_ns) const;
  // One holder less; the last one gives the amount back to the reservation's own day.
  rt::awaitable<SpendResult<void>> release_reservation(std::string quote_id, std::uint64_t now_ns) const;
  // The first approved record of `capability` in quote-id order with a quote, decoded.
  rt::awaitable<SpendResult<std::optional<std::pair<std::string, Bytes>>>> approved_quote(
      std::string capability) const;
  rt::awaitable<SpendResult<void>> clear_approval(std::string quote_id) const;
  rt::awaitable<SpendResult<bool>> reject(std::string quote_id) const;
  rt::awaitable<SpendResult<bool>> approve(std::string quote_id) const;
  rt::awaitable<SpendResult<std::vector<std::string>>> pending() const;
  rt::awaitable<SpendResult<AtomicAmount>> spent_today(std::string network, std::string asset,
                                                       std::uint64_t now_ns) const;

 private:
  std::filesystem::path policy_path_;
  SpendProfile profile_ = SpendProfile::Production;
  bool unsafe_mock_auto_allow_ = false;
};

}  // namespace vyx::payments
