/*
 * Turns the engine's verdict on a presented quote into a served call or a refusal, and on the
 * caller's side keeps each paid proof until its call is over. On the provider's side, redeem asks
 * the engine and passes a denial through redeem_refusal, which fills the schematic from one row
 * per denial kind. On the caller's side, pay writes a proof to the file before the payment goes
 * out, take_unserved hands a kept proof back before a new payment is made, and note_used removes
 * it. The set presenting_, guarded by unserved_mu_, keeps two calls of one process from taking the
 * same quote out of the file.
 */
#include "mcp/payment_gate.h"

#include <utility>

#include <boost/json.hpp>

#include "core/hex.h"
#include "core/utf8.h"
#include "payments/store.h"

namespace vyx::mcp {

namespace {

using payments::PaymentOutcome;
using DenialKind = RedeemDenialReason::Kind;

// The views point at string literals, so a row can be copied and returned freely. An empty
// next_action means no step is advised, and the schematic then carries none.
struct RefusalRow {
  std::string_view klass;
  std::string_view actor;
  bool safe_to_retry;
  bool safe_to_requote;
  std::optional<std::string_view> next_action;
  std::string_view funds_moved;
  std::string_view prior_payment;
};

// Picks the fixed advice for a denial, and for no denial at all the row of an engine that could
// not answer. The flags differ on purpose: AlreadyRedeemed forbids a retry but allows a new quote,
// since the old one is spent, while NotSettled allows both because no money has moved. Where the
// outcome is not known, funds_moved says "unknown" rather than "no".
RefusalRow row_of(const std::optional<RedeemDenialReason>& denial) {
  if (!denial) return {"provider_configuration_error", "provider_operator", true, true, "retry_later", "unknown", "unknown"};
  switch (denial->kind) {
    case DenialKind::BindingRequired:
    case DenialKind::BindingMalformed:
      return {"caller_configuration_error", "caller_operator", false, false, "fix_payment_client", "unknown", "unknown"};
    case DenialKind::UnknownQuote: return {"new_quote_required", "caller_agent", false, true, "request_new_quote", "no", "none"};
    case DenialKind::PayerRecordCorrupt:
      return {"provider_configuration_error", "provider_operator", false, false, "contact_provider_operator", "unknown",
              "unknown"};
    case DenialKind::BindingRejected:
    case DenialKind::WrongToolBinding: return {"security_violation", "caller_operator", false, false, {}, "unknown", "unknown"};
    case DenialKind::QuoteFrozen: return {"non_recoverable", "caller_operator", false, false, {}, "unknown", "unknown"};
    case DenialKind::NotSettled: return {"payment_required", "caller_agent", true, true, "complete_payment", "no", "none"};
    case DenialKind::SettlementPending:
      return {"automatic_retry", "caller_agent", true, true, "retry_after_reverification", "unknown", "pending"};
    case DenialKind::AlreadyRedeemed: return {"new_quote_required", "caller_agent", false, true, "request_new_quote", "yes", "consumed"};
  }
  // Reached by a kind that no case lists: it gets the strictest row, with neither retry nor
  // requote, so a new kind needs its own case to be advised otherwise.
  return {"non_recoverable", "caller_operator", false, false, {}, "unknown", "unknown"};
}

}  // namespace

// Keeps two texts: out.message holds the denial's whole message, the schematic's copy is held to
// kSchematicMessageMax, and a frozen quote gets a fixed sentence there. A NotSettled denial, for
// example, yields retryable true, next action "complete_payment", funds_moved "no" and
// prior_payment "none".
mcp::PaymentRefusal redeem_refusal(const std::optional<RedeemDenialReason>& denial, std::string_view quote_id,
                                   std::string_view tool_id) {
  const RefusalRow row = row_of(denial);
  mcp::PaymentRefusal out;
  out.message = denial ? denial->message() : std::string("payment engine unavailable (fail-closed)");
  mcp::FailureSchematic& s = out.schematic;
  s.code = "payment";
  s.stage = "redeem";
  s.reason = denial ? std::string(denial->code()) : std::string("engine_unavailable");
  s.message = denial && denial->kind == DenialKind::QuoteFrozen ? std::string("quote is frozen \u2014 nothing serves against it")
                                                       : std::string(core::utf8_prefix(out.message, kSchematicMessageMax));
  // The same flag fills retryable here and the recovery's retry field below, so the two cannot
  // disagree.
  s.retryable = row.safe_to_retry;
  s.recovery = mcp::Recovery{std::string(row.klass), std::string(row.actor), row.safe_to_retry, row.safe_to_requote,
                             row.next_action ? std::optional<std::string>(*row.next_action) : std::nullopt};
  // Holds because redeeming comes before the tool runs: a refusal built here means that the
  // handler was not started.
  s.handler_executed = false;
  s.funds_moved = std::string(row.funds_moved);
  s.prior_payment = std::string(row.prior_payment);
  s.quote_id = std::string(quote_id);
  s.tool_id = std::string(tool_id);
  return out;
}

rt::awaitable<std::expected<void, mcp::PaymentRefusal>> EnginePaymentAdmission::redeem(std::string tool_id,
                                                                                        std::string quote,
                                                                                        std::optional<Bytes> binding) {
  // The first redeem consumes binding by move, so a copy is taken beforehand for the second
  // attempt after a frozen quote is resolved.
  std::optional<Bytes> again;
  if (binding) again = *binding;
  auto redeeming = engine_->redeem_for_invocation(tool_id, quote, std::move(binding));
  auto decided = co_await std::move(redeeming);
  // Only a frozen quote earns a second attempt; every other denial goes straight to the refusal at
  // the end.
  if (decided && decided->denied && decided->denied->kind == DenialKind::QuoteFrozen) {
    auto resolving = engine_->resolve_settlement(quote, required_tier_, clock_->now_ns());
    auto resolved = co_await std::move(resolving);
    // A resolution that itself failed is reported like an unusable engine, not as frozen, so the
    // caller is told to retry later instead of giving the quote up.
    if (!resolved) co_return std::unexpected(redeem_refusal(std::nullopt, quote, tool_id));
    using DK = payments::PaymentDecision::Kind;
    // Still unknown: the engine cannot answer for this quote now; the caller is to retry.
    if (*resolved && ((*resolved)->kind == DK::InProgress || (*resolved)->kind == DK::Failure)) {
      co_return std::unexpected(redeem_refusal(std::nullopt, quote, tool_id));
    }
    // Resolved now, or meanwhile by another attempt (the engine's background pass, say).
    auto redeeming_again = engine_->redeem_for_invocation(tool_id, quote, std::move(again));
    // The second verdict replaces the first and is final. There is no loop: a quote still frozen
    // now is refused as frozen below.
    decided = co_await std::move(redeeming_again);
  }
  // Any engine failure is the one fail-closed refusal; its own text stays on this side.
  if (!decided) co_return std::unexpected(redeem_refusal(std::nullopt, quote, tool_id));
  if (decided->denied) co_return std::unexpected(redeem_refusal(decided->denied, quote, tool_id));
  co_return std::expected<void, mcp::PaymentRefusal>{};
}

rt::awaitable<void> EnginePaymentAdmission::give_back(std::string tool_id, std::string quote) {
  auto giving = engine_->give_back_redemption(std::move(tool_id), std::move(quote));
  (void)co_await std::move(giving);
}

// Reading is all or nothing: one malformed entry fails the whole file. A missing "binding" and a
// null one both mean a proof without a binding, while one of another type is an error. Entries
// keep their order, which take_unserved relies on to find the latest.
std::expected<KeptProofFile, core::json::Error> KeptProofFile::from_store_json(std::string_view text) {
  using core::json::Error;
  using core::json::ErrorCode;
  auto bad = [](std::string what) { return std::unexpected(Error(ErrorCode::Custom, std::move(what), std::nullopt)); };
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return bad("kept proofs: " + ec.message());
  const auto* top = v.if_object();
  const auto* list = top ? top->if_contains("proofs") : nullptr;
  if (!list || !list->is_array()) return bad("kept proofs: an object with a \"proofs\" array expected");
  KeptProofFile out;
  for (const auto& e : list->get_array()) {
    const auto* o = e.if_object();
    const auto* cap = o ? o->if_contains("capability") : nullptr;
    const auto* quote = o ? o->if_contains("quote_id") : nullptr;
    const auto* binding = o ? o->if_contains("binding") : nullptr;
    if (!cap || !cap->is_string() || !quote || !quote->is_string() || (binding && !binding->is_null() && !binding->is_string())) {
      return bad("kept proofs: an entry needs the texts \"capability\" and \"quote_id\"");
    }
    Entry entry{std::string(cap->get_string()), PaymentProof{std::string(quote->get_string()), std::nullopt}};
    if (binding && binding->is_string()) {
      // The binding is a fixed array of 64 bytes, two hex digits each, hence exactly 128 digits. A
      // shorter or longer text is refused, not padded or cut.
      auto sig = core::from_hex_array<64>(std::string_view(binding->get_string()));
      if (!sig) return bad("kept proofs: a binding is 128 hex digits");
      entry.proof.invocation_binding = *sig;
    }
    out.proofs.push_back(std::move(entry));
  }
  return out;
}

// The inverse of from_store_json: same order, lower members rebuilt from the proof, and a proof
// without a binding written as an explicit null.
std::string KeptProofFile::to_store_json() const {
  boost::json::array list;
  for (const auto& e : proofs) {
    boost::json::object o;
    o["capability"] = e.capability;
    o["quote_id"] = e.proof.quote_id;
    if (e.proof.invocation_binding) {
      o["binding"] = core::to_hex(ByteView(e.proof.invocation_binding->data(), e.proof.invocation_binding->size()));
    } else {
      o["binding"] = nullptr;
    }
    list.push_back(std::move(o));
  }
  boost::json::object top;
  top["proofs"] = std::move(list);
  return boost::json::serialize(top);
}

namespace {

// The one spelling of the key. Memory and file entries are both matched by comparing this text, so
// a change of form would orphan the proofs already saved.
std::string kept_key(const mcp::CapabilityId& id) { return id.provider() + "/" + id.capability(); }

// `proof` of "<provider>/<capability>" `key` as the latest entry of the file, at most
// kMaxUnserved of them.
rt::awaitable<void> keep_proof_in_file(std::filesystem::path path, std::string key, PaymentProof proof) {
  KeptProofFile::Entry entry{std::move(key), std::move(proof)};
  auto saving = payments::store::mutate_json<KeptProofFile>(path, [entry = std::move(entry)](KeptProofFile& f) {
    // Dropping the same quote first makes a repeated save harmless, moves the entry to the newest
    // place, and keeps it from pushing out another proof when the file is full.
    std::erase_if(f.proofs, [&](const auto& e) { return e.proof.quote_id == entry.proof.quote_id; });
    if (f.proofs.size() >= CallerFlowPayment::kMaxUnserved) {
      // Leaves one place free for the new entry. With 256 entries it removes 256 - 255 = 1; with
      // 300, from a larger file, it removes 45, and the push below brings the count back to 256.
      f.proofs.erase(f.proofs.begin(), f.proofs.end() - (CallerFlowPayment::kMaxUnserved - 1));
    }
    f.proofs.push_back(entry);
  });
  (void)co_await std::move(saving);
}

}  // namespace

std::filesystem::path CallerFlowPayment::proofs_path_for(const std::filesystem::path& policy_path) {
  std::filesystem::path p = policy_path;
  // Appends to the file name instead of adding a path component: "policy.json" becomes
  // "policy.json.proofs" in the same directory.
  p += ".proofs";
  return p;
}

CallerFlowPayment::CallerFlowPayment(std::shared_ptr<const CallerPaymentFlow> flow) : flow_(std::move(flow)) {
  // Without a flow, or with a flow that has no policy path, proofs_path_ stays empty and the
  // proofs live in memory only.
  if (flow_ && !flow_->spend.policy_path().empty()) proofs_path_ = proofs_path_for(flow_->spend.policy_path());
}

void CallerFlowPayment::keep_unserved(const mcp::CapabilityId& id, PaymentProof proof) {
  std::string key = kept_key(id);
  std::lock_guard lock(unserved_mu_);
  // The call no longer presents this quote, so its entry in the file becomes eligible again. That
  // matters when the deque later drops the proof: take_unserved can still find it in the file.
  presenting_.erase(proof.quote_id);
  std::erase_if(unserved_, [&](const auto& kept) { return kept.first == key; });
  if (unserved_.size() >= kMaxUnserved) unserved_.pop_front();
  unserved_.emplace_back(std::move(key), std::move(proof));
}

rt::awaitable<std::optional<PaymentProof>> CallerFlowPayment::take_unserved(const mcp::CapabilityId& id) {
  const std::string key = kept_key(id);
  {
    std::lock_guard lock(unserved_mu_);
    for (auto it = unserved_.begin(); it != unserved_.end(); ++it) {
      if (it->first != key) continue;
      PaymentProof proof = std::move(it->second);
      unserved_.erase(it);
      // Marked under the same lock that removed it from the deque; otherwise another call could
      // find the quote in the file and present it too.
      presenting_.insert(proof.quote_id);
      co_return proof;
    }
  }
  if (!proofs_path_) co_return std::nullopt;
  // A file that cannot be read is no reason to refuse the call: it pays, as without the file.
  auto loading = payments::store::load_json<KeptProofFile>(*proofs_path_);
  auto file = co_await std::move(loading);
  if (!file) co_return std::nullopt;
  // The lock is not held while the file loads, because a std::mutex must not be kept across a
  // suspension. presenting_ is therefore checked only now, together with the insert that claims
  // the quote.
  std::lock_guard lock(unserved_mu_);
  // Walks from the newest entry back. If quotes q1 and q2 are stored for one capability in that
  // order and q2 is being presented, q1 is returned.
  for (auto it = file->proofs.rbegin(); it != file->proofs.rend(); ++it) {
    if (it->capability != key || presenting_.contains(it->proof.quote_id)) continue;
    presenting_.insert(it->proof.quote_id);
    co_return std::move(it->proof);
  }
  co_return std::nullopt;
}

rt::awaitable<void> CallerFlowPayment::note_paid(const mcp::CapabilityId& id, const PaymentProof& proof) {
  {
    std::lock_guard lock(unserved_mu_);
    presenting_.insert(proof.quote_id);
  }
  // A proof of this flow's own payments is in the file since before its payment was sent.
  if (!proofs_path_ || flow_) co_return;
  auto keeping = keep_in_file(kept_key(id), proof);
  co_await std::move(keeping);
}

rt::awaitable<void> CallerFlowPayment::keep_in_file(std::string key, PaymentProof proof) {
  // Beside the spend check, which a thread that drives its own call (the Python gateway's)
  // saves itself: on a worker, this save goes to the blocking pool and the two flushes run at
  // once. Without a runtime, or once the group is stopped, it is saved here.
  std::optional<rt::JoinHandle<void>> saving;
  if (auto runtime = rt::Runtime::current()) {
    std::lock_guard lock(unserved_mu_);
    if (!saves_) saves_.emplace(*runtime);
    // Passes copies, since the fallback at the end still needs key and proof if this save is
    // cancelled.
    saving.emplace(saves_->spawn(keep_proof_in_file(*proofs_path_, key, proof)));
  }
  if (saving) {
    auto saved = co_await saving->result();
    // Only a cancelled save is repeated below. Any other failure is accepted, as keeping a proof
    // is best effort, and repeating one that did reach the file merely replaces the entry.
    if (saved || saved.error().kind != rt::Error::Cancelled) co_return;
  }
  auto keeping = keep_proof_in_file(*proofs_path_, std::move(key), std::move(proof));
  co_await std::move(keeping);
}

// Needs proofs_path_ to be set: note_used checks it, and pay calls this only once kept_quote is
// filled, which happens only with a path.
rt::awaitable<void> CallerFlowPayment::drop_from_file(std::string quote_id) {
  auto dropping = payments::store::mutate_json_if_changed<KeptProofFile>(*proofs_path_, [quote = std::move(quote_id)](KeptProofFile& f) {
    const auto n = std::erase_if(f.proofs, [&](const auto& e) { return e.proof.quote_id == quote; });
    // The second member tells the store whether the contents changed; a quote that was not in the
    // file gives {0, false}.
    return std::pair{n, n > 0};
  });
  (void)co_await std::move(dropping);
}

rt::awaitable<void> CallerFlowPayment::note_used(const mcp::CapabilityId& id, const PaymentProof& proof) {
  (void)id;
  {
    std::lock_guard lock(unserved_mu_);
    presenting_.erase(proof.quote_id);
  }
  if (!proofs_path_) co_return;
  auto dropping = drop_from_file(proof.quote_id);
  co_await std::move(dropping);
}

rt::awaitable<std::expected<PaymentProof, mcp::PaymentFlowError>> CallerFlowPayment::pay(mcp::CapabilityId id,
                                                                                         std::string pricing_terms) {
  using FK = mcp::PaymentFlowError::Kind;
  std::string capability = kept_key(id);
  // The proof goes into the file before the payment is sent: a process killed while the
  // provider settles it, or before its answer arrives, still has it when started again.
  std::optional<std::string> kept_quote;
  payments::CallerPaymentFlow::BeforePay before_pay;
  if (proofs_path_) {
    // Takes its own copy of the capability before run receives the original by move. The reference
    // to kept_quote is good because this coroutine's frame stays alive while it awaits the flow.
    before_pay = [this, key = capability, &kept_quote](const PaymentProof& proof) -> rt::awaitable<void> {
      {
        std::lock_guard lock(unserved_mu_);
        presenting_.insert(proof.quote_id);
      }
      kept_quote = proof.quote_id;
      auto keeping = keep_in_file(key, proof);
      co_await std::move(keeping);
    };
  }
  auto running = flow_->run(std::move(capability), Bytes(pricing_terms.begin(), pricing_terms.end()), std::move(before_pay));
  PaymentOutcome o = co_await std::move(running);
  // A filled kept_quote shows that the hook ran, so the quote is marked as presented. After Paid
  // the mark stays until note_used or keep_unserved; after any other outcome no call holds the
  // proof, so it is lifted here.
  if (kept_quote && o.kind != PaymentOutcome::Kind::Paid) {
    {
      std::lock_guard lock(unserved_mu_);
      presenting_.erase(*kept_quote);
    }
    // Refused (by the provider, or before anything was sent) or held for approval: nothing
    // moved. Any other failure may have paid (an answer lost on the way, a time-out, a
    // settlement pending): the next call presents the proof first, and a provider that never
    // settled it answers that it is not settled, or does not know the quote.
    if (o.kind == PaymentOutcome::Kind::Refused || o.kind == PaymentOutcome::Kind::RequiresPaymentApproval) {
      auto dropping = drop_from_file(*kept_quote);
      co_await std::move(dropping);
    }
  }
  switch (o.kind) {
    case PaymentOutcome::Kind::Paid: co_return std::move(o.proof);
    case PaymentOutcome::Kind::RequiresPaymentApproval:
      co_return std::unexpected(mcp::PaymentFlowError{
          FK::ApprovalRequired, {}, false,
          PaymentApprovalHold{std::move(o.quote_id), std::move(o.policy_reason), std::move(o.approve_hint)}});
    case PaymentOutcome::Kind::Refused:
      co_return std::unexpected(mcp::PaymentFlowError{FK::Refused, std::move(o.reason), false, {}});
    case PaymentOutcome::Kind::Unavailable:
      co_return std::unexpected(mcp::PaymentFlowError{FK::Unavailable, std::move(o.error), o.retryable, {}});
  }
  // An outcome outside the listed kinds becomes a failure that is not retryable, so it can never
  // pass for a payment.
  co_return std::unexpected(mcp::PaymentFlowError{FK::Unavailable, "payment outcome unknown", false, {}});
}

}  // namespace vyx::mcp
