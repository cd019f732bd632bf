// The provider side of paid capabilities. The engine accepts payment for quotes this provider
// issued, has its facilitator verify and settle it, keeps a hash-chained, signed verification
// history and one signed billing event per paid quote, publishes billing events to the billing
// log, and lets each paid quote be redeemed for exactly one tool invocation.
//
// Everything the engine remembers lives in one JSON state file, read whole, changed and written
// whole under its exclusive lock file ("<state>.lock") for every operation; the lock is never
// held across a facilitator call, so processes that share the file serialise their steps and
// not their payments. The engine object is immutable configuration.
//
// Refusals are decisions (PaymentDecision, RedeemDecision); EngineError means that the store,
// signing, the state's consistency or billing publication failed. Time is never read here:
// every operation takes `now_ns` from its caller.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_error.h"
#include "core/rt/watch.h"
#include "payments/billing_event.h"
#include "payments/billing_log.h"
#include "payments/facilitator.h"
#include "payments/internal/written.h"
#include "payments/quote.h"
#include "payments/registry.h"
#include "payments/store.h"
#include "payments/verification.h"

namespace vyx::payments {

// ---- state file ----------------------------------------------------------------------------

struct QuoteRecord {
  std::string idempotency_key;
  std::string payload_hash;
  std::string capability;
  std::string caller_hex;
  std::string requirements_b64;
  std::string payload_b64;
  std::optional<std::uint64_t> expires_at_ns;
  bool in_flight = false;
  std::optional<std::uint64_t> in_flight_since_ns;
  std::optional<std::string> frozen;
  bool served = false;
  bool redeemed = false;
  std::vector<VerificationEvent> chain;
  std::optional<BillingEvent> billing;
  bool billing_published = false;
  // Set with the claim of a payment attempt, in the same save, before the facilitator is asked
  // for anything, and cleared when the settle's answer is committed (or the claim released
  // after a refused verify or settle). Present with a fresh claim: the attempt is under way.
  // Present without one: its answer was lost (or its caller died), and whether the payment
  // moved is unknown until the next presentation, of the payment or of its quote, asks the
  // facilitator about the stored payload again: a payment that still verifies did not move and
  // is settled then; one the facilitator reports as already used moved (an x402 payment pays
  // its one payee once) and is billed; one that no longer verifies for any other reason can
  // never move again, and the quote is frozen.
  // `frozen` holds kSettlementUnknown (and the lost answer's error) while this is present, so
  // that a build that does not know this member refuses the quote rather than settle it again.
  std::optional<std::uint64_t> settling_since_ns;

  friend bool operator==(const QuoteRecord&, const QuoteRecord&) = default;
};

// The `frozen` text of a record whose settlement outcome is not known (see settling_since_ns).
inline constexpr std::string_view kSettlementUnknown = "settlement outcome unknown";

struct EngineState {
  std::map<std::string, std::string> consumed;               // payload replay key -> quote id
  std::map<std::string, std::string> consumed_transactions;  // "<network>|<transaction>" -> quote id
  std::map<std::string, QuoteRecord> quotes;                 // quote id -> record

  static std::expected<EngineState, core::json::Error> from_store_json(std::string_view text);
  // The size of the text this value was read from or last written as (0 for a copy, which is
  // neither): what the state file holds while the value is the file's.
  std::size_t stored_size() const noexcept { return written.size; }
  // Not safe to call on one value from two threads at once (see WrittenRecords).
  std::string to_store_json() const;
  // The same text appended to `out` (a buffer whose allocation the store reuses).
  void write_store_json(std::string& out) const;

  // The parts of the state a change edits, declared by the change before it makes them: it
  // changes no record but `quote_id`'s (removing any is allowed) and no index but those named.
  // The next save then writes every other record and index from the text it last wrote without
  // comparing them. Undeclared changes (any made outside a store's change, or by a change that
  // declares nothing) make the save compare every record with the copy it wrote, as before.
  enum Indexes : unsigned { kNoIndex = 0, kConsumedIndex = 1, kTransactionIndex = 2 };
  void declare_edits(std::string_view quote_id, unsigned indexes);
  // Called by the store before each change it applies to this value.
  void before_change();

