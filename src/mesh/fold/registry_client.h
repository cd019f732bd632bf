#pragma once

// The asking side of "aggregator.registry": list, spawn and unregister the aggregator groups
// of a target node, one call per operation, no cache.
//
// Wire records (compact binary encoding):
//   RegistryRequest   0 List | 1 Spawn: template string, group string, replicas u8 |
//                     2 Unregister: group string | 3 Scale: string, string, u8 (never sent)
//   RegistryResponse  0 Groups: count, summary... | 1 Spawned: summary | 2 Unregistered: bool |
//                     3 Scaled: summary | 4 Error: RegistryRpcError
//   summary           name string | seed fingerprint 8 raw bytes | source_subnet u32 |
//                     fold_kinds: count, u16... | replicas: count, (generation u64 | healthy bool |
//                     diagnostic option<string> | placement_node_id option<u64>)...

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/codec.h"
#include "mesh/fold/rpc.h"

namespace vyx::mesh::fold {

inline constexpr std::string_view kRegistryService = "aggregator.registry";

struct SeedFingerprint {
  std::array<std::uint8_t, 8> bytes{};
  std::string to_hex() const;
  std::string debug_string() const;  // SeedFingerprint([1, 2, ...])
  friend bool operator==(const SeedFingerprint&, const SeedFingerprint&) = default;
};

struct RegistryReplicaSummary {
  std::uint64_t generation = 0;
  bool healthy = false;
  std::optional<std::string> diagnostic;
  std::optional<std::uint64_t> placement_node_id;
  friend bool operator==(const RegistryReplicaSummary&, const RegistryReplicaSummary&) = default;
};

struct RegistryGroupSummary {
  std::string name;
  SeedFingerprint group_seed_fingerprint;
  std::uint32_t source_subnet = 0;
  std::vector<std::uint16_t> fold_kinds;
  std::vector<RegistryReplicaSummary> replicas;
  friend bool operator==(const RegistryGroupSummary&, const RegistryGroupSummary&) = default;
};

struct RegistryRequest {
  struct List {};
  struct Spawn {
    std::string template_name;
    std::string group_name;
    std::uint8_t replica_count = 0;
  };
  struct Unregister {
    std::string group_name;
  };
  struct Scale {
    std::string first;
    std::string second;
    std::uint8_t count = 0;
  };
  std::variant<List, Spawn, Unregister, Scale> op;
  Bytes encode() const;
};

struct RegistryRpcError {
  enum class Kind : std::uint8_t {
    DecodeFailed, UnknownTemplate, DuplicateGroupName, SpawnRejected, SpawnNotSupported,
    UnknownGroup, ScaleRejected, ScaleNotSupported, Unauthorized,
  };
  Kind kind = Kind::DecodeFailed;
  std::string text;  // the variants that carry one
  std::string debug_string() const;
  friend bool operator==(const RegistryRpcError&, const RegistryRpcError&) = default;
};

struct RegistryResponse {
  struct Groups {
    std::vector<RegistryGroupSummary> groups;
    friend bool operator==(const Groups&, const Groups&) = default;
  };
  struct Spawned {
    RegistryGroupSummary group;
    friend bool operator==(const Spawned&, const Spawned&) = default;
  };
  struct Unregistered {
    bool existed = false;
    friend bool operator==(const Unregistered&, const Unregistered&) = default;
  };
  struct Scaled {
    RegistryGroupSummary group;
    friend bool operator==(const Scaled&, const Scaled&) = default;
  };
  std::variant<Groups, Spawned, Unregistered, Scaled, RegistryRpcError> reply;

  // The structural debug form: Unregistered { existed: true }, Spawned(RegistryGroupSummary {..}).
  std::string debug_string() const;
  // Bytes after the record are ignored.
  static core::Reader::Result<RegistryResponse> decode(ByteView body);
  Bytes encode() const;
  friend bool operator==(const RegistryResponse&, const RegistryResponse&) = default;
};

struct RegistryClientError {
  struct Codec {
    std::string text;
    friend bool operator==(const Codec&, const Codec&) = default;
  };
  std::variant<RpcError, Codec, RegistryRpcError> error;  // Transport, Codec, Server
  friend bool operator==(const RegistryClientError&, const RegistryClientError&) = default;
};

class RegistryClient {
 public:
  template <class T>
  using Result = std::expected<T, RegistryClientError>;

  explicit RegistryClient(std::shared_ptr<RpcCaller> node) : node_(std::move(node)) {}
  RegistryClient& with_deadline(std::chrono::nanoseconds deadline) noexcept {
    deadline_ = deadline;
    return *this;
  }

  rt::awaitable<Result<std::vector<RegistryGroupSummary>>> list(std::uint64_t target) const;
  rt::awaitable<Result<RegistryGroupSummary>> spawn(std::uint64_t target, std::string template_name,
                                                    std::string group_name, std::uint8_t replicas) const;
  rt::awaitable<Result<bool>> unregister(std::uint64_t target, std::string group_name) const;
  rt::awaitable<Result<RegistryGroupSummary>> spawn_with_service(std::uint64_t target, std::string service,
                                                                 std::string template_name,
                                                                 std::string group_name,
                                                                 std::uint8_t replicas) const;
  rt::awaitable<Result<bool>> unregister_with_service(std::uint64_t target, std::string service,
                                                      std::string group_name) const;
  // The shared exchange: the decoded reply of whatever variant, or Transport or Codec.
  rt::awaitable<Result<RegistryResponse>> send(std::uint64_t target, std::string service,
                                               RegistryRequest request) const;

 private:
  std::shared_ptr<RpcCaller> node_;
  std::chrono::nanoseconds deadline_{std::chrono::seconds(3)};
};

}  // namespace vyx::mesh::fold
