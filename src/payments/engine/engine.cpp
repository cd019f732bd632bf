#include "payments/engine/engine.h"

#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <limits>

#include "core/base64.h"
#include "core/endian.h"
#include "core/file_lock.h"
#include "core/hex.h"
#include "core/rt/time.h"
#include "payments/engine/liveness.h"

namespace vyx::payments {

namespace bj = boost::json;

namespace {

std::uint64_t capped_add(std::uint64_t a, std::uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

VerificationStatus verified() { return {VerificationStatus::Kind::Verified}; }
VerificationStatus invalidated(InvalidationReason r) { return {VerificationStatus::Kind::Invalidated, r}; }
VerificationStatus overpaid() {
  return {VerificationStatus::Kind::Exception, InvalidationReason::Rejected, ExceptionKind::Overpayment};
}

EngineResult<Bytes> decode_b64(std::string_view text) {
  auto b = core::from_base64(text);
  if (!b) return std::unexpected(EngineError::inconsistent(core::describe(b.error())));
  return std::move(*b);
}

EngineResult<RequirementsCarry> stored_requirements(std::string_view b64) {
  auto bytes = decode_b64(b64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto carry = RequirementsCarry::from_bytes(std::move(*bytes));
  if (!carry) return std::unexpected(EngineError::x402(carry.error()));
  return std::move(*carry);
}

EngineResult<PayloadCarry> stored_payload(std::string_view b64) {
  auto bytes = decode_b64(b64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto carry = PayloadCarry::from_bytes(std::move(*bytes));
  if (!carry) return std::unexpected(EngineError::x402(carry.error()));
  return std::move(*carry);
}

EngineResult<AtomicAmount> parse_amount(std::string_view text) {
  auto a = AtomicAmount::parse(text);
  if (!a) return std::unexpected(EngineError::inconsistent(a.error().message()));
  return *a;
}

PaymentDecision served(BillingEvent billing, VerificationTier tier) {
  PaymentDecision d;
  d.kind = PaymentDecision::Kind::Served;
  d.billing = std::move(billing);
  d.tier = tier;
  return d;
}

PaymentDecision pending(VerificationTier required) {
  PaymentDecision d;
  d.kind = PaymentDecision::Kind::PendingTier;
  d.tier = VerificationTier::observed();
  d.required = required;
  return d;
}

PaymentDecision exception_decision() {
  PaymentDecision d;
  d.kind = PaymentDecision::Kind::Exception;
  d.exception = ExceptionKind::Overpayment;
  return d;
}

PaymentDecision invalidated_decision(InvalidationReason r) {
  PaymentDecision d;
  d.kind = PaymentDecision::Kind::Invalidated;
  d.invalidation = r;
  return d;
}

PaymentDecision failure(FacilitatorError e) {
  PaymentDecision d;
  d.kind = PaymentDecision::Kind::Failure;
  d.error = std::move(e);
  return d;
}

// What a locked commit hands back: the decision and, when it billed, the event to publish.
struct Committed {
  PaymentDecision decision;
  std::optional<BillingEvent> publish;
};

// A settlement transaction that pays another quote already cannot be this quote's payment: the
// record takes `event` (its replay, naming the other quote) and is frozen.
EngineResult<Committed> frozen_as_replay(QuoteRecord& r, EngineResult<VerificationEvent> event) {
  if (!event) return std::unexpected(std::move(event.error()));
  r.chain.push_back(std::move(*event));
  r.frozen = "settlement transaction replayed across quotes";
  return Committed{invalidated_decision(InvalidationReason::Replay), std::nullopt};
}

// A change whose own result may be an engine error, flattened with the store's error.
template <class T>
EngineResult<T> flatten(StoreResult<EngineResult<T>>&& r) {
  if (!r) return std::unexpected(EngineError::store(r.error()));
  return std::move(*r);
}

// Whether the record's claim is still the one an attempt took at `claimed_at_ns` for the
// payload `key`. The claim of an attempt that looked gone (stale, or taken before the engine
// that found it started) may have been taken over while the attempt was in fact still under
// way, in another process sharing the state file or after the clock stepped back: that attempt
// then leaves the record to the one holding the claim now. It releases nothing, commits
// nothing and marks nothing, and answers its caller from the record (standing_answer).
bool holds_claim(const QuoteRecord& r, std::uint64_t claimed_at_ns, std::string_view key) {
  return r.in_flight && r.in_flight_since_ns == claimed_at_ns && r.payload_hash == key;
}

// The answer for an attempt that no longer holds the record's claim: what the record decided
// (billed: served, with the bill to publish if it is not yet; frozen: refused), or in progress
// while the attempt holding the claim has not decided it. The caller asking again is answered
// from the record once it is decided.
Committed standing_answer(const QuoteRecord& r) {
  if (!r.settling_since_ns) {
    if (r.frozen) return {PaymentDecision::rejected(RejectReason::Kind::QuoteFrozen, *r.frozen), std::nullopt};
    if (r.billing) {
      std::optional<BillingEvent> again;
      if (!r.billing_published) again = r.billing;
      return {served(*r.billing, engine::best_verified_tier(r.chain).value_or(VerificationTier::observed())), std::move(again)};
    }
  }
  return {PaymentDecision{}, std::nullopt};
}

// Removes the record at `it` with its "consumed" entry when nothing was verified or billed
// for it.
void release_unverified(EngineState& s, std::map<std::string, QuoteRecord>::iterator it, const std::string& key) {
  if (!it->second.chain.empty() || it->second.billing) return;
  s.quotes.erase(it);
  s.consumed.erase(key);
}

}  // namespace

std::string RejectReason::to_string() const {
  switch (kind) {
    case Kind::QuoteExpired: return "quote expired";
    case Kind::QuoteFrozen: return "quote is frozen: " + text;
    case Kind::QuoteInvalid: return "quote invalid: " + text;
    case Kind::RequirementsMismatch: return "payload does not accept the quoted requirements";
    case Kind::PayloadConsumed: return "payload already consumed by another quote";
    case Kind::PaymentAttached: return "quote already has a different payment attached";
    case Kind::VerifyRejected: return "facilitator verify rejected: " + text;
    case Kind::SettleFailed: return "facilitator settle failed: " + text;
  }
  return text;
}

std::string RedeemDenialReason::message() const {
  switch (kind) {
    case Kind::UnknownQuote: return "unknown quote \u2014 no payment exists for this invocation";
    case Kind::BindingMalformed: return "invocation binding is not a 64-byte signature";
    case Kind::BindingRejected: return "invocation binding signature does not verify against the paying identity";
    case Kind::PayerRecordCorrupt: return "payer identity corrupt in record";
    case Kind::QuoteFrozen: return fmt::format("quote is frozen ({}) \u2014 nothing serves against it", frozen);
    case Kind::NotSettled: return "quote is not settled/billed \u2014 the payment never completed";
    case Kind::SettlementPending:
      return "quote settlement is recorded but not yet billed \u2014 awaiting verification confidence";
    case Kind::WrongToolBinding: return fmt::format("quote is bound to capability `{}`, not to tool `{}`", capability, tool);
    case Kind::AlreadyRedeemed: return "quote already redeemed \u2014 one payment, one serve";
    case Kind::BindingRequired:
      return "this provider requires the invocation binding \u2014 no possession proof was presented";
  }
  return {};
}

std::string_view RedeemDenialReason::code() const noexcept {
  switch (kind) {
    case Kind::UnknownQuote: return "unknown_quote";
    case Kind::BindingMalformed: return "binding_malformed";
    case Kind::BindingRejected: return "binding_rejected";
    case Kind::PayerRecordCorrupt: return "payer_record_corrupt";
    case Kind::QuoteFrozen: return "quote_frozen";
    case Kind::NotSettled: return "not_settled";
    case Kind::SettlementPending: return "settlement_pending";
    case Kind::WrongToolBinding: return "wrong_tool_binding";
    case Kind::AlreadyRedeemed: return "already_redeemed";
    case Kind::BindingRequired: return "binding_required";
  }
  return {};
}

namespace engine {

std::string_view tool_of(std::string_view capability) noexcept {
  const auto slash = capability.find('/');
  return slash == std::string_view::npos ? capability : capability.substr(slash + 1);
}

Bytes invocation_binding_transcript(std::string_view quote_id, std::string_view tool) {
  Bytes out;
  out.reserve(kInvocationBindingDomain.size() + 16 + quote_id.size() + tool.size());
  auto put = [&out](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  auto put_len = [&out](std::size_t n) {
    const auto le = le_bytes(n);
    out.insert(out.end(), le.begin(), le.end());
  };
  put(kInvocationBindingDomain);
  put_len(quote_id.size());
  put(quote_id);
  put_len(tool.size());
  put(tool);
  return out;
}

std::optional<VerificationTier> best_verified_tier(const std::vector<VerificationEvent>& chain) {
  std::optional<VerificationTier> best;
  for (const VerificationEvent& e : chain) {
    switch (e.status.kind) {
      case VerificationStatus::Kind::Verified:
        if (!best || !VerificationTier::satisfies(*best, e.tier)) best = e.tier;
        break;
      case VerificationStatus::Kind::Invalidated: best.reset(); break;
      case VerificationStatus::Kind::Exception: break;
    }
  }
  return best;
}

}  // namespace engine

EngineResult<std::shared_ptr<PaymentEngine>> PaymentEngine::create(PaymentEngineConfig config) {
  auto ref = config.registry.reference();
  if (!ref) return std::unexpected(EngineError::registry(ref.error()));
  if (!config.admission) config.admission = std::make_shared<AdmitAll>();
  // Takes part from the first payment on: construction touches no file.
  std::shared_ptr<engine::Liveness> liveness;
  if (config.started_ns) {
    auto lock_path = core::lock_path_for(config.state_path);
    if (!lock_path) {
      return std::unexpected(EngineError::store(StoreError::io(config.state_path, core::message(lock_path.error()))));
    }
    liveness = std::make_shared<engine::Liveness>(std::move(*lock_path), *config.started_ns);
  }
  auto made = std::make_shared<PaymentEngine>(std::move(config), std::move(*ref));
  made->liveness_ = std::move(liveness);
  return made;
}

EngineResult<void> PaymentEngine::admit(const EntityId& caller, std::string_view capability) const {
  if (auto a = config_.admission->admit(caller, capability); !a) return std::unexpected(EngineError::admission(a.error()));
  return {};
}

// ---- events and billing --------------------------------------------------------------------

EngineResult<VerificationEvent> PaymentEngine::build_event_with_verifier(
    const EntityKeypair& keypair, const std::vector<VerificationEvent>& chain, std::string_view quote_id,
    std::optional<std::string> transaction, VerificationTier tier, VerificationStatus status, VerifierRef verifier,
    std::uint64_t checked_at_ns, const engine::ExtensionPairs& extensions) {
  VerificationEvent e;
  if (!chain.empty()) {
    auto prev = chain.back().chain_hash();
    if (!prev) return std::unexpected(EngineError::envelope(prev.error()));
    e.prev = std::move(*prev);
  }
  e.quote_id = std::string(quote_id);
  for (const auto& [k, v] : extensions) e.extension_members.insert_or_assign(k, v);
  e.signer = keypair.entity_id();
  e.transaction = std::move(transaction);
  e.tier = tier;
  e.status = status;
  e.verifier = std::move(verifier);
  e.checked_at_ns = checked_at_ns;
  if (auto s = sign(e, keypair); !s) return std::unexpected(EngineError::envelope(s.error()));
  return e;
}

EngineResult<VerificationEvent> PaymentEngine::build_event(const std::vector<VerificationEvent>& chain,
                                                           std::string_view quote_id, std::optional<std::string> transaction,
                                                           VerificationTier tier, VerificationStatus status,
                                                           std::uint64_t checked_at_ns,
                                                           const engine::ExtensionPairs& extensions) const {
  return build_event_with_verifier(identity(), chain, quote_id, std::move(transaction), tier, status,
                                   facilitator().reference(), checked_at_ns, extensions);
}

EngineResult<BillingEvent> PaymentEngine::build_billing(const QuoteRecord& record, std::string_view quote_id,
                                                        std::string transaction, u128 amount,
                                                        std::uint64_t now_ns) const {
  auto requirements = stored_requirements(record.requirements_b64);
  if (!requirements) return std::unexpected(std::move(requirements.error()));
  auto payer = EntityId::from_hex(record.caller_hex);
  if (!payer) return std::unexpected(EngineError::inconsistent("caller identity corrupt in record"));
  BillingEvent b;
  if (!record.chain.empty()) {
    auto ref = record.chain.back().chain_hash();
    if (!ref) return std::unexpected(EngineError::envelope(ref.error()));
    b.verification_ref = std::move(*ref);
  }
  b.billing_event_id = billing_event_id_for(record.idempotency_key);
  b.idempotency_key = record.idempotency_key;
  b.capability = record.capability;
  b.quote_id = std::string(quote_id);
  b.transaction = std::move(transaction);
  b.payer = *payer;
  b.payee = identity().entity_id();
  b.network = requirements->view().network;
  b.asset = requirements->view().asset;
  b.amount = AtomicAmount(amount);
  b.occurred_at_ns = now_ns;
  if (auto s = sign(b, identity()); !s) return std::unexpected(EngineError::envelope(s.error()));
  return b;
}

EngineResult<AtomicAmount> PaymentEngine::required_amount_from(std::string_view requirements_b64) {
  auto requirements = stored_requirements(requirements_b64);
  if (!requirements) return std::unexpected(std::move(requirements.error()));
  return parse_amount(requirements->view().amount);
}

rt::awaitable<EngineResult<PaymentDecision>> PaymentEngine::answer_committed(std::string quote_id, PaymentDecision decision,
                                                                             std::optional<BillingEvent> bill) const {
  if (bill) {
    if (auto p = co_await publish_billing(std::move(quote_id), std::move(bill)); !p) co_return std::unexpected(std::move(p.error()));
  }
  co_return decision;
}

rt::awaitable<EngineResult<void>> PaymentEngine::publish_billing(std::string quote_id,
                                                                 std::optional<BillingEvent> event) const {
  if (!event || !config_.billing_log) co_return EngineResult<void>{};
  // Every call that finds the bill unpublished publishes it, and many may find it so at once
  // (each one that presents the payment while the first is still appending). Under the log's
  // lock only the first appends; the others find the record marked and append nothing, so
  // concurrency never repeats an event in the log (a crash between the append and the mark
  // still may: readers drop the repeat).
  auto held = co_await config_.billing_log->lock();
  if (!held) co_return std::unexpected(EngineError::billing(held.error()));
  // A look under the state's lock, at the value this process kept when the file is still its
  // last save: neither the file nor a copy of the whole state.
  auto published = co_await store::inspect_json<EngineState>(state_path(), [&](const EngineState& s) {
    auto it = s.quotes.find(quote_id);
    return it != s.quotes.end() && it->second.billing_published;
  }, config_.state_max_bytes);
  if (!published) co_return std::unexpected(EngineError::store(published.error()));
  if (*published) co_return EngineResult<void>{};
  if (auto a = co_await config_.billing_log->append_held(*event, *held); !a) {
    co_return std::unexpected(EngineError::billing(a.error()));
  }
  auto saved = co_await store::mutate_json<EngineState>(state_path(), [&](EngineState& s) {
    s.declare_edits(quote_id, EngineState::kNoIndex);
    if (auto it = s.quotes.find(quote_id); it != s.quotes.end()) it->second.billing_published = true;
  }, config_.state_max_bytes);
  if (!saved) co_return std::unexpected(EngineError::store(saved.error()));
  co_return EngineResult<void>{};
}

rt::awaitable<EngineResult<void>> PaymentEngine::release_claim(std::string quote_id, std::string payload_key,
                                                               std::optional<std::uint64_t> claimed_at_ns) const {
  auto saved = co_await store::mutate_json<EngineState>(state_path(), [&](EngineState& s) {
    s.declare_edits(quote_id, EngineState::kConsumedIndex);
    auto it = s.quotes.find(quote_id);
    if (it == s.quotes.end() || (claimed_at_ns && !holds_claim(it->second, *claimed_at_ns, payload_key))) return;
    release_unverified(s, it, payload_key);
  }, config_.state_max_bytes);
  if (!saved) co_return std::unexpected(EngineError::store(saved.error()));
  co_return EngineResult<void>{};
}

// ---- acceptance ----------------------------------------------------------------------------

std::optional<RejectReason> PaymentEngine::check_quote(const PaymentQuote& quote) const {
  using K = RejectReason::Kind;
  if (auto i = quote.check_integrity(); !i) return RejectReason{K::QuoteInvalid, i.error().message()};
  if (auto s = verify_signature(quote); !s) return RejectReason{K::QuoteInvalid, s.error().message()};
  return check_quote_terms(quote);
}

std::optional<RejectReason> PaymentEngine::check_quote_terms(const PaymentQuote& quote) const {
  using K = RejectReason::Kind;
  if (quote.provider != identity().entity_id()) return RejectReason{K::QuoteInvalid, "quote issued by another provider"};
  if (quote.asset_registry.version != registry_ref_.version || quote.asset_registry.hash != registry_ref_.hash) {
    return RejectReason{K::QuoteInvalid, "quote pinned to a different registry revision"};
  }
  if (auto r = registry().check_requirements(quote.requirements.view()); !r) {
    return RejectReason{K::QuoteInvalid, r.error().message()};
  }
  return std::nullopt;
}

namespace {

struct Claim {
  enum class Kind : std::uint8_t {
    Acquired, Resolve, Reverify, AlreadyBilled, InFlight, Frozen, PayloadConsumed, PaymentAttached, StateFull,
  };
  Kind kind = Kind::Acquired;
  std::string frozen;
  std::optional<BillingEvent> billing;
  std::optional<VerificationTier> best;
  bool billing_published = false;
  // Resolve: the payload of the settle to resolve, when another one was presented.
  std::optional<std::string> stored_payload_b64;
  std::string stored_key;
  // StateFull: the size of the state file.
  std::uint64_t stored_size = 0;
  // InFlight: the claim is another attempt's of this same engine.
  bool own = false;
};

// Whether a state file of `size` bytes leaves too little of `limit` for a new payment: the last
// sixteenth is kept for the payments already claimed, whose settlement and bill add to their
// records (about 1.6 KB each), so that no save of a payment already under way is the one that
// would pass the limit.
bool too_full_for_a_new_payment(std::uint64_t size, std::uint64_t limit) { return size > limit - limit / 16; }

// Whether the record's in-flight claim may still be its attempt's, under way: younger than the
// claim's time to live (of age 0 when the clock went back), not taken before this engine
// started (such a claim's engine is gone: see PaymentEngineConfig::started_ns), and, among the
// engines that share the state file, held by this one's own attempt or by an engine that still
// runs (see engine::Liveness). Every path that would wait for a claim asks this, so a payment
// and its quote find the same claim live or dead.
bool claim_live(const QuoteRecord& r, std::uint64_t now_ns, const PaymentEngineConfig& config,
                const engine::Liveness* liveness) {
  if (!r.in_flight || !r.in_flight_since_ns) return false;
  const std::uint64_t since = *r.in_flight_since_ns;
  if (config.started_ns && since < *config.started_ns) return false;
  const std::uint64_t age = now_ns >= since ? now_ns - since : 0;
  if (age >= config.claim_ttl_ns) return false;
  return !liveness || liveness->holds(since) || liveness->another_may_hold(since);
}

// Whether the record's claim is held by another attempt of this engine than the one of `now_ns`.
bool own_attempt_holds(const QuoteRecord& r, std::uint64_t now_ns, const engine::Liveness* liveness) {
  return liveness && r.in_flight && r.in_flight_since_ns && *r.in_flight_since_ns != now_ns &&
         liveness->holds(*r.in_flight_since_ns);
}

// The wait of an attempt for another attempt of the same engine that holds the quote's claim:
// until one of this engine's attempts lets its claim go, some 5 s in all. Made before the claim
// is first looked at, so that an attempt ending between the look and the wait is seen.
class OwnAttemptWait {
 public:
  explicit OwnAttemptWait(const engine::Liveness* liveness) {
    if (liveness) ended_ = liveness->attempts_ended();
  }
  // False once the wait's time is up (or there is nothing to wait for).
  rt::awaitable<bool> next() {
    const auto left = until_ - std::chrono::steady_clock::now();
    if (!ended_ || left <= std::chrono::steady_clock::duration::zero()) co_return false;
    auto changed = rt::timeout(left, ended_->changed());
    auto waited = co_await std::move(changed);
    co_return waited.has_value() && waited->has_value();
  }

 private:
  std::optional<rt::WatchReceiver<std::uint64_t>> ended_;
  const std::chrono::steady_clock::time_point until_ = std::chrono::steady_clock::now() + std::chrono::seconds(5);
};

// A claim taken for a settle: the settle mark goes with it (see QuoteRecord::settling_since_ns),
// saved before the facilitator is asked for anything.
void take_claim(QuoteRecord& r, std::uint64_t now_ns) {
  r.in_flight = true;
  r.in_flight_since_ns = now_ns;
  r.settling_since_ns = now_ns;
  r.frozen = std::string(kSettlementUnknown);
}

}  // namespace

rt::awaitable<EngineResult<PaymentDecision>> PaymentEngine::accept_payment(PaymentQuote quote, PayloadCarry payload,
                                                                           VerificationTier required_tier,
                                                                           std::uint64_t now_ns) const {
  return accept(std::move(quote), std::move(payload), required_tier, now_ns, false);
}

rt::awaitable<EngineResult<PaymentDecision>> PaymentEngine::accept_payment(ReadQuote quote, PayloadCarry payload,
                                                                           VerificationTier required_tier,
                                                                           std::uint64_t now_ns) const {
  return accept(std::move(quote).take_quote(), std::move(payload), required_tier, now_ns, true);
}

rt::awaitable<EngineResult<PaymentDecision>> PaymentEngine::accept(PaymentQuote quote, PayloadCarry payload,
                                                                   VerificationTier required_tier, std::uint64_t now_ns,
                                                                   bool checked) const {
  using RK = RejectReason::Kind;
  if (auto bad = checked ? check_quote_terms(quote) : check_quote(quote)) co_return PaymentDecision::rejected(bad->kind, std::move(bad->text));
  if (now_ns >= capped_add(quote.expires_at_ns, config_.settle_grace_ns)) co_return PaymentDecision::rejected(RK::QuoteExpired);
  if (!(payload.view().accepted == quote.requirements.view())) co_return PaymentDecision::rejected(RK::RequirementsMismatch);
  auto key_or = payload.replay_key();
  if (!key_or) co_return PaymentDecision::rejected(RK::QuoteInvalid, key_or.error().message());
  const std::string key = std::move(*key_or);

  // Entered before the claim is saved: another task of this engine finds it under way.
  const engine::Liveness::Held held(liveness_, now_ns);
  auto in_flight = [&](const QuoteRecord& r) {
    Claim c{Claim::Kind::InFlight};
    c.own = own_attempt_holds(r, now_ns, liveness_.get());
    return c;
  };
  auto claim = [&](EngineState& s) -> std::pair<Claim, bool> {
    // The lock file exists now, if this is the state's first change: this engine takes part
    // before its claim is saved, so no claim of it is ever found without its mark.
    if (liveness_) liveness_->ensure();
    s.declare_edits(quote.quote_id, EngineState::kConsumedIndex);
    bool changed = engine::prune_terminal(s, now_ns, config_.terminal_retention_ns, config_.settle_grace_ns,
                                          config_.billing_log != nullptr) != 0;
    const auto owner = s.consumed.find(key);
    const bool consumed_elsewhere = owner != s.consumed.end() && owner->second != quote.quote_id;
    auto it = s.quotes.find(quote.quote_id);
    if (it == s.quotes.end()) {
      if (consumed_elsewhere) return {Claim{Claim::Kind::PayloadConsumed}, changed};
      // Refused before anything is asked of the facilitator. After pruning the file is smaller
      // than its size says, and the save's own limit still holds.
      if (!changed && too_full_for_a_new_payment(s.stored_size(), config_.state_max_bytes)) {
        Claim full{Claim::Kind::StateFull};
        full.stored_size = s.stored_size();
        return {std::move(full), false};
      }
      QuoteRecord r;
      r.idempotency_key = IdempotencyScope{quote.caller, quote.provider, quote.capability, quote.quote_id}.key();
      r.payload_hash = key;
      r.capability = quote.capability;
      r.caller_hex = quote.caller.to_hex();
      r.requirements_b64 = core::to_base64(quote.requirements.bytes());
      r.payload_b64 = core::to_base64(payload.bytes());
      r.expires_at_ns = quote.expires_at_ns;
      take_claim(r, now_ns);
      s.quotes.emplace(quote.quote_id, std::move(r));
      s.consumed[key] = quote.quote_id;
      return {Claim{Claim::Kind::Acquired}, true};
    }
    QuoteRecord& r = it->second;
    if (r.settling_since_ns) {
      // A settle may have been asked for and its outcome never committed. Under way: wait for
      // it. Its caller gone (its claim stale, or taken before this engine started): this call
      // resolves it with that settle's payload, whichever one it presents (settle_claimed,
      // resolving). Its answer lost (out of flight, the lost answer's error frozen): only its
      // own payload resolves it.
      if (claim_live(r, now_ns, config_, liveness_.get())) return {in_flight(r), changed};
      Claim c{Claim::Kind::Resolve};
      if (r.payload_hash != key) {
        if (!r.in_flight) return {Claim{Claim::Kind::PaymentAttached}, changed};
        c.stored_payload_b64 = r.payload_b64;
        c.stored_key = r.payload_hash;
      }
      r.in_flight = true;
      r.in_flight_since_ns = now_ns;
      return {std::move(c), true};
    }
    if (r.frozen) return {Claim{Claim::Kind::Frozen, *r.frozen}, changed};
    if (r.payload_hash == key) {
      if (r.billing) {
        Claim c{Claim::Kind::AlreadyBilled};
        c.billing = r.billing;
        c.best = engine::best_verified_tier(r.chain);
        c.billing_published = r.billing_published;
        return {std::move(c), changed};
      }
      if (!r.chain.empty()) return {Claim{Claim::Kind::Reverify}, changed};
    } else if (r.billing || !r.chain.empty()) {
      return {Claim{Claim::Kind::PaymentAttached}, changed};
    }
    if (claim_live(r, now_ns, config_, liveness_.get())) return {in_flight(r), changed};
    if (r.payload_hash != key) {
      if (consumed_elsewhere) return {Claim{Claim::Kind::PayloadConsumed}, changed};
      s.consumed.erase(r.payload_hash);
      r.payload_hash = key;
      r.payload_b64 = core::to_base64(payload.bytes());
      s.consumed[key] = quote.quote_id;
    }
    take_claim(r, now_ns);
    return {Claim{Claim::Kind::Acquired}, true};
  };
  OwnAttemptWait wait(liveness_.get());
  auto claiming = store::mutate_json_if_changed<EngineState>(state_path(), claim, config_.state_max_bytes);
  auto claimed = co_await std::move(claiming);
  // Another attempt of this engine holds the quote (the background pass, or a caller's): its
  // answer is near, and the one this call would give; waited for a while.
  while (claimed && claimed->kind == Claim::Kind::InFlight && claimed->own) {
    auto ended = wait.next();
    if (!co_await std::move(ended)) break;
    auto again = store::mutate_json_if_changed<EngineState>(state_path(), claim, config_.state_max_bytes);
    claimed = co_await std::move(again);
  }
  if (!claimed) co_return std::unexpected(EngineError::store(claimed.error()));

  switch (claimed->kind) {
    case Claim::Kind::Acquired:
      co_return co_await settle_claimed(quote.quote_id, quote.requirements, payload, key, required_tier, now_ns, false);
    case Claim::Kind::Resolve: {
      if (!claimed->stored_payload_b64) {
        co_return co_await settle_claimed(quote.quote_id, quote.requirements, payload, key, required_tier, now_ns, true);
      }
      auto stored = stored_payload(*claimed->stored_payload_b64);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      co_return co_await settle_claimed(quote.quote_id, quote.requirements, *stored, claimed->stored_key, required_tier, now_ns,
                                        true);
    }
    case Claim::Kind::Reverify: co_return co_await reverify(quote.quote_id, required_tier, now_ns);
    case Claim::Kind::AlreadyBilled: {
      if (!claimed->billing_published) {
        if (auto p = co_await publish_billing(quote.quote_id, claimed->billing); !p) co_return std::unexpected(std::move(p.error()));
      }
      co_return served(std::move(*claimed->billing), claimed->best.value_or(VerificationTier::observed()));
    }
    case Claim::Kind::InFlight: co_return PaymentDecision{};
    case Claim::Kind::Frozen: co_return PaymentDecision::rejected(RK::QuoteFrozen, std::move(claimed->frozen));
    case Claim::Kind::PayloadConsumed: co_return PaymentDecision::rejected(RK::PayloadConsumed);
    case Claim::Kind::PaymentAttached: co_return PaymentDecision::rejected(RK::PaymentAttached);
    case Claim::Kind::StateFull: {
      const std::string path = display_path(state_path());
      co_return std::unexpected(EngineError{
          EngineError::Kind::Store,
          fmt::format("payment store I/O error at {}: {} holds {} bytes, too near its limit of {} bytes for a new payment "
                      "(the limit is {})",
                      path, path, claimed->stored_size, config_.state_max_bytes, EngineError::kStateLimitSetting)});
    }
  }
  co_return PaymentDecision{};
}

rt::awaitable<EngineResult<PaymentDecision>> PaymentEngine::settle_claimed(const std::string& quote_id,
                                                                           const RequirementsCarry& requirements,
                                                                           const PayloadCarry& payload,
                                                                           const std::string& key,
                                                                           VerificationTier required_tier,
                                                                           std::uint64_t now_ns, bool resolving,
                                                                           bool* unmoved) const {
  using RK = RejectReason::Kind;
  // This attempt's claim was taken at `now_ns` (see holds_claim). Each step below that changes
  // the record first checks that the claim is still this attempt's; one taken over meanwhile
  // answers `d` as the record's standing answer instead.
  auto answered = [&](PaymentDecision d, std::optional<Committed> instead) -> rt::awaitable<EngineResult<PaymentDecision>> {
    if (!instead) co_return d;
    co_return co_await answer_committed(quote_id, std::move(instead->decision), std::move(instead->publish));
  };
  // The claim is given back before any refusal or failure is answered.
  auto released = [&](PaymentDecision d) -> rt::awaitable<EngineResult<PaymentDecision>> {
    auto saved = co_await store::mutate_json<EngineState>(state_path(), [&](EngineState& s) -> std::optional<Committed> {
      s.declare_edits(quote_id, EngineState::kConsumedIndex);
      auto it = s.quotes.find(quote_id);
      if (it == s.quotes.end()) return std::nullopt;
      if (!holds_claim(it->second, now_ns, key)) return standing_answer(it->second);
      release_unverified(s, it, key);
      return std::nullopt;
    }, config_.state_max_bytes);
    if (!saved) co_return std::unexpected(EngineError::store(saved.error()));
    co_return co_await answered(std::move(d), std::move(*saved));
  };
  // While an earlier settle's outcome is unknown the record is never released: it stays out
  // of flight, for the next presentation to try again, with `why` as its frozen text.
  auto kept_unknown = [&](PaymentDecision d, std::string why) -> rt::awaitable<EngineResult<PaymentDecision>> {
    auto kept = co_await store::mutate_json<EngineState>(state_path(), [&](EngineState& s) -> std::optional<Committed> {
      s.declare_edits(quote_id, EngineState::kNoIndex);
      auto it = s.quotes.find(quote_id);
      if (it == s.quotes.end()) return std::nullopt;
      if (!holds_claim(it->second, now_ns, key)) return standing_answer(it->second);
      if (!it->second.settling_since_ns) return std::nullopt;
      it->second.in_flight = false;
      it->second.frozen = why;
      return std::nullopt;
    }, config_.state_max_bytes);
    if (!kept) co_return std::unexpected(EngineError::store(kept.error()));
    left_unknown_.send_modify([](std::uint64_t& n) { ++n; });
    co_return co_await answered(std::move(d), std::move(*kept));
  };
  // A resolution that ends in a refusal: the payment cannot move now, and may have moved in the
  // settle whose answer was lost, so the quote is frozen (never served, never settled again).
  auto frozen_unknown = [&](PaymentDecision d, std::string why, std::optional<std::string> invalid_reason)
      -> rt::awaitable<EngineResult<PaymentDecision>> {
    using Saved = EngineResult<std::optional<Committed>>;
    auto saved = co_await store::mutate_json<EngineState>(state_path(), [&](EngineState& s) -> Saved {
      s.declare_edits(quote_id, EngineState::kNoIndex);
      auto it = s.quotes.find(quote_id);
      if (it == s.quotes.end()) return std::nullopt;
      if (!holds_claim(it->second, now_ns, key)) return standing_answer(it->second);
      if (!it->second.settling_since_ns) return std::nullopt;
      QuoteRecord& r = it->second;
      r.in_flight = false;
      r.settling_since_ns.reset();
      r.frozen = why;
      if (invalid_reason) {
        auto e = build_event(r.chain, quote_id, std::nullopt, VerificationTier::observed(),
                             invalidated(invalidation_from_facilitator_reason(*invalid_reason)), now_ns,
                             {{"facilitator_reason", bj::value(*invalid_reason)}});
        if (!e) return std::unexpected(std::move(e.error()));
        r.chain.push_back(std::move(*e));
      }
      return std::nullopt;
    }, config_.state_max_bytes);
    auto done = flatten(std::move(saved));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return co_await answered(std::move(d), std::move(*done));
  };
  auto unknown_text = [](const FacilitatorError& e) { return fmt::format("{}: {}", kSettlementUnknown, e.to_string()); };

  // Resolving, this verify tells whether the lost settle moved the payment: an x402 payment
  // moves once, to the one payee it names, so one that still verifies was not settled, one the
  // facilitator reports as used was (this payload is attached to this quote alone), and one
  // that no longer verifies for another reason can never be settled by anyone again.
  auto verdict = co_await facilitator().verify(payload, requirements);
  if (!verdict) {
    if (resolving) co_return co_await kept_unknown(failure(verdict.error()), unknown_text(verdict.error()));
    co_return co_await released(failure(std::move(verdict.error())));
  }
  // Used already: it is settled once more all the same, for a facilitator that answers the
  // settle of a settled payment with its transaction; any other answer bills it without one.
  std::optional<std::string> used;
  if (!verdict->view().is_valid) {
    const std::string why = verdict->view().invalid_reason.value_or("");
    if (!resolving) co_return co_await released(PaymentDecision::rejected(RK::VerifyRejected, why));
    if (invalidation_from_facilitator_reason(why) != InvalidationReason::Replay) {
      co_return co_await frozen_unknown(invalidated_decision(invalidation_from_facilitator_reason(why)), why, why);
    }
    used = why;
  }
  // Not moved, and its caller is not here to be served: the quote is left unknown for the
  // caller's return (or a later look), with its text as it was.
  if (resolving && !used && unmoved) {
    auto left = co_await store::mutate_json<EngineState>(state_path(), [&](EngineState& s) -> std::optional<Committed> {
      s.declare_edits(quote_id, EngineState::kNoIndex);
      auto it = s.quotes.find(quote_id);
      if (it == s.quotes.end()) return std::nullopt;
      if (!holds_claim(it->second, now_ns, key)) return standing_answer(it->second);
      it->second.in_flight = false;
      *unmoved = true;
      return std::nullopt;
    }, config_.state_max_bytes);
    if (!left) co_return std::unexpected(EngineError::store(left.error()));
    if (*left) co_return co_await answer_committed(quote_id, std::move((*left)->decision), std::move((*left)->publish));
    PaymentDecision waiting;
    co_return waiting;
  }
  auto settlement = co_await facilitator().settle(payload, requirements);
  if (!settlement) {
    if (used) co_return co_await commit_settled_before(quote_id, requirements, key, *used, std::nullopt, required_tier, now_ns);
    // The facilitator may have paid: the record stays for a later presentation to resolve.
    if (settlement.error().outcome_unknown || resolving) {
      co_return co_await kept_unknown(failure(settlement.error()), unknown_text(settlement.error()));
    }
    co_return co_await released(failure(std::move(settlement.error())));
  }
  const SettlementResponse& sr = settlement->view();
  if (!sr.success) {
    const std::string why = sr.error_reason.value_or("unspecified");
    if (!resolving) co_return co_await released(PaymentDecision::rejected(RK::SettleFailed, why));
    // Used between the verify and this settle: the lost settle landed meanwhile.
    if (used || invalidation_from_facilitator_reason(why) == InvalidationReason::Replay) {
      // A refusal may name the transaction that used the payment (a failed settle carries one,
      // empty or not); one on another network than the quote's is not this payment's.
      std::optional<std::string> tx;
      if (!sr.transaction.empty() && sr.network == requirements.view().network) tx = sr.transaction;
      co_return co_await commit_settled_before(quote_id, requirements, key, used.value_or(why), std::move(tx), required_tier,
                                               now_ns);
    }
    co_return co_await frozen_unknown(PaymentDecision::rejected(RK::SettleFailed, why), why, std::nullopt);
  }

  auto required = parse_amount(requirements.view().amount);
  if (!required) co_return std::unexpected(std::move(required.error()));
  auto settled = sr.amount ? parse_amount(*sr.amount) : EngineResult<AtomicAmount>(*required);
  if (!settled) co_return std::unexpected(std::move(settled.error()));

  const std::string& network = sr.network;
  const std::string& quoted_network = requirements.view().network;
  const std::string tx = sr.transaction;
  auto committed = co_await store::mutate_json<EngineState>(state_path(), [&](EngineState& s) -> EngineResult<Committed> {
    s.declare_edits(quote_id, EngineState::kTransactionIndex);
    // The answer is known: the settle mark goes, unless the claim was taken over meanwhile (the
    // attempt holding it now decides the quote: the payment moved here, and it finds it used).
    if (auto it = s.quotes.find(quote_id); it != s.quotes.end()) {
      if (!holds_claim(it->second, now_ns, key)) return standing_answer(it->second);
      if (it->second.settling_since_ns) {
        it->second.settling_since_ns.reset();
        it->second.frozen.reset();
      } else if (it->second.frozen) {
        return Committed{PaymentDecision::rejected(RK::QuoteFrozen, *it->second.frozen), std::nullopt};
      }
    }
    auto record = [&]() -> QuoteRecord* {
      auto it = s.quotes.find(quote_id);
      return it == s.quotes.end() ? nullptr : &it->second;
    };
    auto append = [&](QuoteRecord& r, VerificationStatus status, const engine::ExtensionPairs& ext) -> EngineResult<void> {
      auto e = build_event(r.chain, quote_id, tx, VerificationTier::observed(), status, now_ns, ext);
      if (!e) return std::unexpected(std::move(e.error()));
      r.chain.push_back(std::move(*e));
      return {};
    };
    if (network != quoted_network) {
      QuoteRecord* r = record();
      if (!r) return std::unexpected(EngineError::inconsistent("record vanished mid-settle"));
      r->in_flight = false;
      if (auto a = append(*r, invalidated(InvalidationReason::Rejected), {{"network_mismatch", bj::value(network)}}); !a) {
        return std::unexpected(std::move(a.error()));
      }
      r->frozen = fmt::format("settlement reported on `{}`, quote is on `{}`", network, quoted_network);
      return Committed{invalidated_decision(InvalidationReason::Rejected), std::nullopt};
    }
    const std::string tx_key = network + "|" + tx;
    if (auto other = s.consumed_transactions.find(tx_key); other != s.consumed_transactions.end() && other->second != quote_id) {
      const std::string other_quote = other->second;
      QuoteRecord* r = record();
      if (!r) return std::unexpected(EngineError::inconsistent("record vanished mid-settle"));
      r->in_flight = false;
      return frozen_as_replay(*r, build_event(r->chain, quote_id, tx, VerificationTier::observed(),
                                              invalidated(InvalidationReason::Replay), now_ns,
                                              {{"transaction_already_satisfies", bj::value(other_quote)}}));
    }
    s.consumed_transactions[tx_key] = quote_id;
    QuoteRecord* r = record();
    if (!r) return std::unexpected(EngineError::inconsistent("record vanished mid-settle"));
    r->in_flight = false;
    engine::ExtensionPairs ext;
    if (sr.payer) ext.emplace_back("payer", bj::value(*sr.payer));
    if (*settled == *required) {
      if (auto a = append(*r, verified(), ext); !a) return std::unexpected(std::move(a.error()));
      if (!VerificationTier::satisfies(VerificationTier::observed(), required_tier)) {
        return Committed{pending(required_tier), std::nullopt};
      }
      // A taker of a stale claim that settled too finds the first bill: a quote is billed once.
      if (r->billing) {
        std::optional<BillingEvent> again;
        if (!r->billing_published) again = r->billing;
        return Committed{served(*r->billing, VerificationTier::observed()), std::move(again)};
      }
      auto b = build_billing(*r, quote_id, tx, settled->value(), now_ns);
      if (!b) return std::unexpected(std::move(b.error()));
      r->billing = *b;
      r->served = true;
      return Committed{served(*b, VerificationTier::observed()), *b};
    }
    ext.emplace_back("delivered", bj::value(settled->to_canonical_string()));
    if (*settled > *required) {
      if (auto a = append(*r, overpaid(), ext); !a) return std::unexpected(std::move(a.error()));
      return Committed{exception_decision(), std::nullopt};
    }
    if (auto a = append(*r, invalidated(InvalidationReason::AmountMismatch), ext); !a) return std::unexpected(std::move(a.error()));
    r->frozen = "amount_mismatch";
    return Committed{invalidated_decision(InvalidationReason::AmountMismatch), std::nullopt};
  }, config_.state_max_bytes);
  auto c = flatten(std::move(committed));
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return co_await answer_committed(quote_id, std::move(c->decision), std::move(c->publish));
}

rt::awaitable<EngineResult<PaymentDecision>> PaymentEngine::commit_settled_before(const std::string& quote_id,
                                                                                  const RequirementsCarry& requirements,
                                                                                  const std::string& key,
                                                                                  const std::string& why,
                                                                                  std::optional<std::string> transaction,
                                                                                  VerificationTier required_tier,
                                                                                  std::uint64_t now_ns) const {
  auto required = parse_amount(requirements.view().amount);
  if (!required) co_return std::unexpected(std::move(required.error()));
  const std::string tx_key = transaction ? requirements.view().network + "|" + *transaction : std::string();
  auto committed = co_await store::mutate_json<EngineState>(state_path(), [&](EngineState& s) -> EngineResult<Committed> {
    s.declare_edits(quote_id, transaction ? EngineState::kTransactionIndex : EngineState::kNoIndex);
    auto it = s.quotes.find(quote_id);
    if (it == s.quotes.end()) return std::unexpected(EngineError::inconsistent("record vanished mid-settle"));
    QuoteRecord& r = it->second;
    // Taken over meanwhile, or decided (the lost settle's own answer was committed after all):
    // the record's decision stands, or is the claim holder's to make.
    if (!holds_claim(r, now_ns, key) || !r.settling_since_ns) return standing_answer(r);
    r.settling_since_ns.reset();
    r.frozen.reset();
    r.in_flight = false;
    // The transaction that used the payment, when the facilitator named it with the refusal;
    // else none is known: the settle that made one lost its answer. One that pays another quote
    // already cannot be this payment's.
    if (transaction) {
      if (auto other = s.consumed_transactions.find(tx_key); other != s.consumed_transactions.end() && other->second != quote_id) {
        return frozen_as_replay(r, build_event(r.chain, quote_id, transaction, VerificationTier::observed(),
                                               invalidated(InvalidationReason::Replay), now_ns,
                                               {{"transaction_already_satisfies", bj::value(other->second)}}));
      }
      s.consumed_transactions[tx_key] = quote_id;
    }
    auto e = build_event(r.chain, quote_id, transaction, VerificationTier::observed(), verified(), now_ns,
                         {{"facilitator_reason", bj::value(why)}});
    if (!e) return std::unexpected(std::move(e.error()));
    r.chain.push_back(std::move(*e));
    if (!VerificationTier::satisfies(VerificationTier::observed(), required_tier)) {
      return Committed{pending(required_tier), std::nullopt};
    }
    auto b = build_billing(r, quote_id, transaction.value_or(""), required->value(), now_ns);
    if (!b) return std::unexpected(std::move(b.error()));
    r.billing = *b;
    r.served = true;
    return Committed{served(*b, VerificationTier::observed()), *b};
  }, config_.state_max_bytes);
  auto c = flatten(std::move(committed));
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return co_await answer_committed(quote_id, std::move(c->decision), std::move(c->publish));
}

rt::awaitable<EngineResult<std::optional<PaymentDecision>>> PaymentEngine::resolve_settlement(std::string quote_id,
                                                                                              VerificationTier required_tier,
                                                                                              std::uint64_t now_ns) const {
  return resolve_claim(std::move(quote_id), required_tier, now_ns, nullptr);
}

rt::awaitable<EngineResult<std::optional<PaymentDecision>>> PaymentEngine::resolve_claim(std::string quote_id,
                                                                                         VerificationTier required_tier,
                                                                                         std::uint64_t now_ns,
                                                                                         bool* unmoved) const {
  struct Taken {
    enum class Kind : std::uint8_t { Nothing, Live, Own, Taken } kind = Kind::Nothing;
    std::string requirements_b64, payload_b64, key;
  };
  const engine::Liveness::Held held(liveness_, now_ns);
  // A live claim of another attempt of this engine (the background pass, or a caller's) is
  // waited for a while: its answer is the one this call would give, and is near.
  OwnAttemptWait wait(liveness_.get());
  std::optional<StoreResult<Taken>> taken;
  for (;;) {
    auto taking = store::mutate_json_if_changed<EngineState>(state_path(), [&](EngineState& s) -> std::pair<Taken, bool> {
      s.declare_edits(quote_id, EngineState::kNoIndex);
      auto it = s.quotes.find(quote_id);
      if (it == s.quotes.end() || !it->second.settling_since_ns) return {Taken{}, false};
      QuoteRecord& r = it->second;
      // A live claim: its settle may still answer.
      if (claim_live(r, now_ns, config_, liveness_.get())) {
        return {Taken{own_attempt_holds(r, now_ns, liveness_.get()) ? Taken::Kind::Own : Taken::Kind::Live}, false};
      }
      r.in_flight = true;
      r.in_flight_since_ns = now_ns;
      return {Taken{Taken::Kind::Taken, r.requirements_b64, r.payload_b64, r.payload_hash}, true};
    }, config_.state_max_bytes);
    taken = co_await std::move(taking);
    if (!*taken || (*taken)->kind != Taken::Kind::Own) break;
    auto ended = wait.next();
    if (!co_await std::move(ended)) break;
  }
  if (!*taken) co_return std::unexpected(EngineError::store(taken->error()));
  if ((*taken)->kind == Taken::Kind::Nothing) co_return std::optional<PaymentDecision>();
  if ((*taken)->kind != Taken::Kind::Taken) co_return std::optional<PaymentDecision>(PaymentDecision{});
  auto requirements = stored_requirements((*taken)->requirements_b64);
  if (!requirements) co_return std::unexpected(std::move(requirements.error()));
  auto payload = stored_payload((*taken)->payload_b64);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto settling = settle_claimed(quote_id, *requirements, *payload, (*taken)->key, required_tier, now_ns, true, unmoved);
  auto decided = co_await std::move(settling);
  if (!decided) co_return std::unexpected(std::move(decided.error()));
  co_return std::optional<PaymentDecision>(std::move(*decided));
}

bool PaymentEngine::state_left_by_an_ended_engine() const {
  if (!liveness_) return false;
  std::error_code ec;
  if (!std::filesystem::exists(state_path(), ec) || liveness_->taking_part()) return false;
  liveness_->ensure();
  return liveness_->taking_part() && !liveness_->another_may_hold(std::numeric_limits<std::uint64_t>::max());
}

rt::awaitable<EngineResult<UnknownSettlements>> PaymentEngine::resolve_unknown_settlements(VerificationTier required_tier,
                                                                                           std::uint64_t now_ns,
                                                                                           std::uint64_t quiet_ns) const {
  UnknownSettlements out;
  // A state never written holds nothing to resolve, and the look would make its lock file.
  if (std::error_code ec; !std::filesystem::exists(state_path(), ec)) co_return out;
  // Taking part from here on, if this engine has made no payment yet: without it, a claim of
  // an engine whose process died would look live to it until the claim's time to live ends.
  if (liveness_) liveness_->ensure();
  auto looking = store::inspect_json<EngineState>(state_path(), [&](const EngineState& s) {
    std::vector<std::string> due;
    for (const auto& [id, r] : s.quotes) {
      if (!r.settling_since_ns) continue;
      const std::uint64_t since = r.in_flight_since_ns.value_or(*r.settling_since_ns);
      const bool recent = !r.in_flight && now_ns >= since && now_ns - since < quiet_ns;
      if (recent || claim_live(r, now_ns, config_, liveness_.get())) {
        ++out.waiting;
      } else {
        due.push_back(id);
      }
    }
    return due;
  }, config_.state_max_bytes);
  auto due = co_await std::move(looking);
  if (!due) co_return std::unexpected(EngineError::store(due.error()));
  using DK = PaymentDecision::Kind;
  for (const std::string& id : *due) {
    bool unmoved = false;
    auto resolving = resolve_claim(id, required_tier, now_ns, &unmoved);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    if (!*resolved) continue;  // decided meanwhile
    switch (unmoved ? DK::Failure : (*resolved)->kind) {
      case DK::Served:
      case DK::PendingTier:
      case DK::Exception: ++out.moved; break;
      case DK::Invalidated:
      case DK::Rejected: ++out.frozen; break;
      case DK::InProgress: ++out.waiting; break;
      case DK::Failure: ++(unmoved ? out.unmoved : out.unknown); break;
    }
  }
  co_return out;
}

// ---- re-verification -----------------------------------------------------------------------

rt::awaitable<EngineResult<PaymentDecision>> PaymentEngine::reverify(std::string quote_id, VerificationTier required_tier,
                                                                     std::uint64_t now_ns) const {
  using RK = RejectReason::Kind;
  auto loaded = co_await store::load_json<EngineState>(state_path(), config_.state_max_bytes);
  if (!loaded) co_return std::unexpected(EngineError::store(loaded.error()));
  auto it = loaded->quotes.find(quote_id);
  if (it == loaded->quotes.end()) co_return PaymentDecision::rejected(RK::QuoteInvalid, "unknown quote");
  const QuoteRecord& seen = it->second;
  if (seen.frozen) co_return PaymentDecision::rejected(RK::QuoteFrozen, *seen.frozen);
  if (seen.chain.empty()) co_return PaymentDecision::rejected(RK::QuoteInvalid, "quote has no settlement to re-verify");
  auto requirements = stored_requirements(seen.requirements_b64);
  if (!requirements) co_return std::unexpected(std::move(requirements.error()));
  auto payload = stored_payload(seen.payload_b64);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto answer = co_await facilitator().verify(*payload, *requirements);
  if (!answer) co_return failure(std::move(answer.error()));
  auto required = parse_amount(requirements->view().amount);
  if (!required) co_return std::unexpected(std::move(required.error()));
  const VerifyResponse verdict = answer->view();

  auto committed = co_await store::mutate_json<EngineState>(state_path(), [&](EngineState& s) -> EngineResult<Committed> {
    s.declare_edits(quote_id, EngineState::kNoIndex);
    auto found = s.quotes.find(quote_id);
    if (found == s.quotes.end()) return std::unexpected(EngineError::inconsistent("record vanished mid-verify"));
    QuoteRecord& r = found->second;
    if (r.frozen) return Committed{PaymentDecision::rejected(RK::QuoteFrozen, *r.frozen), std::nullopt};
    const std::optional<std::string> tx = r.chain.empty() ? std::nullopt : r.chain.back().transaction;
    auto append = [&](VerificationStatus status, const engine::ExtensionPairs& ext) -> EngineResult<void> {
      auto e = build_event(r.chain, quote_id, tx, VerificationTier::observed(), status, now_ns, ext);
      if (!e) return std::unexpected(std::move(e.error()));
      r.chain.push_back(std::move(*e));
      return {};
    };
    if (!verdict.is_valid) {
      const std::string why = verdict.invalid_reason.value_or("");
      const InvalidationReason reason = invalidation_from_facilitator_reason(why);
      if (auto a = append(invalidated(reason), {{"facilitator_reason", bj::value(why)}}); !a) return std::unexpected(std::move(a.error()));
      r.frozen = why;
      return Committed{invalidated_decision(reason), std::nullopt};
    }
    std::optional<AtomicAmount> delivered;
    if (!r.chain.empty()) {
      auto d = r.chain.front().extension_members.find("delivered");
      if (d != r.chain.front().extension_members.end() && d->second.is_string()) {
        auto amount = parse_amount(std::string_view(d->second.as_string()));
        if (!amount) return std::unexpected(std::move(amount.error()));
        delivered = *amount;
      }
    }
    if (delivered && *delivered > *required) {
      if (auto a = append(overpaid(), {{"delivered", bj::value(delivered->to_canonical_string())}}); !a) {
        return std::unexpected(std::move(a.error()));
      }
      return Committed{exception_decision(), std::nullopt};
    }
    if (delivered && *delivered < *required) {
      if (auto a = append(invalidated(InvalidationReason::AmountMismatch), {{"delivered", bj::value(delivered->to_canonical_string())}}); !a) {
        return std::unexpected(std::move(a.error()));
      }
      r.frozen = "amount_mismatch";
      return Committed{invalidated_decision(InvalidationReason::AmountMismatch), std::nullopt};
    }
    // Billed meanwhile (by the background pass, or another caller's recheck): served with that
    // bill, published first if its maker has not published it yet. A quote is billed once.
    if (!delivered && r.billing) {
      if (auto a = append(verified(), {}); !a) return std::unexpected(std::move(a.error()));
      std::optional<BillingEvent> again;
      if (!r.billing_published) again = r.billing;
      return Committed{served(*r.billing, VerificationTier::observed()), std::move(again)};
    }
    if (auto a = append(verified(), {}); !a) return std::unexpected(std::move(a.error()));
    if (!VerificationTier::satisfies(VerificationTier::observed(), required_tier)) {
      return Committed{pending(required_tier), std::nullopt};
    }
    AtomicAmount amount;
    if (delivered) {
      amount = *delivered;
    } else {
      auto a = required_amount_from(r.requirements_b64);
      if (!a) return std::unexpected(std::move(a.error()));
      amount = *a;
    }
    auto b = build_billing(r, quote_id, tx.value_or(""), amount.value(), now_ns);
    if (!b) return std::unexpected(std::move(b.error()));
    r.billing = *b;
    r.served = true;
    return Committed{served(*b, VerificationTier::observed()), *b};
  }, config_.state_max_bytes);
  auto c = flatten(std::move(committed));
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return co_await answer_committed(quote_id, std::move(c->decision), std::move(c->publish));
}

// ---- redeem --------------------------------------------------------------------------------

rt::awaitable<EngineResult<RedeemDecision>> PaymentEngine::redeem_for_invocation(std::string tool, std::string quote_id,
                                                                                 std::optional<Bytes> binding) const {
  using K = RedeemDenialReason::Kind;
  auto denied = [](K k) { return RedeemDecision{RedeemDenialReason{k}}; };
  if (config_.require_invocation_binding && !binding) co_return denied(K::BindingRequired);
  std::optional<BillingEvent> unpublished;
  auto redeem = [&](EngineState& s) -> std::pair<RedeemDecision, bool> {
    unpublished.reset();
    s.declare_edits(quote_id, EngineState::kNoIndex);
    auto it = s.quotes.find(quote_id);
    if (it == s.quotes.end()) return {denied(K::UnknownQuote), false};
    QuoteRecord& r = it->second;
    if (binding) {
      if (binding->size() != 64) return {denied(K::BindingMalformed), false};
      auto payer = EntityId::from_hex(r.caller_hex);
      if (!payer) return {denied(K::PayerRecordCorrupt), false};
      const Bytes transcript = engine::invocation_binding_transcript(quote_id, tool);
      if (payer->verify_bytes(transcript, *binding) != mesh::identity::VerifyOutcome::Valid) {
        return {denied(K::BindingRejected), false};
      }
    }
    if (r.frozen) return {RedeemDecision{RedeemDenialReason{K::QuoteFrozen, *r.frozen}}, false};
    if (!r.billing) return {denied(r.chain.empty() ? K::NotSettled : K::SettlementPending), false};
    if (engine::tool_of(r.capability) != tool) {
      return {RedeemDecision{RedeemDenialReason{K::WrongToolBinding, {}, r.capability, tool}}, false};
    }
    if (r.redeemed) return {denied(K::AlreadyRedeemed), false};
    // A quote serves only once its bill is in the billing log. One saved by an attempt that
    // has not published it (still under way, or ended before it could) is published first.
    if (config_.billing_log && !r.billing_published) {
      unpublished = r.billing;
      return {RedeemDecision{}, false};
    }
    r.redeemed = true;
    return {RedeemDecision{}, true};
  };
  auto redeeming = store::mutate_json_if_changed<EngineState>(state_path(), redeem, config_.state_max_bytes);
  auto done = co_await std::move(redeeming);
  if (done && unpublished) {
    if (auto p = co_await publish_billing(quote_id, std::move(unpublished)); !p) co_return std::unexpected(std::move(p.error()));
    auto again = store::mutate_json_if_changed<EngineState>(state_path(), redeem, config_.state_max_bytes);
    done = co_await std::move(again);
    if (done && unpublished) co_return std::unexpected(EngineError::inconsistent("bill still unpublished after its publication"));
  }
  if (!done) co_return std::unexpected(EngineError::store(done.error()));
  co_return std::move(*done);
}

rt::awaitable<EngineResult<bool>> PaymentEngine::give_back_redemption(std::string tool, std::string quote_id) const {
  auto give_back = [&](EngineState& s) -> std::pair<bool, bool> {
    s.declare_edits(quote_id, EngineState::kNoIndex);
    auto it = s.quotes.find(quote_id);
    if (it == s.quotes.end()) return {false, false};
    QuoteRecord& r = it->second;
    if (!r.redeemed || r.frozen || !r.billing || engine::tool_of(r.capability) != tool) return {false, false};
    r.redeemed = false;
    return {true, true};
  };
  auto giving = store::mutate_json_if_changed<EngineState>(state_path(), give_back, config_.state_max_bytes);
  auto done = co_await std::move(giving);
  if (!done) co_return std::unexpected(EngineError::store(done.error()));
  co_return *done;
}

// ---- routes --------------------------------------------------------------------------------

rt::awaitable<EngineResult<void>> PaymentEngine::check_settlement_routes(std::vector<PaymentRequirements> requirements) const {
  auto pairs = co_await facilitator().supported_pairs();
  if (!pairs) co_return std::unexpected(EngineError::inconsistent("facilitator /supported: " + pairs.error().to_string()));
  if (!*pairs) co_return EngineResult<void>{};
  for (const PaymentRequirements& r : requirements) {
    bool settleable = false;
    for (const auto& [scheme, network] : **pairs) settleable = settleable || (scheme == r.scheme && network == r.network);
    if (settleable) continue;
    std::string offers;
    for (const auto& [scheme, network] : **pairs) {
      if (!offers.empty()) offers += ", ";
      offers += fmt::format("({}, {})", scheme, network);
    }
    co_return std::unexpected(EngineError::inconsistent(fmt::format(
        "the settlement backend does not settle ({}, {}) \u2014 refusing to announce a price it cannot honour. It offers: [{}]",
        r.scheme, r.network, offers)));
  }
  co_return EngineResult<void>{};
}

}  // namespace vyx::payments