  // Each record as this value last wrote it, with its text: a record equal to its copy here is
  // written from the text, so a change of one record writes only that record anew. A copy of
  // the state starts without any (it is not the value that wrote them).
  struct WrittenRecords {
    internal::WrittenEntries<QuoteRecord> entries;
    std::size_t size = 0;  // of the whole text last written
    // The two indexes' texts as last written ("{...}").
    std::string consumed_text, transactions_text;
    // Since the last write every change went through the store (armed) and declared its
    // edits: only `dirty` records and `dirty_indexes` may differ from what was written.
    bool trusted = false, armed = false, declared = false;
    std::set<std::string, std::less<>> dirty;
    unsigned dirty_indexes = 0;

    WrittenRecords() = default;
    WrittenRecords(const WrittenRecords&) {}
    WrittenRecords& operator=(const WrittenRecords&) {
      *this = WrittenRecords();
      return *this;
    }
    WrittenRecords(WrittenRecords&&) noexcept = default;
    WrittenRecords& operator=(WrittenRecords&&) noexcept = default;
  };
  mutable WrittenRecords written;
};

// ---- errors and decisions ------------------------------------------------------------------

struct EngineError {
  enum class Kind : std::uint8_t { Store, Envelope, Registry, X402, Admission, Inconsistent, Billing };
  Kind kind = Kind::Inconsistent;
  std::string text;  // the whole message

  // A refusal for the size limit names the size and the setting that raises it.
  static EngineError store(const StoreError& e) {
    if (!e.oversize) return {Kind::Store, e.message()};
    return {Kind::Store,
            e.message() + " (" + std::to_string(*e.oversize) + " bytes; the limit is " + std::string(kStateLimitSetting) + ")"};
  }
  static constexpr std::string_view kStateLimitSetting = "PaymentEngineConfig::state_max_bytes";
  static EngineError envelope(const EnvelopeError& e) { return {Kind::Envelope, e.message()}; }
  static EngineError registry(const RegistryError& e) { return {Kind::Registry, e.message()}; }
  static EngineError x402(const X402Error& e) { return {Kind::X402, e.message()}; }
  static EngineError admission(std::string_view why) { return {Kind::Admission, "admission denied: " + std::string(why)}; }
  static EngineError inconsistent(std::string_view why) {
    return {Kind::Inconsistent, "engine state inconsistent: " + std::string(why)};
  }
  static EngineError billing(const BillingError& e) { return {Kind::Billing, e.message()}; }
  const std::string& message() const noexcept { return text; }
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

struct RejectReason {
  enum class Kind : std::uint8_t {
    QuoteExpired,          // "quote expired"
    QuoteFrozen,           // "quote is frozen: <text>"
    QuoteInvalid,          // "quote invalid: <text>"
    RequirementsMismatch,  // "payload does not accept the quoted requirements"
    PayloadConsumed,       // "payload already consumed by another quote"
    PaymentAttached,       // "quote already has a different payment attached"
    VerifyRejected,        // "facilitator verify rejected: <text>"
    SettleFailed,          // "facilitator settle failed: <text>"
  };
  Kind kind = Kind::QuoteInvalid;
  std::string text;
  std::string to_string() const;
};

// What one pass over the quotes whose settlement outcome is unknown found and did.
struct UnknownSettlements {
  std::size_t moved = 0;    // the payment moved, before or now: billed (or awaiting its tier)
  std::size_t frozen = 0;   // it did not and cannot move: the quote is frozen for good
  std::size_t unknown = 0;  // still unknown: the facilitator could not say
  std::size_t waiting = 0;  // left for now: an attempt under way, or one that ended just now
  std::size_t unmoved = 0;  // it has not moved and still can: kept for its caller, asked about again
  friend bool operator==(const UnknownSettlements&, const UnknownSettlements&) = default;
};

struct PaymentDecision {
  enum class Kind : std::uint8_t { Served, PendingTier, Exception, Invalidated, InProgress, Rejected, Failure };
  Kind kind = Kind::InProgress;
  std::optional<BillingEvent> billing;                      // Served
  VerificationTier tier;                                    // Served: reached; PendingTier: reached
  VerificationTier required;                                // PendingTier
  ExceptionKind exception = ExceptionKind::Overpayment;     // Exception
  InvalidationReason invalidation = InvalidationReason::Rejected;  // Invalidated
  RejectReason reject;                                      // Rejected
  std::optional<FacilitatorError> error;                    // Failure

