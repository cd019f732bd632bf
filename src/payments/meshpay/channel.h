// The caller's path to a provider over the mesh: the provider's node is written into the
// capability text itself, "<node_id>/<capability>". `quote` signs a fresh quote request for
// the caller and asks the provider's quote service; `pay` hands quote and payload to the pay
// service. The channel checks its own preconditions, signs, encodes and transports; judging
// the quote and acting on the answer is the caller's flow's work.
//
// Each call waits at most its deadline (quote 30 s; pay 120 s, above the provider's two
// facilitator requests of up to 30 s each, so a slow settlement is not given up and paid
// again); its expiry is a retryable time-out. Nothing is retried here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "payments/clock.h"
#include "payments/provider/provider.h"
#include "sdk/mesh/veva.h"

namespace vyx::payments::meshpay {

// Mixed into every quote request nonce: two requests of one process never share a value.
extern std::atomic<std::uint64_t> REQUEST_SEQ;

inline constexpr std::chrono::milliseconds kQuoteCallDeadline{30'000};
inline constexpr std::chrono::milliseconds kPayCallDeadline{120'000};

// The node part of a capability text: decimal, or hexadecimal after "0x", one leading "+"
// allowed, within 64 bits.
ChannelResult<std::uint64_t> provider_node(std::string_view capability);

class MeshPaymentChannel final : public ProviderChannel {
 public:
  MeshPaymentChannel(sdk::Veva mesh, std::shared_ptr<const EntityKeypair> identity, std::shared_ptr<const Clock> clock,
                     std::chrono::milliseconds quote_deadline = kQuoteCallDeadline,
                     std::chrono::milliseconds pay_deadline = kPayCallDeadline)
      : mesh_(std::move(mesh)),
        identity_(std::move(identity)),
        clock_(std::move(clock)),
        quote_deadline_(quote_deadline),
        pay_deadline_(pay_deadline) {}

  // The quote bytes as received: not parsed or verified here.
  rt::awaitable<ChannelResult<Bytes>> quote(EntityId caller, EntityId provider, std::string capability,
                                            RequirementsCarry requirements) const override;
  // The provider's answer of any status; only failures below it are errors.
  rt::awaitable<ChannelResult<PayResponse>> pay(Bytes quote, PayloadCarry payload) const override;
  rt::awaitable<ChannelResult<PayResponse>> pay_read(ReadQuote quote, PayloadCarry payload) const override;

  // The signed request `quote` sends, canonical bytes; no call is made.
  ChannelResult<std::string> signed_request(const EntityId& caller, const EntityId& provider, std::string capability,
                                            ByteView template_bytes) const;

 private:
  sdk::Veva mesh_;
  std::shared_ptr<const EntityKeypair> identity_;
  std::shared_ptr<const Clock> clock_;
  std::chrono::milliseconds quote_deadline_;
  std::chrono::milliseconds pay_deadline_;
};

}  // namespace vyx::payments::meshpay
