/*
 * Decides whether a quote may be paid and keeps the totals that decision depends on. The engine's
 * operations hand a closure to the store, which applies it to the parsed policy file, so the JSON
 * readers and writers here are two halves of one format and must agree on every name. A payment
 * goes through check_and_reserve, which counts the amount and keeps a reservation, denies, or
 * leaves a pending approval. After approve has flipped that record, approved_quote returns the
 * stored quote and another check_and_reserve lets it past the caps. release_reservation takes a
 * reservation back, so counters and reservations have to change together.
 */
#include "payments/spend.h"

#include <array>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json_record.h"
#include "core/json_text.h"
#include "payments/internal/read.h"

namespace vyx::payments {

namespace cj = core::json;

namespace {

// Indexed by the numeric value of ApprovalState, for reading and for writing. The order must
// follow the enum: swapped names would load a pending record as approved.
constexpr std::array<std::string_view, 2> kStateNames = {"pending", "approved"};

cj::Result<std::optional<AtomicAmount>> read_optional_amount(cj::Value v) {
  // An explicit null means no cap, which differs from a cap of "0".
  if (v.is_null()) return std::optional<AtomicAmount>{};
  auto a = internal::read_amount(v);
  if (!a) return std::unexpected(a.error());
  return std::optional<AtomicAmount>(*a);
}

// "pending" or "approved", or the same as the one key of an object holding null.
cj::Result<ApprovalState> read_state(cj::Value v) {
  cj::Value name = v;
  // {"approved":null} is reduced to its key here, so it reads the same as "approved". An object
  // with two keys, or with a value other than null, stays as it is and goes to the name lookup
  // whole.
  if (v.is_object() && v.size() == 1 && v.member(0).value.is_null()) name = v.member(0).key;
  auto i = cj::read_unit_variant(name, kStateNames);
  if (!i) return std::unexpected(i.error());
  return static_cast<ApprovalState>(*i);
}

}  // namespace

}  // namespace vyx::payments

namespace vyx::core::json {

// Reads one set of limits. These specializations must stand ahead of from_store_json, because C++
// requires an explicit specialization to be declared before the first use that would instantiate
// it.
template <>
struct FromJson<payments::SpendLimits> {
  static Result<payments::SpendLimits> read(Value v) {
    payments::SpendLimits l;
    auto done = RecordReader::for_struct(v, "SpendLimits")
                    .defaulted("max_per_call", l.max_per_call, payments::read_optional_amount)
                    .defaulted("max_per_day", l.max_per_day, payments::read_optional_amount)
                    .defaulted("allowed_networks", l.allowed_networks)
                    .defaulted("allowed_assets", l.allowed_assets)
                    .finish();
    if (!done) return std::unexpected(done.error());
    return l;
  }
};

// The state is the one required field: whether a spend was approved is not filled in by a default.
// A record without quote_b64 still loads, but approved_quote passes over it.
template <>
struct FromJson<payments::ApprovalRecord> {
  static Result<payments::ApprovalRecord> read(Value v) {
    payments::ApprovalRecord r;
    auto done = RecordReader::for_struct(v, "ApprovalRecord")
                    .required("state", r.state, payments::read_state)
                    .defaulted("capability", r.capability)
                    .defaulted("quote_b64", r.quote_b64)
                    .finish();
    if (!done) return std::unexpected(done.error());
    return r;
  }
};

// Day, network and asset are required because release_reservation rebuilds the counter key from
// them, and the amount because it is what gets subtracted.
template <>
struct FromJson<payments::Reservation> {
  static Result<payments::Reservation> read(Value v) {
    payments::Reservation r;
    auto done = RecordReader::for_struct(v, "Reservation")
                    .required("day", r.day)
                    .required("network", r.network)
                    .required("asset", r.asset)
                    .required("amount", r.amount, payments::internal::read_amount)
                    .defaulted("holders", r.holders)
                    .finish();
    if (!done) return std::unexpected(done.error());
    return r;
  }
};

}  // namespace vyx::core::json