  static PaymentDecision rejected(RejectReason::Kind k, std::string text = {}) {
    PaymentDecision d;
    d.kind = Kind::Rejected;
    d.reject = RejectReason{k, std::move(text)};
    return d;
  }
};

struct RedeemDenialReason {
  enum class Kind : std::uint8_t {
    UnknownQuote, BindingMalformed, BindingRejected, PayerRecordCorrupt, QuoteFrozen,
    NotSettled, SettlementPending, WrongToolBinding, AlreadyRedeemed, BindingRequired,
  };
  Kind kind = Kind::UnknownQuote;
  std::string frozen;      // QuoteFrozen
  std::string capability;  // WrongToolBinding
  std::string tool;        // WrongToolBinding
  std::string message() const;
  std::string_view code() const noexcept;
};

struct RedeemDecision {
  std::optional<RedeemDenialReason> denied;  // none: Redeemed
  bool redeemed() const noexcept { return !denied; }
};

// ---- policies ------------------------------------------------------------------------------

// Who may be quoted at all; asked before a quote is issued.
class ProviderAdmissionPolicy {
 public:
  virtual ~ProviderAdmissionPolicy() = default;
  // Success, or the refusal text.
  virtual std::expected<void, std::string> admit(const EntityId& caller, std::string_view capability) const = 0;
};

class AdmitAll final : public ProviderAdmissionPolicy {
 public:
  std::expected<void, std::string> admit(const EntityId&, std::string_view) const override { return {}; }
};

namespace engine {

// The tool a capability binds to: everything after the first "/", or the whole text.
std::string_view tool_of(std::string_view capability) noexcept;
// The bytes a payer signs to bind a quote to one tool invocation.
Bytes invocation_binding_transcript(std::string_view quote_id, std::string_view tool);
inline constexpr std::string_view kInvocationBindingDomain = "vyx.payments.invocation_binding@1";

// Removes the redeemed, unfrozen records whose expiry plus grace plus retention has passed,
// with their "consumed" entries; the count removed. With a billing log (`publishes`) a record
// goes only once its bill is published there; without one no bill is ever published, and a
// billed record goes all the same.
std::size_t prune_terminal(EngineState& state, std::uint64_t now_ns, std::optional<std::uint64_t> terminal_retention_ns,
                           std::uint64_t settle_grace_ns, bool publishes);

// The best tier the chain's verified events reached (an invalidation clears it).
std::optional<VerificationTier> best_verified_tier(const std::vector<VerificationEvent>& chain);

using ExtensionPairs = std::vector<std::pair<std::string, boost::json::value>>;

class Liveness;

}  // namespace engine

// ---- the engine ----------------------------------------------------------------------------

inline constexpr std::uint64_t kDefaultClaimTtlNs = 300'000'000'000;
inline constexpr std::uint64_t kDefaultTerminalRetentionNs = 21'600'000'000'000;

struct PaymentEngineConfig {
  std::shared_ptr<const EntityKeypair> identity;
  std::shared_ptr<const Facilitator> facilitator;
  std::shared_ptr<const ProviderAdmissionPolicy> admission;  // none: AdmitAll
  AssetRegistry registry;
  std::filesystem::path state_path;
  std::shared_ptr<BillingLog> billing_log;  // optional
  std::optional<std::uint64_t> terminal_retention_ns = kDefaultTerminalRetentionNs;
  std::uint64_t settle_grace_ns = 0;
  std::uint64_t claim_ttl_ns = kDefaultClaimTtlNs;
  // When the host started this engine: a claim on a quote taken before it belongs to an engine
  // that is gone (the host killed mid-settle and started again on its files), and the next
  // presentation of its payment or of its quote resolves it at once rather than wait
  // `claim_ttl_ns` for it. Read on the clock the operations' `now_ns` come from. With it the
  // engines sharing the state file also mark themselves alive on its lock file (see
  // engine/liveness.h): a younger claim, taken by another engine whose process has died since,
  // is resolved at once too. None: only the claim's age counts.
  std::optional<std::uint64_t> started_ns;
  bool require_invocation_binding = true;
  // A state file larger than this is refused unread: every payment then fails with the store's
  // error naming the file, and the file is left as it is. No save makes it larger (the change
  // fails instead), and a new payment is refused once the file holds more than fifteen
  // sixteenths of it, so that the payments already claimed have room to settle and be redeemed.
  std::uint64_t state_max_bytes = store::kDefaultMaxStoreBytes;
};

class PaymentEngine {
 public:
  static EngineResult<std::shared_ptr<PaymentEngine>> create(PaymentEngineConfig config);

