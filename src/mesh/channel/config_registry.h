#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/sharded_map.h"
#include "crypto/xxh3.h"
#include "mesh/channel/channel_config.h"

namespace vyx::mesh::channel {

// The failure of installing a vRPC service's default channels: a channel name derived from
// the service name is not a valid channel name.
struct ServeError {
  enum class Kind : std::uint8_t { InvalidServiceName };
  Kind kind = Kind::InvalidServiceName;
  std::string service;
  friend bool operator==(const ServeError&, const ServeError&) = default;
};
std::string message(const ServeError& e);  // "invalid service name: <service>"

// The channel configurations of a node, shared between the node and the bindings that
// register channels. A name is governed by its exact entry, else by the longest registered
// prefix (prefix entries cover the per-caller reply channels of vRPC services). The
// registry only grows or replaces exact entries; nothing is removed. Writers serialise on one
// mutex; readers never take it and may see an exact entry before its index entries.
class ChannelConfigRegistry {
 public:
  // A read reference that keeps the holding shard read-locked while it lives: copy what is
  // needed and drop it at once, never across waits or writes to the same registry. Empty
  // when no configuration governs the name.
  class ConfigRef {
   public:
    explicit operator bool() const noexcept { return config_ != nullptr; }
    const ChannelConfig& operator*() const noexcept { return *config_; }
    const ChannelConfig* operator->() const noexcept { return config_; }

   private:
    friend class ChannelConfigRegistry;
    ConfigRef() = default;
    ConfigRef(std::shared_lock<std::shared_mutex> lock, const ChannelConfig* config)
        : lock_(std::move(lock)), config_(config) {}
    std::shared_lock<std::shared_mutex> lock_;
    const ChannelConfig* config_ = nullptr;
  };

  struct Resolved {
    ChannelConfig config;
    std::optional<std::string> matched_prefix;  // absent for an exact match
  };

  ChannelConfigRegistry() = default;
  ChannelConfigRegistry(const ChannelConfigRegistry&) = delete;
  ChannelConfigRegistry& operator=(const ChannelConfigRegistry&) = delete;

  // Stores `config` under its name, replacing an exact entry, and indexes the name.
  void insert(ChannelConfig config);

  ConfigRef get_by_name(std::string_view name) const;
  std::optional<Resolved> resolve_by_name(std::string_view name) const;
  // A plain byte prefix: "a.b" matches "a.bc"; an empty key matches every name.
  std::optional<std::string> longest_matching_prefix(std::string_view name) const;

  void index_name(std::uint64_t hash, std::uint16_t hint, std::string_view name);

  // The request channel S.requests and the reply prefix S.replies. (with origin-suffix
  // admission) of service S, each installed only if absent.
  std::expected<void, ServeError> install_rpc_service_defaults(std::string_view service);

  // Exact names registered with a hash or a 16-bit header hint, in registration order.
  std::vector<std::string> names_for_hash(std::uint64_t hash) const;
  std::vector<std::string> names_for_hint(std::uint16_t hint) const;

 private:
  using ConfigMap = core::ShardedMap<std::string, ChannelConfig, crypto::FastHash, std::equal_to<>>;

  void store_exact_locked(ChannelConfig config);

  ConfigMap configs_;
  ConfigMap prefixes_;
  core::ShardedMap<std::uint64_t, std::vector<std::string>, std::hash<std::uint64_t>> by_hash_;
  core::ShardedMap<std::uint64_t, std::vector<std::string>, std::hash<std::uint64_t>> by_hint_;
  std::mutex write_lock_;
};

}  // namespace vyx::mesh::channel
