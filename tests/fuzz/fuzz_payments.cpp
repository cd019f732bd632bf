// Every reader of the payment records and x402 documents on arbitrary bytes: the first byte
// picks the reader, the rest is its input. A refusal must carry its message; an accepted
// record must write canonical bytes that read back to the same record. No single allocation
// may exceed a small multiple of the input: nothing sizes a buffer from a value it read.

#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "payments/billing_event.h"
#include "payments/engine/engine.h"
#include "payments/facilitator.h"
#include "payments/provider/provider.h"
#include "payments/quote.h"
#include "payments/quote_request.h"
#include "payments/schemes.h"
#include "payments/terms.h"
#include "payments/verification.h"
#include "payments/x402.h"

namespace {

thread_local std::size_t allocation_cap = 0;  // 0: no cap (outside a reader call)

[[noreturn]] void fault() { std::abort(); }
void require(bool ok) {
  if (!ok) fault();
}

template <class R>
void expect_message(const R& r) {
  if (!r) require(!r.error().message().empty());
}

// A record read without verification may keep a float among its extra members: it then has no
// canonical bytes (the writer refuses floats), and can be neither signed nor verified. Any other
// record writes canonical bytes that `reread` accepts.
template <class R, class F>
void round_trips(const R& record, F&& reread) {
  auto text = vyx::payments::canonical_bytes(record);
  if (!text) {
    require(text.error().kind == vyx::payments::EnvelopeError::Kind::FloatValue);
    return;
  }
  require(reread(*text));
}

template <class T>
void x402(std::string_view text) {
  auto r = vyx::payments::X402Carry<T>::from_bytes(vyx::Bytes(text.begin(), text.end()));
  expect_message(r);
  if (r) require(vyx::as_text(r->bytes()) == text);
  if constexpr (std::is_same_v<T, vyx::payments::PaymentPayload>) {
    if (r) {
      auto k = r->replay_key();
      expect_message(k);
      if (k) require(k->size() == 64);
    }
  }
  if constexpr (std::is_same_v<T, vyx::payments::PaymentRequirements>) {
    if (r) {
      auto authored = vyx::payments::RequirementsCarry::author(r->view());
      require(authored.has_value() && authored->view() == r->view());
    }
  }
}

void run(std::uint8_t which, std::string_view text) {
  using namespace vyx::payments;
  const vyx::ByteView bytes = vyx::as_bytes(text);
  switch (which % 16) {
    case 0: {
      auto q = PaymentQuote::from_json_bytes(bytes);
      expect_message(q);
      if (q) round_trips(*q, [](const std::string& t) { return PaymentQuote::from_json_bytes(vyx::as_bytes(t)).has_value(); });
      break;
    }
    case 1: {
      SeenNonces guard(64);
      auto r = QuoteRequest::verify_for_issuance(bytes, EntityId{}, "cap", bytes, 1, guard);
      expect_message(r);
      auto plain = QuoteRequest::read(bytes);
      expect_message(plain);
      if (plain) round_trips(*plain, [](const std::string& t) { return QuoteRequest::read(vyx::as_bytes(t)).has_value(); });
      break;
    }
    case 2: {
      auto t = PricingTerms::read(text);
      expect_message(t);
      if (t) round_trips(*t, [](const std::string& c) { return PricingTerms::read(c).has_value(); });
      break;
    }
    case 3: {
      auto e = BillingEvent::from_json_bytes(bytes);
      expect_message(e);
      if (e) round_trips(*e, [](const std::string& t) { return BillingEvent::from_json_bytes(vyx::as_bytes(t)).has_value(); });
      break;
    }
    case 4: {
      auto e = read_verification_event_text(text);
      expect_message(e);
      if (e) {
        std::string out;
        e->write(out);
        auto again = read_verification_event_text(out);
        require(again.has_value());
        if (auto h = e->chain_hash()) require(*again->chain_hash() == *h);
      }
      break;
    }
    case 5: x402<PaymentRequirements>(text); break;
    case 6: x402<PaymentRequired>(text); break;
    case 7: x402<PaymentPayload>(text); break;
    case 8: x402<SettlementResponse>(text); break;
    case 9: x402<VerifyResponse>(text); break;
    case 10: {
      auto c = carry_from_base64(text);
      expect_message(c);
      break;
    }
    case 12: {
      // The engine state file: what it reads it writes back, and reads again alike.
      auto st = EngineState::from_store_json(text);
      if (st) {
        const std::string once = st->to_store_json();
        auto again = EngineState::from_store_json(once);
        require(again.has_value() && again->to_store_json() == once);
      }
      break;
    }
    case 13: {
      auto r = PayResponse::from_json(text);
      if (r) require(PayResponse::from_json(r->to_json()).has_value());
      break;
    }
    case 14: {
      auto r = SupportedResponse::parse(text);
      if (!r) require(!r.error().empty());
      break;
    }
    case 15: {
      if (auto q = QuoteWireRequest::from_json(text)) require(QuoteWireRequest::from_json(q->to_json()).has_value());
      if (auto p = PayWireRequest::from_json(text)) require(PayWireRequest::from_json(p->to_json()).has_value());
      break;
    }
    default: {
      auto list = parse_requirements(text);
      if (!list) require(!list.error().empty());
      break;
    }
  }
}

}  // namespace

// Every allocation passes the sanitizer's hook, which holds it to the cap of the call in progress.
void check_allocation(const volatile void*, std::size_t n) {
  if (allocation_cap != 0 && n > allocation_cap) fault();
}
void ignore_free(const volatile void*) {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(check_allocation, ignore_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  allocation_cap = 64 * size + (64u << 10);
  run(data[0], text);
  allocation_cap = 0;
  return 0;
}
