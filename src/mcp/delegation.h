// The delegation gate: a provider admits callers outside its owner scope when they present a
// delegation chain from the owner's root on "vyx.mcp.capability-invoke" and sign each request
// (tool id, exact body, timestamp, nonce) with the chain's leaf key. The gate checks the chain,
// the envelope, the timestamp window, the current revocation floors and a replay cache; the
// signer is the caller's half.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/bytes.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/identity/revocation.h"
#include "mesh/identity/token.h"
#include "mesh/rpc/codec.h"
#include "sdk/locked_file.h"

namespace vyx::mcp {

inline constexpr std::size_t kEnvelopeSize = 80;
inline constexpr std::string_view kChallengeTag = "vyx-mcp-invoke-v1";
inline constexpr std::size_t kReplayCacheLimit = 100'000;
// Defaults of a gate built without explicit values.
inline constexpr std::uint64_t kDefaultWindowSecs = 300;
inline constexpr std::uint64_t kDefaultChainSkewSecs = 60;

// The signed bytes: tag, u32 tool id length, tool id, u32 body length, body, u64 timestamp,
// u64 nonce, all little-endian.
Bytes build_challenge(std::string_view tool_id, ByteView body, std::uint64_t timestamp, std::uint64_t nonce);

struct DelegationReject {
  enum class Kind : std::uint8_t { MalformedChain, MalformedEnvelope, OutsideWindow, BadSignature, Replay, ChainInvalid };
  Kind kind;
  std::string reason;  // ChainInvalid: the token error's name
  std::string message() const;
  friend bool operator==(const DelegationReject&, const DelegationReject&) = default;
};

struct DelegationAccepted {
  std::string tool_id;
  mesh::identity::EntityId leaf;
  mesh::identity::EntityId root;
};

struct DelegationGateConfig {
  mesh::identity::EntityId root;
  std::shared_ptr<mesh::identity::RevocationRegistry> registry = std::make_shared<mesh::identity::RevocationRegistry>();
  // The machine-shared revocation store, looked at on every verification that passes the
  // signature check and read again whenever it is not the file last read; absent: not read.
  std::optional<std::filesystem::path> revocation_store_path;
  std::uint64_t chain_skew_secs = kDefaultChainSkewSecs;
  std::uint64_t window_secs = kDefaultWindowSecs;
  // Live (leaf, nonce) pairs at most; a full cache refuses new nonces as replays.
  std::size_t replay_capacity = kReplayCacheLimit;
  std::function<void(const DelegationAccepted&)> on_accept;
  mesh::identity::UnixSecondsFn now = mesh::identity::system_unix_secs;
};

// Shared by every tool of a publication; `verify` may run from many calls at once.
class DelegationGate {
 public:
  explicit DelegationGate(DelegationGateConfig config) : cfg_(std::move(config)) {}

  // The leaf of an accepted delegation. Never suspends; may read the store file. A store that
  // cannot be read or parsed prints "vyx wrap: revocation store unreadable (...); keeping
  // last-known floors" and the floors already held decide; one that parses but fails only its
  // owner or mode check still raises the floors, with a warning of its own.
  std::expected<mesh::identity::EntityId, DelegationReject> verify(std::string_view tool_id, ByteView body,
                                                                   ByteView chain, ByteView envelope);

  const mesh::identity::RevocationRegistry& registry() const noexcept { return *cfg_.registry; }
  std::size_t replay_entries() const;

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<mesh::identity::EntityId, std::uint64_t>& p) const noexcept {
      return mesh::identity::EntityIdHash{}(p.first) ^ (p.second * 0x9E3779B97F4A7C15ULL);
    }
  };
  void refresh_floors();
  bool signatures_known_good(ByteView chain) const;
  void remember_good_signatures(ByteView chain);

  DelegationGateConfig cfg_;
  sdk::StoreChangeCheck store_check_;
  mutable std::mutex replay_mu_;
  // Open addressing: an accepted call adds an entry without a node allocation of its own, and
  // a lookup touches one group of slots rather than a chain of nodes spread over the heap.
  boost::unordered_flat_map<std::pair<mesh::identity::EntityId, std::uint64_t>, std::uint64_t, PairHash> replay_;
  // The smallest expiry in the cache: a pass over it before then would remove nothing.
  std::uint64_t earliest_expiry_ = std::numeric_limits<std::uint64_t>::max();
  // Encoded chains whose every signature has verified: a token's signature over its own bytes
  // never changes, so a chain presented again skips those Ed25519 checks (every other check
  // of the chain still runs). Bounded; forgotten in full when it fills.
  // Looked up by the header's bytes as they came, without a copy.
  struct ChainHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view chain) const noexcept { return std::hash<std::string_view>{}(chain); }
  };
  mutable std::mutex verified_mu_;
  std::unordered_set<std::string, ChainHash, std::equal_to<>> verified_chains_;
};

// The caller's signer: one per gateway, shared by its calls. The nonce counter starts at a
// random value (or at the Unix time times 0x9E3779B1 when the random source fails).
class DelegationSigner {
 public:
  // Refuses a public-only leaf, which could not sign: "delegation leaf key pair is public-only".
  static std::expected<std::shared_ptr<DelegationSigner>, std::string> create(Bytes chain,
                                                                              mesh::identity::EntityKeypair leaf);
  // The two headers of one attempt, to go first in the request.
  mesh::rpc::Headers sign(std::string_view tool_id, ByteView body);
  std::uint64_t peek_nonce() const noexcept { return next_nonce_.load(); }

 private:
  DelegationSigner(Bytes chain, mesh::identity::EntityKeypair leaf, std::uint64_t start)
      : chain_(std::move(chain)), leaf_(std::move(leaf)), next_nonce_(start) {}
  Bytes chain_;
  mesh::identity::EntityKeypair leaf_;
  std::atomic<std::uint64_t> next_nonce_;
};

}  // namespace vyx::mcp