  // One payment for one of this provider's quotes. Safe to call again with the same payment at
  // any time, from any process sharing the state file.
  rt::awaitable<EngineResult<PaymentDecision>> accept_payment(PaymentQuote quote, PayloadCarry payload,
                                                              VerificationTier required_tier, std::uint64_t now_ns) const;
  // The same for a quote read from its bytes just now, whose tag, integrity and signature are
  // not checked again.
  rt::awaitable<EngineResult<PaymentDecision>> accept_payment(ReadQuote quote, PayloadCarry payload,
                                                              VerificationTier required_tier, std::uint64_t now_ns) const;

  // Finds out what became of the settle of `quote_id` whose outcome is unknown (its answer lost,
  // or its engine gone mid-settle), from the payload stored with it, when no live attempt holds
  // it: none when the quote has no such settle. The decision is the resolution's: Served or
  // PendingTier (it moved, or moved now), Invalidated or Rejected (it did not and cannot; the
  // quote is frozen), InProgress or Failure (still unknown: the quote stays as it was, for
  // another try). An attempt of this same engine holding the quote is waited for, a few seconds
  // at most, and its outcome answered.
  rt::awaitable<EngineResult<std::optional<PaymentDecision>>> resolve_settlement(std::string quote_id,
                                                                                 VerificationTier required_tier,
                                                                                 std::uint64_t now_ns) const;

  // One pass of resolve_settlement over every quote whose settle has an unknown outcome, for
  // the quotes whose callers never come back: a payment that moved is billed (its quote then
  // serves its caller's return), one that cannot move any more is frozen for good, and one that
  // has not moved but still can is left as it is: settling it now would charge a caller who was
  // never served. It is asked about again at each pass, until its caller presents it again, the
  // lost settle lands after all (billed then), or it can no longer move (frozen then). A quote a live attempt holds is left to it, and so is one whose
  // last attempt ended less than `quiet_ns` ago (its caller may be about to try again). Safe to
  // run in every process sharing the state file: the claim rules let one act on each quote.
  rt::awaitable<EngineResult<UnknownSettlements>> resolve_unknown_settlements(VerificationTier required_tier,
                                                                              std::uint64_t now_ns,
                                                                              std::uint64_t quiet_ns) const;
  // Changes each time a settle of this engine is left with an unknown outcome: what the
  // background pass waits for while no quote is open (with the end of another engine sharing
  // the state file, which it watches itself).
  rt::WatchReceiver<std::uint64_t> settles_left_unknown() const { return left_unknown_.subscribe(); }
  // For that watch, when it comes to a lock file made while it watched only a directory above
  // the file's own (engine/engine_ends.h): whether the state was made by another engine that
  // has ended since. True when the state exists, this engine took no part on that lock file
  // until now, and no other engine holds its mark there: an engine takes part before its first
  // change of the state is saved (engine/liveness.h). This engine takes part from then on.
  bool state_left_by_an_ended_engine() const;

  // Marks a paid quote redeemed for one invocation of `tool`, once.
  rt::awaitable<EngineResult<RedeemDecision>> redeem_for_invocation(std::string tool, std::string quote_id,
                                                                    std::optional<Bytes> binding) const;
  // Takes back the redemption of a quote whose invocation of `tool` ran but whose answer could
  // not be sent (past the reply's limit): the quote serves its payer's next invocation. True
  // when it was redeemed for that tool and is now redeemable again; a quote frozen since, unbilled
  // or unknown is left as it is.
  rt::awaitable<EngineResult<bool>> give_back_redemption(std::string tool, std::string quote_id) const;

  // Refuses requirements whose (scheme, network) the facilitator does not settle.
  rt::awaitable<EngineResult<void>> check_settlement_routes(std::vector<PaymentRequirements> requirements) const;

  // Removes an unverified claim (record without events or billing) and its "consumed" entry;
  // with `claimed_at_ns`, only while the claim is still the one taken then for `payload_key`
  // (one taken over since by another attempt is left to it).
  rt::awaitable<EngineResult<void>> release_claim(std::string quote_id, std::string payload_key,
                                                  std::optional<std::uint64_t> claimed_at_ns = std::nullopt) const;

  // Appends the event to the billing log, then marks the record published.
  rt::awaitable<EngineResult<void>> publish_billing(std::string quote_id, std::optional<BillingEvent> event) const;

  // A locked commit's answer: its bill, when it made one, published first.
  rt::awaitable<EngineResult<PaymentDecision>> answer_committed(std::string quote_id, PaymentDecision decision,
                                                                std::optional<BillingEvent> bill) const;