namespace vyx::payments {

namespace {

void put_key(std::string& out, std::string_view key) {
  cj::append_json_string(out, key);
  out += ':';
}

void put_strings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    cj::append_json_string(out, list[i]);
  }
  out += ']';
}

void put_limits(std::string& out, const SpendLimits& l) {
  out += '{';
  // An absent cap is left out rather than written as null. The comma can follow each cap directly
  // because allowed_networks is written in every case, so no trailing comma can arise.
  if (l.max_per_call) {
    put_key(out, "max_per_call");
    cj::append_json_string(out, l.max_per_call->to_canonical_string());
    out += ',';
  }
  if (l.max_per_day) {
    put_key(out, "max_per_day");
    cj::append_json_string(out, l.max_per_day->to_canonical_string());
    out += ',';
  }
  put_key(out, "allowed_networks");
  put_strings(out, l.allowed_networks);
  out += ',';
  put_key(out, "allowed_assets");
  put_strings(out, l.allowed_assets);
  out += '}';
}

// Writes a map as one JSON object, with put_value appending each value. The std::map order makes
// equal maps give equal text.
template <class T, class F>
void put_map(std::string& out, const std::map<std::string, T>& m, F put_value) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    put_key(out, k);
    put_value(out, v);
  }
  out += '}';
}

}  // namespace

bool is_mock_network(std::string_view network) noexcept {
  // The bare prefix "mock:" already counts as a mock network; "mock" and "Mock:x" do not.
  return network.size() >= 5 && network.starts_with("mock:");
}

std::expected<SpendPolicyFile, cj::Error> SpendPolicyFile::from_store_json(std::string_view text) {
  return cj::read_document(text, [](cj::Value v) -> cj::Result<SpendPolicyFile> {
    // Sections are declared as defaulted, so a file holding only some of them can be read. The
    // names must match those in write_store_json.
    SpendPolicyFile f;
    auto done = cj::RecordReader::for_struct(v, "SpendPolicyFile")
                    .defaulted("defaults", f.defaults)
                    .defaulted("per_capability", f.per_capability)
                    .defaulted("counters", f.counters)
                    .defaulted("approvals", f.approvals)
                    .defaulted("reservations", f.reservations)
                    .finish();
    if (!done) return std::unexpected(done.error());
    return f;
  });
}

std::string SpendPolicyFile::to_store_json() const {
  std::string out;
  write_store_json(out);
  return out;
}

void SpendPolicyFile::write_store_json(std::string& out) const {
  out += '{';
  put_key(out, "defaults");
  put_limits(out, defaults);
  out += ',';
  put_key(out, "per_capability");
  put_map(out, per_capability, put_limits);
  out += ',';
  put_key(out, "counters");
  put_map(out, counters, [](std::string& o, const std::string& v) { cj::append_json_string(o, v); });
  out += ',';
  put_key(out, "approvals");
  put_map(out, approvals, [](std::string& o, const ApprovalRecord& r) {
    o += '{';
    put_key(o, "state");
    cj::append_json_string(o, kStateNames[static_cast<std::size_t>(r.state)]);
    o += ',';
    put_key(o, "capability");
    cj::append_json_string(o, r.capability);
    o += ',';
    put_key(o, "quote_b64");
    cj::append_json_string(o, r.quote_b64);
    o += '}';
  });
  out += ',';
  put_key(out, "reservations");
  // The braces of this map are written here and not by put_map, so the final append closes both
  // the reservations and the whole document.
  out += '{';
  // The comparison takes in the whole reservation, so a changed holder count also makes the
  // remembered text unusable and the entry is formatted again.
  internal::write_members(
      out, reservations, written.entries, [](const std::string&, const Reservation& was, const Reservation& r) { return was == r; },
      put_key, [](std::string& o, const Reservation& r) {
        o += '{';
        put_key(o, "day");
        o += std::to_string(r.day);
        o += ',';
        put_key(o, "network");
        cj::append_json_string(o, r.network);
        o += ',';
        put_key(o, "asset");
        cj::append_json_string(o, r.asset);
        o += ',';
        put_key(o, "amount");
        cj::append_json_string(o, r.amount.to_canonical_string());
        o += ',';
        put_key(o, "holders");
        o += std::to_string(r.holders);
        o += '}';
      });
  out += "}}";
}

