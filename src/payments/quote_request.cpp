/*
 * Lets a caller build a request for a quote and a provider decide whether to answer it.
 * verify_for_issuance takes bytes or a parsed request, runs the checks that change nothing first,
 * and ends in SeenNonces::check_and_record, which keeps an accepted nonce until its request would
 * fail the expiry test anyway. That guard is the only shared state: its entries, per-caller counts
 * and sweep marks change together under mu_. Time arrives as an argument, so checks and sweeps on
 * one guard need the same clock.
 */
#include "payments/quote_request.h"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "payments/internal/record.h"

namespace vyx::payments {

namespace bj = boost::json;
using namespace internal;

namespace {

// Sums that would overflow stay at the maximum: UINT64_MAX - 5 plus 10 gives UINT64_MAX, where
// plain addition would wrap to 4 and turn a far-off expiry into a past one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// For the kinds whose message needs no details; the others fill in their fields where they are
// raised.
QuoteRequestError refusal(QuoteRequestError::Kind k) { return QuoteRequestError{k}; }

}  // namespace

std::string QuoteRequestError::message() const {
  using K = Kind;
  // Each text reads only the fields its own kind sets. CallerShareExhausted leaves the switch for
  // the final return, and so would a new kind without a case, which would then be described as an
  // exhausted share.
  switch (kind) {
    case K::Envelope: return "quote request envelope invalid: " + envelope.message();
    case K::WrongProvider: return "quote request is addressed to a different provider";
    case K::WrongCapability: return fmt::format("quote request is for capability `{}`, not `{}`", requested, expected);
    case K::TemplateMismatch: return "quote request does not bind the template it was sent with";
    case K::EmptyWindow: return "quote request validity window is empty or inverted";
    case K::LifetimeTooLong:
      return fmt::format("quote request claims a {}ns lifetime, over the {}ns ceiling \u2014 a long-lived signed request is a replayable credential",
                         claimed, ceiling);
    case K::Expired: return "quote request expired";
    case K::NotYetValid: return "quote request is not yet valid (issued in the future beyond tolerance)";
    case K::NonceReplayed:
      return "quote request nonce was already used \u2014 a signed quote request is single-use; derive a new one rather than re-sending this one";
    case K::NonceTooLong: return fmt::format("quote request nonce is longer than the {}-byte limit", limit);
    case K::GuardFull:
      return fmt::format("the provider's quote-request replay guard is at capacity ({}) \u2014 refusing rather than forgetting a nonce that is still presentable",
                         limit);
    case K::CallerShareExhausted: break;
  }
  return fmt::format("this caller already holds its share ({}) of the provider's quote-request replay guard \u2014 refusing rather than letting one identity take issuance away from every other",
                     limit);
}

// The nonce is a pure function of its inputs: the same caller, capability, template, issue time
// and counter give the same nonce, which the guard refuses the second time. Requests made at one
// issue time therefore need different counters. No signature is set here.
QuoteRequest QuoteRequest::build(const EntityId& caller, const EntityId& provider, std::string capability,
                                 ByteView template_bytes, std::uint64_t issued_at_ns, std::uint64_t counter) {
  QuoteRequest r;
  r.provider = provider;
  r.caller = caller;
  r.capability = std::move(capability);
  r.template_hash = blake3_hex(template_bytes);
  r.issued_at_ns = issued_at_ns;
  r.expires_at_ns = sat_add(issued_at_ns, kRequestLifetimeNs);
  const auto issued = le_bytes(issued_at_ns);
  const auto count = le_bytes(counter);
  // Reads r.capability because the parameter has been moved from by now.
  r.nonce = transcript_hash(kQuoteRequestNonceDomain, {caller.view(), as_bytes(r.capability), template_bytes,
                                                      ByteView(issued), ByteView(count)});
  return r;
}

bj::value QuoteRequest::to_json() const {
  bj::object o;
  o["object"] = object;
  o["provider"] = provider.to_hex();
  o["caller"] = caller.to_hex();
  o["capability"] = capability;
  o["template_hash"] = template_hash;
  o["issued_at_ns"] = issued_at_ns;
  o["expires_at_ns"] = expires_at_ns;
  o["nonce"] = nonce;
  put_signature(o, sig);
  put_extras(o, extra);
  return o;
}

// Checks the JSON form only; tag, signature and time window are left to verify_for_issuance.
EnvelopeResult<QuoteRequest> QuoteRequest::read(ByteView bytes) {
  return read_record<QuoteRequest>(bytes, [](cj::Value v) -> cj::Result<QuoteRequest> {
    if (auto r = require_object(v, "QuoteRequest"); !r) return std::unexpected(std::move(r.error()));
    QuoteRequest q;
    auto done = cj::RecordReader::for_struct(v, "QuoteRequest")
                    .required("object", q.object)
                    .required("provider", q.provider, read_entity)
                    .required("caller", q.caller, read_entity)
                    .required("capability", q.capability)
                    .required("template_hash", q.template_hash)
                    .required("issued_at_ns", q.issued_at_ns)
                    .required("expires_at_ns", q.expires_at_ns)
                    .required("nonce", q.nonce)
                    .optional("signature", q.sig, read_signature)
                    .finish();
    if (!done) return std::unexpected(std::move(done.error()));
    // Names the same fields as the reader above, so a field added there belongs here and in
    // to_json as well.
    auto extra = read_extras(v, {"object", "provider", "caller", "capability", "template_hash", "issued_at_ns",
                                 "expires_at_ns", "nonce", "signature"});
    if (!extra) return std::unexpected(std::move(extra.error()));
    q.extra = std::move(*extra);
    return q;
  });
}

// Only parsing is added here: unreadable bytes become an Envelope refusal that carries the parse
// error, and the rest is left to the overload that takes a parsed request.
std::expected<QuoteRequest, QuoteRequestError> QuoteRequest::verify_for_issuance(
    ByteView bytes, const EntityId& own_id, std::string_view expected_capability, ByteView template_bytes,
    std::uint64_t now_ns, SeenNonces& guard) {
  auto req = read(bytes);
  if (!req) {
    QuoteRequestError err{QuoteRequestError::Kind::Envelope};
    err.envelope = std::move(req.error());
    return std::unexpected(std::move(err));
  }
  return verify_for_issuance(std::move(*req), own_id, expected_capability, template_bytes, now_ns, guard);
}

// The guard comes last because it is the one step that leaves a trace. A request refused by an
// earlier check does not use up its nonce or count against its caller's share.
std::expected<QuoteRequest, QuoteRequestError> QuoteRequest::verify_for_issuance(
    QuoteRequest request, const EntityId& own_id, std::string_view expected_capability, ByteView template_bytes,
    std::uint64_t now_ns, SeenNonces& guard) {
  using K = QuoteRequestError::Kind;
  auto envelope = [](EnvelopeError e) {
    QuoteRequestError err{K::Envelope};
    err.envelope = std::move(e);
    return std::unexpected(std::move(err));
  };
  QuoteRequest* const req = &request;
  if (auto t = ensure_tag(kQuoteRequestTag, req->object); !t) return envelope(EnvelopeError::tag_mismatch(t.error()));
  // Tested before the signature, so an overlong nonce is turned away without the cost of
  // verifying.
  if (req->nonce.size() > kNonceLimit) {
    QuoteRequestError err{K::NonceTooLong};
    err.limit = kNonceLimit;
    return std::unexpected(std::move(err));
  }
  if (auto s = verify_signature(*req); !s) return envelope(std::move(s.error()));
  if (req->provider != own_id) return std::unexpected(refusal(K::WrongProvider));
  if (req->capability != expected_capability) {
    QuoteRequestError err{K::WrongCapability};
    err.requested = req->capability;
    err.expected = std::string(expected_capability);
    return std::unexpected(std::move(err));
  }
  // Ties the signed request to the template sent beside it: changing a byte of the template
  // changes the hash and the request is refused.
  if (req->template_hash != blake3_hex(template_bytes)) return std::unexpected(refusal(K::TemplateMismatch));
  // Has to stand before the subtraction below, which is unsigned: issued 500 and expires 400 would
  // otherwise give an enormous lifetime.
  if (req->expires_at_ns <= req->issued_at_ns) return std::unexpected(refusal(K::EmptyWindow));
  if (const auto life = req->expires_at_ns - req->issued_at_ns; life > kRequestLifetimeCeilingNs) {
    QuoteRequestError err{K::LifetimeTooLong};
    err.claimed = life;
    err.ceiling = kRequestLifetimeCeilingNs;
    return std::unexpected(std::move(err));
  }
  // The tolerance extends the window at both ends. With a tolerance of 10, a request expiring at
  // 1000 passes at 1009 and is refused at 1010; one issued at 1000 passes from 990 on.
  if (now_ns >= sat_add(req->expires_at_ns, kClockToleranceNs)) return std::unexpected(refusal(K::Expired));
  if (req->issued_at_ns > sat_add(now_ns, kClockToleranceNs)) return std::unexpected(refusal(K::NotYetValid));
  // The nonce is held up to the very moment the expiry test starts to refuse, so there is no gap
  // in which a request is forgotten but still accepted. Both sums must use the same tolerance.
  if (auto g = guard.check_and_record(req->caller, req->nonce, sat_add(req->expires_at_ns, kClockToleranceNs), now_ns);
      !g) {
    return std::unexpected(std::move(g.error()));
  }
  // The explicit move is needed because the request is reached through a pointer; a plain return
  // would copy it.
  return std::move(*req);
}

// ---- SeenNonces ----

namespace {

// The caller's id has a fixed size, so no separator is needed, and equal nonces from two callers
// make different keys. sweep_locked reads the id back from this prefix, so the layout must change
// in both places.
std::string guard_key(const EntityId& caller, std::string_view nonce) {
  std::string k(reinterpret_cast<const char*>(caller.bytes().data()), EntityId::kSize);
  k += nonce;
  return k;
}

}  // namespace

// With a capacity of 1600, one caller may hold 100 entries and the first sweep waits for 200.
SeenNonces::SeenNonces(std::size_t capacity)
    : capacity_(capacity), share_(capacity / 16), sweep_at_(capacity / 8) {}

// Counts stored entries, including expired ones that no sweep has removed yet.
std::size_t SeenNonces::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Lookup and insertion happen under one lock, so of two threads bringing the same nonce only one
// can record it.
std::expected<void, QuoteRequestError> SeenNonces::check_and_record(const EntityId& caller, std::string_view nonce,
                                                                    std::uint64_t until_ns, std::uint64_t now_ns) {
  using K = QuoteRequestError::Kind;
  if (nonce.size() > kNonceLimit) {
    QuoteRequestError err{K::NonceTooLong};
    err.limit = kNonceLimit;
    return std::unexpected(std::move(err));
  }
  std::lock_guard lock(mu_);
  // earliest_ is never later than the first expiry among the entries, so before that time a scan
  // could free nothing and is skipped. Sweeping ahead of the lookup also keeps the iterator found
  // below valid.
  if (entries_.size() >= sweep_at_ && now_ns >= earliest_) sweep_locked(now_ns);
  auto key = guard_key(caller, nonce);
  auto found = entries_.find(key);
  // An entry whose time has come counts as unused even while it is still stored.
  if (found != entries_.end() && now_ns < found->second) return std::unexpected(QuoteRequestError{K::NonceReplayed});
  if (entries_.size() >= capacity_) {
    if (now_ns >= earliest_) {
      sweep_locked(now_ns);
      found = entries_.find(key);
    }
    // Dropping a live entry to make room would let its request be accepted a second time, so the
    // new one is refused.
    if (entries_.size() >= capacity_) {
      QuoteRequestError err{K::GuardFull};
      err.limit = capacity_;
      return std::unexpected(std::move(err));
    }
  }
  if (auto c = per_caller_.find(caller); c != per_caller_.end() && c->second >= share_) {
    QuoteRequestError err{K::CallerShareExhausted};
    err.limit = share_;
    return std::unexpected(std::move(err));
  }
  // An entry found at this point has expired but is already in its caller's count, so only its
  // time is renewed. Raising the count again would break its match with the stored keys.
  if (found != entries_.end()) {
    found->second = until_ns;
  } else {
    entries_.emplace(std::move(key), until_ns);
    ++per_caller_[caller];
  }
  earliest_ = std::min(earliest_, until_ns);
  return {};
}

void SeenNonces::sweep(std::uint64_t now_ns) {
  std::lock_guard lock(mu_);
  sweep_locked(now_ns);
}

// Expects mu_ to be held. Entries ending exactly at now_ns go too, in line with the replay test.
// The counts and earliest_ are rebuilt from what remains, which also drops callers with no entries
// left.
void SeenNonces::sweep_locked(std::uint64_t now_ns) {
  std::erase_if(entries_, [now_ns](const auto& e) { return e.second <= now_ns; });
  per_caller_.clear();
  earliest_ = UINT64_MAX;
  for (const auto& [key, until] : entries_) {
    EntityId id(std::span<const std::uint8_t, EntityId::kSize>(
        reinterpret_cast<const std::uint8_t*>(key.data()), EntityId::kSize));
    ++per_caller_[id];
    earliest_ = std::min(earliest_, until);
  }
  // Spaces the sweeps out so that a full scan does not run on each insertion. With a capacity of
  // 1600, 900 survivors put the next one at 1100, and 1500 put it at 1600. The minimum of 1 covers
  // capacities below 8.
  const std::size_t eighth = std::max<std::size_t>(capacity_ / 8, 1);
  sweep_at_ = std::min(capacity_, entries_.size() + eighth);
}

// Makes the nonce usable again and gives its place in the share back. An unknown nonce changes
// nothing. earliest_ may now be earlier than any entry's expiry, which costs at most a sweep that
// frees nothing and sets it right.
void SeenNonces::forget(const EntityId& caller, std::string_view nonce) {
  std::lock_guard lock(mu_);
  if (entries_.erase(guard_key(caller, nonce)) == 0) return;
  if (auto c = per_caller_.find(caller); c != per_caller_.end() && --c->second == 0) per_caller_.erase(c);
}

}  // namespace vyx::payments