  // The quote checks of acceptance that need no state: integrity, signature, provider,
  // registry revision, requirements against the registry.
  std::optional<RejectReason> check_quote(const PaymentQuote& quote) const;
  // The checks of check_quote after the signature: provider, registry revision, requirements.
  std::optional<RejectReason> check_quote_terms(const PaymentQuote& quote) const;

  EngineResult<VerificationEvent> build_event(const std::vector<VerificationEvent>& chain, std::string_view quote_id,
                                              std::optional<std::string> transaction, VerificationTier tier,
                                              VerificationStatus status, std::uint64_t checked_at_ns,
                                              const engine::ExtensionPairs& extensions) const;
  static EngineResult<VerificationEvent> build_event_with_verifier(
      const EntityKeypair& keypair, const std::vector<VerificationEvent>& chain, std::string_view quote_id,
      std::optional<std::string> transaction, VerificationTier tier, VerificationStatus status, VerifierRef verifier,
      std::uint64_t checked_at_ns, const engine::ExtensionPairs& extensions);
  EngineResult<BillingEvent> build_billing(const QuoteRecord& record, std::string_view quote_id, std::string transaction,
                                           u128 amount, std::uint64_t now_ns) const;
  static EngineResult<AtomicAmount> required_amount_from(std::string_view requirements_b64);

  // The admission policy's verdict as an engine error.
  EngineResult<void> admit(const EntityId& caller, std::string_view capability) const;

  const EntityKeypair& identity() const noexcept { return *config_.identity; }
  const Facilitator& facilitator() const noexcept { return *config_.facilitator; }
  const AssetRegistry& registry() const noexcept { return config_.registry; }
  const RegistryRef& registry_ref() const noexcept { return registry_ref_; }
  const std::filesystem::path& state_path() const noexcept { return config_.state_path; }
  const std::shared_ptr<BillingLog>& billing_log() const noexcept { return config_.billing_log; }
  const PaymentEngineConfig& config() const noexcept { return config_; }

  PaymentEngine(PaymentEngineConfig config, RegistryRef ref) : config_(std::move(config)), registry_ref_(std::move(ref)) {}

 private:
  rt::awaitable<EngineResult<PaymentDecision>> accept(PaymentQuote quote, PayloadCarry payload, VerificationTier required_tier,
                                                      std::uint64_t now_ns, bool checked) const;
  // Verify and settle under the claim taken at `now_ns` for `key`. `resolving`: an earlier settle
  // of this payment has an unknown outcome, and only a verify that finds the payment unsettled
  // lets it be asked again.
  // `unmoved`: when set, a resolution that finds the payment not moved leaves it so (the claim
  // given back, the quote still unknown) and sets it true, rather than settling it now.
  rt::awaitable<EngineResult<PaymentDecision>> settle_claimed(const std::string& quote_id, const RequirementsCarry& requirements,
                                                              const PayloadCarry& payload, const std::string& key,
                                                              VerificationTier required_tier, std::uint64_t now_ns,
                                                              bool resolving, bool* unmoved = nullptr) const;
  rt::awaitable<EngineResult<std::optional<PaymentDecision>>> resolve_claim(std::string quote_id, VerificationTier required_tier,
                                                                            std::uint64_t now_ns, bool* unmoved) const;
  // Commits a resolved settle whose payment the facilitator reports as used already (`why`):
  // it moved, in the settle whose answer was lost, and is billed at the quoted amount, with the
  // `transaction` the facilitator named for it, if any.
  rt::awaitable<EngineResult<PaymentDecision>> commit_settled_before(const std::string& quote_id,
                                                                     const RequirementsCarry& requirements,
                                                                     const std::string& key, const std::string& why,
                                                                     std::optional<std::string> transaction,
                                                                     VerificationTier required_tier, std::uint64_t now_ns) const;
  rt::awaitable<EngineResult<PaymentDecision>> reverify(std::string quote_id, VerificationTier required_tier,
                                                        std::uint64_t now_ns) const;

  PaymentEngineConfig config_;
  RegistryRef registry_ref_;
  // Present with `started_ns`: this engine's part in telling the claims of engines gone.
  std::shared_ptr<engine::Liveness> liveness_;
  rt::WatchSender<std::uint64_t> left_unknown_ = rt::watch<std::uint64_t>(0).first;
};

}  // namespace vyx::payments
