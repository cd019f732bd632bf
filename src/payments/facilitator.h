// The settlement backend of the payment engine. A facilitator checks an x402 payment against
// the requirements it answers (verify), executes it (settle), names itself in the verification
// records and lists the (scheme, network) pairs it settles. Its answers come back as carries of
// the exact answer documents; a negative answer is an outcome, an error means that no answer
// was obtained. Nothing here retries.
//
// Two implementations: HttpFacilitator forwards to a remote facilitator service through the
// guarded HTTP client; MockFacilitator answers in process, moves no value and speaks only the
// scheme "mock" on "mock:vyx". Both are safe to share between threads and tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rt/join_handle.h"
#include "payments/http_policy.h"
#include "payments/verification.h"
#include "payments/x402.h"

namespace vyx::payments {

struct FacilitatorError {
  enum class Kind : std::uint8_t { Timeout, Unavailable, Protocol, Rejected };
  std::string message;
  bool retryable = false;
  Kind kind = Kind::Protocol;
  // The request may have reached the facilitator and no answer that can be read came back, so
  // what it did is not known: a settle may have been carried out. False when the request never
  // left, and for an answer that refused it.
  bool outcome_unknown = false;

  // The kind decides `retryable`: Timeout and Unavailable may succeed when repeated.
  static FacilitatorError timeout(std::string m) { return {std::move(m), true, Kind::Timeout}; }
  static FacilitatorError unavailable(std::string m) { return {std::move(m), true, Kind::Unavailable}; }
  static FacilitatorError protocol(std::string m) { return {std::move(m), false, Kind::Protocol}; }
  static FacilitatorError rejected(std::string m) { return {std::move(m), false, Kind::Rejected}; }

  // "facilitator <Kind> (retryable=<bool>): <message>".
  std::string to_string() const;
};

std::string_view kind_name(FacilitatorError::Kind kind) noexcept;

template <class T>
using FacilitatorResult = std::expected<T, FacilitatorError>;

using PayloadCarry = X402Carry<PaymentPayload>;
using VerifyOutcome = X402Carry<VerifyResponse>;
using SettleOutcome = X402Carry<SettlementResponse>;
// (scheme, network).
using SettlementRoute = std::pair<std::string, std::string>;
// Absent: the facilitator publishes no list; present and empty: it settles nothing.
using SupportedPairs = std::optional<std::vector<SettlementRoute>>;

class Facilitator {
 public:
  virtual ~Facilitator() = default;
  virtual VerifierRef reference() const = 0;
  // The arguments must outlive the call.
  virtual rt::awaitable<FacilitatorResult<VerifyOutcome>> verify(const PayloadCarry& payload,
                                                                 const RequirementsCarry& requirements) const = 0;
  virtual rt::awaitable<FacilitatorResult<SettleOutcome>> settle(const PayloadCarry& payload,
                                                                 const RequirementsCarry& requirements) const = 0;
  virtual rt::awaitable<FacilitatorResult<SupportedPairs>> supported_pairs() const = 0;
};

// ---- Mock ----------------------------------------------------------------------------------

enum class MockMode : std::uint8_t { Normal, ShortSettle, ReorgOnReverify, Replayed, ExpiredRequirements, VerifyTimeout };

inline constexpr std::string_view kMockScheme = "mock";
inline constexpr std::string_view kMockNetwork = "mock:vyx";
inline constexpr std::string_view kMockTxDomain = "vyx.payments.mock.tx@1";

// Modes are armed per requirements document, keyed by the BLAKE3 of its exact bytes; a
// document with no armed mode answers in the default mode (Normal unless set).
class MockFacilitator final : public Facilitator {
 public:
  MockFacilitator() = default;

  VerifierRef reference() const override { return VerifierRef{std::nullopt, "mock"}; }
  rt::awaitable<FacilitatorResult<VerifyOutcome>> verify(const PayloadCarry& payload,
                                                         const RequirementsCarry& requirements) const override;
  rt::awaitable<FacilitatorResult<SettleOutcome>> settle(const PayloadCarry& payload,
                                                         const RequirementsCarry& requirements) const override;
  rt::awaitable<FacilitatorResult<SupportedPairs>> supported_pairs() const override { co_return std::nullopt; }

  // Arms `mode` for the requirements document of exactly these bytes.
  void arm(ByteView requirements_bytes, MockMode mode);
  void set_default_mode(MockMode mode) noexcept { default_mode_.store(mode); }

  MockMode mode_for(const std::string& requirements_digest) const;
  // "mock:" and the BLAKE3 of the domain followed by the payload bytes.
  static std::string tx_for(ByteView payload_bytes);
  // The answer of a late reorganisation.
  static VerifyResponse invalid();
  // The number of counted verify calls for the requirements of these bytes.
  std::uint32_t verify_calls(ByteView requirements_bytes) const;

