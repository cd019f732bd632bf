#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/udp.hpp>

#include "crypto/secret.h"

// The configuration record of the point-to-point encrypted bus adapter. The bus carries it
// unexamined; the adapter's constructor checks it. Copies clone the secrets on purpose, and
// every secret is wiped when its record is dropped.
namespace vyx::bus {

enum class VyxRole : std::uint8_t { kInitiator, kResponder };
enum class VyxReliability : std::uint8_t { kNone, kLight, kFull };

// The handshake's own static key pair: X25519 secret key, then its public key.
struct VyxStaticKeypair {
  crypto::SecretKey secret_key;
  std::array<std::uint8_t, 32> public_key{};

  VyxStaticKeypair() = default;
  VyxStaticKeypair(const VyxStaticKeypair& o) : secret_key(o.secret_key.clone()), public_key(o.public_key) {}
  VyxStaticKeypair& operator=(const VyxStaticKeypair& o) {
    secret_key = o.secret_key.clone();
    public_key = o.public_key;
    return *this;
  }
  VyxStaticKeypair(VyxStaticKeypair&&) noexcept = default;
  VyxStaticKeypair& operator=(VyxStaticKeypair&&) noexcept = default;
};

struct VyxAdapterConfig {
  boost::asio::ip::udp::endpoint bind_addr;
  boost::asio::ip::udp::endpoint peer_addr;
  crypto::SecretKey psk;  // the handshake's pre-shared key
  VyxRole role = VyxRole::kInitiator;
  // The responder's static public key: present for an initiator.
  std::optional<std::array<std::uint8_t, 32>> peer_static_pubkey;
  // Own static key pair: present for a responder.
  std::optional<VyxStaticKeypair> static_keypair;
  VyxReliability reliability = VyxReliability::kNone;
  std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds session_timeout = std::chrono::seconds(30);
  bool batched_io = false;
  std::uint64_t packet_pool_size = 64;
  // Memory the receiver may hold in events not yet polled (each held packet counts as its
  // 8,192-byte receive buffer). When it is full, "none" drops what arrives (and counts it);
  // "light" and "full" leave packets unacknowledged, so the sender resends them later.
  std::uint64_t max_inbound_bytes = std::uint64_t{64} << 20;
  // The MTU of the path to the peer, for paths whose limit the kernel cannot see (a tunnel, a
  // firewall that drops IP fragments): batches are cut so that their datagrams fit it. 0 asks
  // the kernel for the peer's path MTU when the session comes up; otherwise 1,280 to 65,535.
  std::uint64_t path_mtu = 0;
  // Not set by the front ends: they keep these values.
  std::uint32_t handshake_retries = 3;
  std::uint16_t num_shards = 1;
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);
  std::optional<crypto::SecretBytes<32>> identity_seed;  // Ed25519 identity signing seed

  VyxAdapterConfig() = default;
  VyxAdapterConfig(const VyxAdapterConfig& o)
      : bind_addr(o.bind_addr),
        peer_addr(o.peer_addr),
        psk(o.psk.clone()),
        role(o.role),
        peer_static_pubkey(o.peer_static_pubkey),
        static_keypair(o.static_keypair),
        reliability(o.reliability),
        heartbeat_interval(o.heartbeat_interval),
        session_timeout(o.session_timeout),
        batched_io(o.batched_io),
        packet_pool_size(o.packet_pool_size),
        max_inbound_bytes(o.max_inbound_bytes),
        path_mtu(o.path_mtu),
        handshake_retries(o.handshake_retries),
        num_shards(o.num_shards),
        handshake_timeout(o.handshake_timeout) {
    if (o.identity_seed) identity_seed.emplace(o.identity_seed->clone());
  }
  VyxAdapterConfig& operator=(const VyxAdapterConfig& o) {
    if (this != &o) {
      VyxAdapterConfig copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  VyxAdapterConfig(VyxAdapterConfig&&) noexcept = default;
  VyxAdapterConfig& operator=(VyxAdapterConfig&&) noexcept = default;
};

}  // namespace vyx::bus
