/*
 * Signs and checks delegated tool calls. The signer and the gate both build the same challenge
 * bytes from tool id, body, timestamp and nonce; the signer sends the signature in an envelope
 * beside the chain, and the gate rebuilds the challenge to verify it. The gate then refreshes the
 * revocation floors, verifies the chain and records the nonce. The replay cache and the set of
 * verified chains are shared between concurrent calls, each under its own mutex.
 */
#include "mcp/delegation.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <limits>

#include "core/endian.h"
#include "core/random.h"
#include "crypto/ed25519.h"
#include "mcp/codes.h"
#include "mesh/identity/token_chain.h"
#include "sdk/delegation/delegation_chain.h"
#include "sdk/delegation/revocation_store.h"

namespace vyx::mcp {

namespace id = mesh::identity;

namespace {

void put_u64le(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t get_u64le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// Sticks at the largest value instead of wrapping, so a huge window or clock value cannot turn an
// upper bound or an expiry into a small number.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// The length before each variable part keeps the split unambiguous: tool "ab" with body "c" signs
// other bytes than tool "a" with body "bc". The buffer is sized exactly and filled through a
// moving pointer, so a field added here must be added to the size as well.
Bytes build_challenge(std::string_view tool_id, ByteView body, std::uint64_t timestamp, std::uint64_t nonce) {
  Bytes out(kChallengeTag.size() + 4 + tool_id.size() + 4 + body.size() + 16);
  std::uint8_t* p = out.data();
  auto put = [&p](const void* src, std::size_t n) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n != 0) std::memcpy(p, src, n);
    p += n;
  };
  auto put_le = [&put](std::uint64_t v, int width) {
    std::uint8_t b[8];
    for (int i = 0; i < width; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    put(b, static_cast<std::size_t>(width));
  };
  put(kChallengeTag.data(), kChallengeTag.size());
  put_le(tool_id.size(), 4);
  put(tool_id.data(), tool_id.size());
  put_le(body.size(), 4);
  put(body.data(), body.size());
  put_le(timestamp, 8);
  put_le(nonce, 8);
  return out;
}

std::string DelegationReject::message() const {
  switch (kind) {
    case Kind::MalformedChain: return "malformed delegation chain";
    case Kind::MalformedEnvelope: return "malformed delegation signature envelope";
    case Kind::OutsideWindow: return "delegation signature timestamp outside the accepted window";
    case Kind::BadSignature: return "delegation signature does not verify against the chain leaf";
    case Kind::Replay: return "delegation nonce already seen (replay)";
    case Kind::ChainInvalid: return "delegation chain does not verify: " + reason;
  }
  return {};
}

void DelegationGate::refresh_floors() {
  if (!cfg_.revocation_store_path) return;
  const auto& path = *cfg_.revocation_store_path;
  // The floors of the file last read are in the registry already (they only ever rise), and
  // a missing file is an empty store.
  const auto probe = store_check_.probe(path);
  if (probe.kind != sdk::StoreChangeCheck::Probe::Kind::Read) return;
  // Floors only rise, so a store that fails only its owner or mode check still counts: whoever
  // could write it can revoke more, never less, and a failed trust check must not leave a
  // revoked delegation valid. It is read afresh (and warned about) on every call.
  auto read = sdk::RevocationStore::load_raise_only(path);
  if (!read.store) {
    std::fprintf(stderr, "vyx wrap: revocation store unreadable (%s); keeping last-known floors\n",
                 read.store.error().message().c_str());
    return;
  }
  read.store->apply_to(*cfg_.registry);
  if (read.untrusted) {
    std::fprintf(stderr, "vyx wrap: revocation store not trusted (%s); its floors are applied all the same\n",
                 read.untrusted->message().c_str());
    return;
  }
  // Reached after a trusted read alone, and given the probe taken before the load, not a later
  // one.
  store_check_.read_ok(path, probe);
}

// The cheap shape and time checks come first, then the request signature, then the store and the
// chain. The nonce is recorded last, so a refused request neither uses up its nonce nor takes room
// in the cache.
std::expected<id::EntityId, DelegationReject> DelegationGate::verify(std::string_view tool_id, ByteView body,
                                                                     ByteView chain_bytes, ByteView envelope) {
  using K = DelegationReject::Kind;
  auto chain = id::TokenChain::from_bytes(chain_bytes);
  if (!chain || chain->tokens().empty()) return std::unexpected(DelegationReject{K::MalformedChain, {}});
  if (envelope.size() != kEnvelopeSize) return std::unexpected(DelegationReject{K::MalformedEnvelope, {}});
  // Envelope layout: bytes 0 to 7 timestamp, 8 to 15 nonce, 16 to 79 signature. The size check
  // above makes these fixed offsets valid.
  const std::uint64_t timestamp = get_u64le(envelope.data());
  const std::uint64_t nonce = get_u64le(envelope.data() + 8);
  const std::uint64_t now = cfg_.now();
  // Both ends of the window are accepted: with now 1000 and a window of 300, timestamps 700 to
  // 1300 pass. Near zero the lower end stops at 0 instead of wrapping.
  const std::uint64_t low = now > cfg_.window_secs ? now - cfg_.window_secs : 0;
  const std::uint64_t high = sat_add(now, cfg_.window_secs);
  if (timestamp < low || timestamp > high) return std::unexpected(DelegationReject{K::OutsideWindow, {}});
  const id::EntityId leaf = chain->tokens().back().subject;
  const Bytes challenge = build_challenge(tool_id, body, timestamp, nonce);
  crypto::Ed25519PublicKey key;
  std::memcpy(key.data(), leaf.bytes().data(), key.size());
  if (!crypto::ed25519_verify(key, challenge, envelope.subspan(16, 64))) {
    return std::unexpected(DelegationReject{K::BadSignature, {}});
  }
  refresh_floors();
  const id::EntityId roots[] = {cfg_.root};
  // Skips the signature checks of a repeated chain; scope, expiry and floors can change between
  // calls, so verify_inner runs in either case.
  const bool known_good = signatures_known_good(chain_bytes);
  if (auto ok = chain->verify_inner(id::TokenScope::SUBSCRIBE, sdk::gateway_delegation_channel_hash(), leaf, roots,
                                    *cfg_.registry, std::chrono::seconds(cfg_.chain_skew_secs), !known_good, cfg_.now);
      !ok) {
    return std::unexpected(DelegationReject{K::ChainInvalid, std::string(id::debug_name(ok.error()))});
  }
  if (!known_good) remember_good_signatures(chain_bytes);
  // A revocation raises the revoked device's own floor. Its root -> device grant names the
  // device only as subject, so the issuers' floors alone would let it pass until it expires.
  if (chain->tokens().size() == 1 && cfg_.registry->floor(leaf) != 0) {
    return std::unexpected(DelegationReject{K::ChainInvalid, std::string(id::debug_name(id::TokenError::Revoked))});
  }
  {
    // One lock covers the lookup and the insertion, so two calls with the same leaf and nonce
    // cannot both pass.
    std::lock_guard lock(replay_mu_);
    if (earliest_expiry_ <= now) {
      // The minimum is rebuilt from the surviving entries while the expired ones are erased; with
      // none left it stays at the maximum until the insertion below.
      earliest_expiry_ = std::numeric_limits<std::uint64_t>::max();
      boost::unordered::erase_if(replay_, [this, now](const auto& entry) {
        if (entry.second <= now) return true;
        earliest_expiry_ = std::min(earliest_expiry_, entry.second);
        return false;
      });
    }
    const auto key_pair = std::make_pair(leaf, nonce);
    if (replay_.contains(key_pair) || replay_.size() >= cfg_.replay_capacity) {
      return std::unexpected(DelegationReject{K::Replay, {}});
    }
    // An entry must outlive the last moment its timestamp could pass. With now 1000 and a window
    // of 300, a timestamp of 1300 is still accepted at 1600, so the entry expires at 1601.
    const std::uint64_t expiry = sat_add(sat_add(now, sat_add(cfg_.window_secs, cfg_.window_secs)), 1);
    replay_.emplace(key_pair, expiry);
    earliest_expiry_ = std::min(earliest_expiry_, expiry);
  }
  // Runs after the replay lock is released, so a slow callback does not hold up other
  // verifications.
  if (cfg_.on_accept) cfg_.on_accept(DelegationAccepted{std::string(tool_id), leaf, cfg_.root});
  return leaf;
}

namespace {
constexpr std::size_t kVerifiedChainsLimit = 1024;
std::string_view chain_key(ByteView chain) { return {reinterpret_cast<const char*>(chain.data()), chain.size()}; }
}  // namespace

bool DelegationGate::signatures_known_good(ByteView chain) const {
  std::lock_guard lock(verified_mu_);
  return verified_chains_.contains(chain_key(chain));
}

void DelegationGate::remember_good_signatures(ByteView chain) {
  std::lock_guard lock(verified_mu_);
  // Dropping the whole set costs no more than verifying the signatures of returning chains once
  // more.
  if (verified_chains_.size() >= kVerifiedChainsLimit) verified_chains_.clear();
  verified_chains_.emplace(chain_key(chain));
}

std::size_t DelegationGate::replay_entries() const {
  std::lock_guard lock(replay_mu_);
  return replay_.size();
}

std::expected<std::shared_ptr<DelegationSigner>, std::string> DelegationSigner::create(Bytes chain,
                                                                                      id::EntityKeypair leaf) {
  if (leaf.is_read_only()) return std::unexpected(std::string("delegation leaf key pair is public-only"));
  std::uint64_t start = 0;
  std::uint8_t raw[8];
  if (core::fill_random(raw)) {
    std::memcpy(&start, raw, sizeof start);
  } else {
    start = id::system_unix_secs() * 0x9E3779B1ULL;
  }
  return std::shared_ptr<DelegationSigner>(new DelegationSigner(std::move(chain), std::move(leaf), start));
}

mesh::rpc::Headers DelegationSigner::sign(std::string_view tool_id, ByteView body) {
  const std::uint64_t timestamp = id::system_unix_secs();
  // The atomic increment gives concurrent calls different nonces; a retry must be signed anew,
  // because the gate refuses a nonce it has already accepted.
  const std::uint64_t nonce = next_nonce_.fetch_add(1);
  const Bytes challenge = build_challenge(tool_id, body, timestamp, nonce);
  const auto sig = leaf_.sign(challenge);
  Bytes envelope;
  envelope.reserve(kEnvelopeSize);
  put_u64le(envelope, timestamp);
  put_u64le(envelope, nonce);
  envelope.insert(envelope.end(), sig.begin(), sig.end());
  mesh::rpc::Headers out;
  out.push_back({std::string(kHeaderDelegation), chain_});
  out.push_back({std::string(kHeaderDelegationSig), std::move(envelope)});
  return out;
}

}  // namespace vyx::mcp