const SpendLimits& SpendPolicyFile::limits_for(std::string_view capability) const {
  auto it = per_capability.find(std::string(capability));
  // A capability's own entry replaces the defaults completely. If the defaults cap a day at 100
  // and the entry names no cap, that capability has no daily cap. The reference points into this
  // file value and must not outlive it.
  return it == per_capability.end() ? defaults : it->second;
}

namespace spend {

std::expected<SpendProfile, UnknownProfile> parse_profile(std::string_view text) {
  if (text == "production") return SpendProfile::Production;
  if (text == "dev_test" || text == "dev-test" || text == "devtest") return SpendProfile::DevTest;
  return std::unexpected(UnknownProfile{std::string(text)});
}

std::optional<std::uint64_t> counter_day(std::string_view key) {
  // With no "|" in the key, find gives npos and the whole key is taken as the day.
  std::string_view day = key.substr(0, key.find('|'));
  if (day.starts_with('+')) day.remove_prefix(1);
  if (day.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : day) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v at 1844674407370955161 the digit
    // 5 still fits and gives UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace spend

std::string SpendError::message() const {
  if (kind == Kind::Store) return store.message();
  return "spend state malformed: " + text;
}

namespace {

// The oldest day that is kept: on day 10 the floor is 8, so days 8, 9 and 10 stay. Days 0 and 1
// give 0, since the unsigned subtraction would otherwise wrap to a huge floor and prune
// everything.
std::uint64_t retention_floor(std::uint64_t day) noexcept { return day < 2 ? 0 : day - 2; }

// Checking, releasing and reporting all find a counter by this exact text, so a change of format
// would cut them off from totals already stored.
std::string counter_key(std::uint64_t day, std::string_view network, std::string_view asset) {
  return fmt::format("{}|{}|{}", day, network, asset);
}

// Removes reservations older than the floor; whether anything went.
bool prune_reservations(SpendPolicyFile& f, std::uint64_t floor) {
  return std::erase_if(f.reservations, [floor](const auto& e) { return e.second.day < floor; }) > 0;
}

bool prune_counters(SpendPolicyFile& f, std::uint64_t floor) {
  return std::erase_if(f.counters, [floor](const auto& e) {
           auto d = spend::counter_day(e.first);
           // A key whose day cannot be read is dropped as well; it could never be judged old and
           // would stay forever.
           return !d || *d < floor;
         }) > 0;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

SpendError store_error(StoreError e) { return {SpendError::Kind::Store, std::move(e), {}}; }

}  // namespace

// Settles what needs no file first, then makes the whole decision in one closure over the locked
// policy file. An unreadable amount is an error, while requirements the registry refuses are a
// denial, and neither touches the file.
rt::awaitable<SpendResult<SpendDecision>> SpendPolicyEngine::check_and_reserve(const PaymentQuote& quote,
                                                                               const AssetRegistry& registry,
                                                                               std::uint64_t now_ns) const {
  const PaymentRequirements& req = quote.requirements.view();
  auto amount = AtomicAmount::parse(req.amount);
  if (!amount) co_return std::unexpected(SpendError::malformed(amount.error().message()));
  auto entry = registry.check_requirements(req);
  if (!entry) co_return SpendDecision::denied(entry.error().message());

  // The allowed_assets list is compared with the registry's id text, whereas the counter key and
  // the reservation use the asset as the requirements spell it.
  const std::string asset_id = (*entry)->id.text();
  const bool mock = is_mock_network(req.network);
  const bool auto_allow = profile_ == SpendProfile::DevTest || unsafe_mock_auto_allow_;
  const std::uint64_t day = day_of(now_ns);
  const std::string key = counter_key(day, req.network, req.asset);
  const std::string hint = fmt::format("approve quote {} via the payments consent API (operator surface)", quote.quote_id);
  // The closure can return only a decision and a changed flag, so a failure to encode the quote
  // leaves through this variable and is looked at after the store call.
  std::optional<std::string> error_slot;

  // The second member of the result says whether the file was altered. Even a denial passes on
  // `changed`, so that pruning done on the way is not lost.
  auto change = [&](SpendPolicyFile& f) -> std::pair<SpendDecision, bool> {
    const std::uint64_t floor = retention_floor(day);
    bool changed = prune_counters(f, floor);
    // The call stands to the left of || on purpose: the other way round, a pruned counter would
    // short-circuit and leave the old reservations in place.
    changed = prune_reservations(f, floor) || changed;

    // Asks for an approval and records the quote as pending once. Only unapproved quotes get here,
    // so a record already present is a pending one and a retry leaves it as it is.
    auto hold = [&](std::string reason) -> std::pair<SpendDecision, bool> {
      if (!f.approvals.contains(quote.quote_id)) {
        auto bytes = canonical_bytes(quote);
        if (bytes) {
          f.approvals.emplace(quote.quote_id,
                              ApprovalRecord{ApprovalState::Pending, quote.capability, core::to_base64(as_bytes(*bytes))});
          changed = true;
        } else {
          // No record is made in this case, and the decision returned below gives way to a
          // malformed error after the store call.
          error_slot = bytes.error().message();
        }
      }
      return {SpendDecision{SpendDecision::Kind::RequiresApproval, quote.quote_id, std::move(reason), hint}, changed};
    };

    auto record = f.approvals.find(quote.quote_id);
    const bool approved = record != f.approvals.end() && record->second.state == ApprovalState::Approved;
    const SpendLimits& limits = f.limits_for(quote.capability);

    // A real network must be listed, and an approval does not help: an empty list denies. For a
    // mock network an empty list restricts nothing, and an approved quote skips the network checks
    // altogether.
    if (!mock) {
      if (!contains(limits.allowed_networks, req.network)) {
        return {SpendDecision::denied(fmt::format(
                    "real network `{}` is not enabled for `{}` \u2014 add it to allowed_networks (plus a signer + "
                    "facilitator config) to enable; the default is deny",
                    req.network, quote.capability)),
                changed};
      }
    } else if (!approved) {
      if (!auto_allow) {
        return hold(
            "mock-network auto-allow requires a dev/test profile or the explicit unsafe flag; production profile "
            "requires approval per spend");
      }
      if (!limits.allowed_networks.empty() && !contains(limits.allowed_networks, req.network)) {
        return hold(fmt::format("network `{}` is not in allowed_networks", req.network));
      }
    }
    if (!approved) {
      if (!limits.allowed_assets.empty() && !contains(limits.allowed_assets, asset_id)) {
        return hold(fmt::format("asset `{}` is not in allowed_assets", asset_id));
      }
      // The cap itself is still allowed: with a cap of 100, an amount of 100 passes and 101 is
      // held.
      if (limits.max_per_call && *amount > *limits.max_per_call) {
        return hold(fmt::format("amount {} exceeds max_per_call {} for `{}`", amount->to_canonical_string(),
                                limits.max_per_call->to_canonical_string(), quote.capability));
      }
    }
    // A quote already holding a reservation joins it: its amount was counted when it was made.
    if (auto r = f.reservations.find(quote.quote_id); r != f.reservations.end()) {
      // The count stops at its maximum, because wrapping to 0 would let the next release give the
      // amount back while other flows still hold it. A joining quote has passed the gates above
      // again but is not held to the daily cap a second time.
      if (r->second.holders < UINT32_MAX) ++r->second.holders;
      return {SpendDecision::allowed(), true};
    }
    AtomicAmount today;
    if (auto c = f.counters.find(key); c != f.counters.end()) {
      auto parsed = AtomicAmount::parse(c->second);
      // An unreadable counter denies the spend. Taking it for zero would open a full day's room
      // again.
      if (!parsed) return {SpendDecision::denied("spend counter corrupt: " + parsed.error().message()), changed};
      today = *parsed;
    }
    auto total = today.checked_add(*amount);
    if (!total) return {SpendDecision::denied("per-day counter overflow"), changed};
    // Compares the total including this spend: with 70 spent and a cap of 100, another 30 passes
    // and 40 is held. The overflow denial above applies to approved quotes too, and only the cap
    // is waived for them.
    if (!approved && limits.max_per_day && *total > *limits.max_per_day) {
      // Cuts the asset out of the key for the message, as the text after the second "|":
      // "20000|mock:a|usd" gives "usd".
      const std::string_view asset_part = [&]() -> std::string_view {
        std::string_view k = key;
        const auto a = k.find('|');
        const auto b = a == std::string_view::npos ? a : k.find('|', a + 1);
        return b == std::string_view::npos ? std::string_view("?") : k.substr(b + 1);
      }();
      return hold(fmt::format("spending {} would take today's `{}` total on `{}` to {}, over max_per_day {}",
                              amount->to_canonical_string(), asset_part, req.network, total->to_canonical_string(),
                              limits.max_per_day->to_canonical_string()));
    }
    // Counter and reservation are set in the same change, so a stored total includes the amount
    // that a later release will subtract. Approved spends are counted too and use up the room of
    // later ones.
    f.counters[key] = total->to_canonical_string();
    f.reservations.insert_or_assign(quote.quote_id, Reservation{day, req.network, req.asset, *amount, 1});
    return {SpendDecision::allowed(), true};
  };

  auto decided = co_await store::mutate_json_if_changed<SpendPolicyFile>(policy_path_, change);
  if (!decided) co_return std::unexpected(store_error(std::move(decided.error())));
  if (error_slot) co_return std::unexpected(SpendError::malformed(std::move(*error_slot)));
  co_return std::move(*decided);
}

// Ends one flow's hold on a quote. A quote without a reservation, whether released before or
// pruned for age, is a success that changes no counter.
rt::awaitable<SpendResult<void>> SpendPolicyEngine::release_reservation(std::string quote_id,
                                                                        std::uint64_t now_ns) const {
  const std::uint64_t floor = retention_floor(day_of(now_ns));
  auto change = [&](SpendPolicyFile& f) -> std::pair<bool, bool> {
    const bool pruned = prune_reservations(f, floor);
    auto it = f.reservations.find(quote_id);
    if (it == f.reservations.end()) return {true, pruned};
    if (it->second.holders >= 2) {
      // Other flows still pay under this reservation, so the total stays: with 3 holders, two
      // releases only lower the count and the third returns the amount.
      --it->second.holders;
      return {true, true};
    }
    // Taken out before the erase, which destroys the map entry that the counter lookup below still
    // needs.
    const Reservation r = std::move(it->second);
    f.reservations.erase(it);
    // Uses the day the amount was counted on, not today's, so a release after midnight corrects
    // yesterday's total. A missing or unreadable counter is left alone.
    if (auto c = f.counters.find(counter_key(r.day, r.network, r.asset)); c != f.counters.end()) {
      if (auto v = AtomicAmount::parse(c->second)) {
        // The subtraction is unsigned and therefore stops at zero: 100 less 40 leaves 60, and 30
        // less 40 leaves 0 instead of wrapping to a huge total.
        const u128 left = v->value() > r.amount.value() ? v->value() - r.amount.value() : 0;
        c->second = AtomicAmount(left).to_canonical_string();
      }
    }
    return {true, true};
  };
  auto done = co_await store::mutate_json_if_changed<SpendPolicyFile>(policy_path_, change);
  if (!done) co_return std::unexpected(store_error(std::move(done.error())));
  co_return SpendResult<void>{};
}

rt::awaitable<SpendResult<std::optional<std::pair<std::string, Bytes>>>> SpendPolicyEngine::approved_quote(
    std::string capability) const {
  using Found = SpendResult<std::optional<std::pair<std::string, Bytes>>>;
  // Two results are nested here. The outer one fails when the store cannot be read, the inner one
  // when a stored quote cannot be decoded, and the caller sees both as a SpendError.
  auto found = co_await store::look_json<SpendPolicyFile>(policy_path_, [&](const SpendPolicyFile& file) -> Found {
    for (const auto& [id, r] : file.approvals) {
      if (r.state != ApprovalState::Approved || r.capability != capability || r.quote_b64.empty()) continue;
      auto bytes = core::from_base64(r.quote_b64);
      // A matching record that does not decode ends the search with an error; later records of the
      // capability are not tried.
      if (!bytes) return std::unexpected(SpendError::malformed(core::describe(bytes.error())));
      return std::optional(std::pair(id, std::move(*bytes)));
    }
    return std::nullopt;
  });
  if (!found) co_return std::unexpected(store_error(std::move(found.error())));
  co_return std::move(*found);
}

// Removes the record in whatever state it is and succeeds even when there is none. An existing
// reservation of the quote stays.
rt::awaitable<SpendResult<void>> SpendPolicyEngine::clear_approval(std::string quote_id) const {
  auto done = co_await store::mutate_json<SpendPolicyFile>(policy_path_,
                                                           [&](SpendPolicyFile& f) { f.approvals.erase(quote_id); });
  if (!done) co_return std::unexpected(store_error(std::move(done.error())));
  co_return SpendResult<void>{};
}

// Removes a pending or an approved record and tells whether there was one. Nothing remembers the
// refusal, so a later check_and_reserve may record the same quote as pending again.
rt::awaitable<SpendResult<bool>> SpendPolicyEngine::reject(std::string quote_id) const {
  auto done = co_await store::mutate_json<SpendPolicyFile>(
      policy_path_, [&](SpendPolicyFile& f) { return f.approvals.erase(quote_id) > 0; });
  if (!done) co_return std::unexpected(store_error(std::move(done.error())));
  co_return *done;
}

// Turns a pending record into an approved one. An unknown or already approved id gives false and
// reports no change. No amount is counted here; that happens at the quote's next
// check_and_reserve.
rt::awaitable<SpendResult<bool>> SpendPolicyEngine::approve(std::string quote_id) const {
  auto done = co_await store::mutate_json_if_changed<SpendPolicyFile>(
      policy_path_, [&](SpendPolicyFile& f) -> std::pair<bool, bool> {
        auto it = f.approvals.find(quote_id);
        if (it == f.approvals.end() || it->second.state != ApprovalState::Pending) return {false, false};
        it->second.state = ApprovalState::Approved;
        return {true, true};
      });
  if (!done) co_return std::unexpected(store_error(std::move(done.error())));
  co_return *done;
}

// Lists the ids still waiting for an operator, in the order of the map's keys.
rt::awaitable<SpendResult<std::vector<std::string>>> SpendPolicyEngine::pending() const {
  auto ids = co_await store::look_json<SpendPolicyFile>(policy_path_, [](const SpendPolicyFile& file) {
    std::vector<std::string> out;
    for (const auto& [id, r] : file.approvals) {
      if (r.state == ApprovalState::Pending) out.push_back(id);
    }
    return out;
  });
  if (!ids) co_return std::unexpected(store_error(std::move(ids.error())));
  co_return std::move(*ids);
}

// Reads the counter of the day of now_ns, which includes amounts reserved and not released. No
// counter gives a default amount, and one that does not parse is an error here, where
// check_and_reserve denies.
rt::awaitable<SpendResult<AtomicAmount>> SpendPolicyEngine::spent_today(std::string network, std::string asset,
                                                                        std::uint64_t now_ns) const {
  auto counter = co_await store::look_json<SpendPolicyFile>(policy_path_, [&](const SpendPolicyFile& file) {
    auto it = file.counters.find(counter_key(day_of(now_ns), network, asset));
    return it == file.counters.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  });
  if (!counter) co_return std::unexpected(store_error(std::move(counter.error())));
  if (!*counter) co_return AtomicAmount{};
  auto v = AtomicAmount::parse(**counter);
  if (!v) co_return std::unexpected(SpendError::malformed(v.error().message()));
  co_return *v;
}

}  // namespace vyx::payments