  // The outcomes, synchronously (the asynchronous operations are these).
  FacilitatorResult<VerifyOutcome> verify_now(const PayloadCarry& payload, const RequirementsCarry& requirements) const;
  FacilitatorResult<SettleOutcome> settle_now(const PayloadCarry& payload, const RequirementsCarry& requirements) const;

 private:
  mutable std::mutex modes_mu_;
  std::map<std::string, MockMode, std::less<>> modes_;
  mutable std::mutex states_mu_;
  mutable std::map<std::string, std::uint32_t, std::less<>> verify_calls_;
  mutable std::mutex settled_mu_;
  mutable std::set<std::string, std::less<>> settled_;
  std::atomic<MockMode> default_mode_{MockMode::Normal};
};

// ---- HTTP ----------------------------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Supplies the extra headers of every request; asked again for each one.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual rt::awaitable<FacilitatorResult<HeaderList>> headers() const = 0;
};

class NoAuth final : public AuthProvider {
 public:
  rt::awaitable<FacilitatorResult<HeaderList>> headers() const override { co_return HeaderList{}; }
};

// "authorization: Bearer <token>". The token is a credential: nothing prints it.
class BearerAuth final : public AuthProvider {
 public:
  explicit BearerAuth(std::string token) : token_(std::move(token)) {}
  rt::awaitable<FacilitatorResult<HeaderList>> headers() const override {
    co_return HeaderList{{"authorization", "Bearer " + token_}};
  }

 private:
  std::string token_;
};

struct SupportedKind {
  std::uint64_t x402_version = 0;
  std::string scheme;
  std::string network;
};

struct SupportedResponse {
  std::vector<SupportedKind> kinds;
  std::vector<std::string> extensions;
  std::map<std::string, std::vector<std::string>> signers;
  static std::expected<SupportedResponse, std::string> parse(std::string_view text);
};

inline constexpr std::uint64_t kFacilitatorBodyCap = 4'194'304;
inline constexpr std::size_t kFacilitatorExcerpt = 256;

class HttpFacilitator final : public Facilitator {
 public:
  // https, or plain http to a loopback address; every trailing "/" of the URL removed.
  // `client_options` stands in for the default client settings (tests: a test authority).
  static FacilitatorResult<std::shared_ptr<HttpFacilitator>> create(std::string url, std::shared_ptr<const AuthProvider> auth,
                                                                    HttpClientOptions client_options = {});

  VerifierRef reference() const override { return VerifierRef{std::nullopt, base_url_}; }
  rt::awaitable<FacilitatorResult<VerifyOutcome>> verify(const PayloadCarry& payload,
                                                         const RequirementsCarry& requirements) const override;
  rt::awaitable<FacilitatorResult<SettleOutcome>> settle(const PayloadCarry& payload,
                                                         const RequirementsCarry& requirements) const override;
  rt::awaitable<FacilitatorResult<SupportedPairs>> supported_pairs() const override;

  rt::awaitable<FacilitatorResult<SupportedResponse>> supported() const;
  // The answer body of POST <base><path> with the two documents in the fixed frame.
  rt::awaitable<FacilitatorResult<Bytes>> post_payment_op(std::string_view path, const Bytes& payload,
                                                          const Bytes& requirements) const;
  const std::string& base_url() const noexcept { return base_url_; }

  // {"x402Version":2,"paymentPayload":<payload>,"paymentRequirements":<requirements>}, the two
  // documents inserted verbatim without their surrounding whitespace.
  static FacilitatorResult<std::string> request_body(const Bytes& payload, const Bytes& requirements);
  static FacilitatorError map_send_error(const HttpError& error);
  // "<path> -> <code> <reason>: <first 256 body bytes>"; a redirect's `location`, which is never
  // followed, is named after the reason.
  static FacilitatorError http_status_error(std::string_view path, std::uint16_t status, ByteView body,
                                            const std::string* location = nullptr);

  HttpFacilitator(std::string base_url, std::shared_ptr<const HttpClient> client,
                  std::shared_ptr<const AuthProvider> auth)
      : base_url_(std::move(base_url)), client_(std::move(client)), auth_(std::move(auth)) {}

 private:
  rt::awaitable<FacilitatorResult<Bytes>> exchange(std::string path, std::optional<std::string> body) const;

  std::string base_url_;
  std::shared_ptr<const HttpClient> client_;
  std::shared_ptr<const AuthProvider> auth_;
};

}  // namespace vyx::payments
