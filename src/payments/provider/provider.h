// The provider side of a paid capability call as the caller's payment flow sees it: a channel
// that issues a signed quote and takes a payment for it, and the bodies the mesh services carry.
// InProcessProvider is the channel over this process's own PaymentEngine; the mesh services are
// thin adapters over one shared instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_error.h"
#include "payments/clock.h"
#include "payments/engine/engine.h"
#include "payments/engine/price_book.h"
#include "payments/quote_request.h"

namespace vyx::payments {

struct ProviderChannelError {
  std::string message;
  bool retryable = false;
  // The call failed between the nodes (no route, a session gone mid-call): the provider may
  // have taken it all the same. A time-out is not one of these.
  bool lost_on_the_way = false;
};

template <class T>
using ChannelResult = std::expected<T, ProviderChannelError>;

// The outcome of a payment, as the pay service answers it.
struct PayResponse {
  enum class Kind : std::uint8_t { Served, PendingTier, Rejected, Invalidated, Exception, InProgress, Failure };
  Kind kind = Kind::InProgress;
  std::string billing_event;               // Served: the event's canonical JSON text
  std::optional<std::string> transaction;  // Served
  std::string reached, required;           // PendingTier
  std::string reason;                      // Rejected, Invalidated
  std::string exception_kind;              // Exception
  bool retryable = false;                  // Failure
  std::string message;                     // Failure

  std::string to_json() const;
  static std::expected<PayResponse, core::json::Error> from_json(std::string_view text);
};

struct QuoteWireRequest {
  std::string request_b64;
  std::string template_b64;
  std::string to_json() const;
  static std::expected<QuoteWireRequest, core::json::Error> from_json(std::string_view text);
};

struct QuoteWireResponse {
  std::string quote_b64;
  std::string to_json() const;
  static std::expected<QuoteWireResponse, core::json::Error> from_json(std::string_view text);
};

struct PayWireRequest {
  std::string quote_b64;
  std::string payload_b64;
  std::string to_json() const;
  static std::expected<PayWireRequest, core::json::Error> from_json(std::string_view text);
};

// "Observed", "Confirmed(<n>)", "Final".
std::string tier_text(const VerificationTier& tier);

class ProviderChannel {
 public:
  virtual ~ProviderChannel() = default;
  // The signed quote's canonical bytes.
  virtual rt::awaitable<ChannelResult<Bytes>> quote(EntityId caller, EntityId provider, std::string capability,
                                                    RequirementsCarry requirements) const = 0;
  virtual rt::awaitable<ChannelResult<PayResponse>> pay(Bytes quote, PayloadCarry payload) const = 0;
  // The same with a quote its caller has read and checked already: a channel that would read
  // the bytes again takes the checked quote instead.
  virtual rt::awaitable<ChannelResult<PayResponse>> pay_read(ReadQuote quote, PayloadCarry payload) const {
    return pay(quote.bytes(), std::move(payload));
  }
};

inline constexpr std::uint64_t kProviderQuoteTtlNs = 60'000'000'000;

class InProcessProvider final : public ProviderChannel {
 public:
  // Quotes are signed only for requirements `prices` announced for the capability's tool.
  InProcessProvider(std::shared_ptr<const PaymentEngine> engine, std::shared_ptr<const PriceBook> prices,
                    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>(),
                    VerificationTier required_tier = VerificationTier::observed(),
                    std::uint64_t quote_ttl_ns = kProviderQuoteTtlNs)
      : engine_(std::move(engine)),
        prices_(std::move(prices)),
        clock_(std::move(clock)),
        required_tier_(required_tier),
        quote_ttl_ns_(quote_ttl_ns) {}

  rt::awaitable<ChannelResult<Bytes>> quote(EntityId caller, EntityId provider, std::string capability,
                                            RequirementsCarry requirements) const override;
  rt::awaitable<ChannelResult<PayResponse>> pay(Bytes quote, PayloadCarry payload) const override;
  rt::awaitable<ChannelResult<PayResponse>> pay_read(ReadQuote quote, PayloadCarry payload) const override;

  // The quote step alone, without suspension.
  ChannelResult<Bytes> quote_now(const EntityId& caller, std::string capability, const RequirementsCarry& requirements) const;
  static PayResponse response_for(const PaymentDecision& decision);

  const std::shared_ptr<const PaymentEngine>& engine() const noexcept { return engine_; }
  const std::shared_ptr<const PriceBook>& prices() const noexcept { return prices_; }
  const std::shared_ptr<const Clock>& clock() const noexcept { return clock_; }

 private:
  std::shared_ptr<const PaymentEngine> engine_;
  std::shared_ptr<const PriceBook> prices_;
  std::shared_ptr<const Clock> clock_;
  VerificationTier required_tier_;
  std::uint64_t quote_ttl_ns_;
  // The issue time of the latest quote: a quote's id is drawn from its terms, its caller and
  // its issue time, so two quotes of one tool for one caller differ only there.
  mutable std::atomic<std::uint64_t> last_issued_ns_{0};
};

// What the quote and pay services do with one request body, over one shared provider; the
// mesh registration wraps these two handlers. A refusal is the text the caller is sent.
class PaymentServices {
 public:
  explicit PaymentServices(std::shared_ptr<const InProcessProvider> provider, std::shared_ptr<const PaymentEngine> engine,
                           std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>())
      : provider_(std::move(provider)), engine_(std::move(engine)), clock_(std::move(clock)) {}

  rt::awaitable<std::expected<QuoteWireResponse, std::string>> quote_handler(QuoteWireRequest request);
  rt::awaitable<std::expected<PayResponse, std::string>> pay_handler(PayWireRequest request) const;

  const SeenNonces& nonces() const noexcept { return nonces_; }

 private:
  std::shared_ptr<const InProcessProvider> provider_;
  std::shared_ptr<const PaymentEngine> engine_;
  std::shared_ptr<const Clock> clock_;
  SeenNonces nonces_;
};

}  // namespace vyx::payments
