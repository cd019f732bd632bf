/*
 * Resolves channel names to configurations through an exact-name map and a prefix map, with two
 * side indexes leading from a name's hash or 16-bit hint back to exact names. Lookups try the
 * exact map first, then scan the prefixes for the longest match and fetch that entry in a second
 * step. Both insert and the RPC defaults store exact entries through store_exact_locked while
 * holding write_lock_.
 */
#include "mesh/channel/config_registry.h"

#include <algorithm>

#include <fmt/format.h>

namespace vyx::mesh::channel {

std::string message(const ServeError& e) { return fmt::format("invalid service name: {}", e.service); }

namespace {

template <class Index>
void add_unique(Index& index, std::uint64_t key, std::string_view name) {
  index.write(key, [&](auto& map) {
    auto& names = map[key];
    // The scan keeps a list free of duplicates, so storing a name again leaves its first position
    // unchanged.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  });
}

template <class Index>
std::vector<std::string> list_of(const Index& index, std::uint64_t key) {
  return index.read(key, [](const std::vector<std::string>* names) {
    return names ? *names : std::vector<std::string>{};
  });
}

}  // namespace

void ChannelConfigRegistry::store_exact_locked(ChannelConfig config) {
  // The hash and name are read before config is moved into the map.
  const std::uint64_t hash = config.name.hash();
  const std::string name = config.name.name().string();
  configs_.write(name, [&](auto& map) { map.insert_or_assign(name, std::move(config)); });
  // The hint is the low 16 bits of the hash: 0x1234ABCD gives 0xABCD, so names with different
  // hashes can share a hint list.
  index_name(hash, static_cast<std::uint16_t>(hash), name);
}

void ChannelConfigRegistry::insert(ChannelConfig config) {
  std::lock_guard lock(write_lock_);
  store_exact_locked(std::move(config));
}

void ChannelConfigRegistry::index_name(std::uint64_t hash, std::uint16_t hint, std::string_view name) {
  add_unique(by_hash_, hash, name);
  add_unique(by_hint_, hint, name);
}

std::optional<std::string> ChannelConfigRegistry::longest_matching_prefix(std::string_view name) const {
  std::optional<std::string> best;
  prefixes_.for_each_shard([&](const auto& map) {
    for (const auto& [key, config] : map) {
      // The best key carries over from shard to shard: for "a.replies.01", "a." gives way to
      // "a.replies.", and a shorter key met later is passed over.
      if (key.size() <= name.size() && name.starts_with(key) && (!best || key.size() >= best->size())) {
        best = key;
      }
    }
  });
  return best;
}

ChannelConfigRegistry::ConfigRef ChannelConfigRegistry::get_by_name(std::string_view name) const {
  if (auto exact = configs_.find_locked(name); exact.value) {
    return ConfigRef(std::move(exact.lock), exact.value);
  }
  const auto prefix = longest_matching_prefix(name);
  if (!prefix) return {};
  // The scan returned a copy of the key, so the entry is looked up again to get its lock together
  // with the pointer.
  auto entry = prefixes_.find_locked(std::string_view(*prefix));
  if (!entry.value) return {};  // vanished meanwhile
  return ConfigRef(std::move(entry.lock), entry.value);
}

std::optional<ChannelConfigRegistry::Resolved> ChannelConfigRegistry::resolve_by_name(std::string_view name) const {
  auto copy_of = [](const ChannelConfig* c) { return c ? std::optional<ChannelConfig>(*c) : std::nullopt; };
  if (auto exact = configs_.read(name, copy_of)) return Resolved{std::move(*exact), std::nullopt};
  auto prefix = longest_matching_prefix(name);
  if (!prefix) return std::nullopt;
  auto config = prefixes_.read(std::string_view(*prefix), copy_of);
  if (!config) return std::nullopt;
  return Resolved{std::move(*config), std::move(prefix)};
}

std::expected<void, ServeError> ChannelConfigRegistry::install_rpc_service_defaults(std::string_view service) {
  const std::string request = fmt::format("{}.requests", service);
  const std::string longest_reply = fmt::format("{}.replies.{:016x}", service, 0);
  const std::string descriptor = fmt::format("{}.replies.prefix", service);
  const std::string reply_prefix = fmt::format("{}.replies.", service);

  auto request_name = ChannelName::create(request);
  // The derived names are checked before the lock is taken, so a refused service leaves the
  // registry unchanged.
  if (!request_name || !ChannelName::create(longest_reply)) return std::unexpected(ServeError{ServeError::Kind::InvalidServiceName, std::string(service)});
  auto descriptor_name = ChannelName::create(descriptor);
  if (!descriptor_name) return std::unexpected(ServeError{ServeError::Kind::InvalidServiceName, std::string(service)});

  ChannelConfig request_config{ChannelId(std::move(*request_name))};
  ChannelConfig reply_config{ChannelId(std::move(*descriptor_name))};
  reply_config.require_origin_suffix = true;

  std::lock_guard lock(write_lock_);
  // An existing prefix entry is kept. For service "echo" the key is "echo.replies.", while the
  // stored configuration is named echo.replies.prefix.
  prefixes_.write(reply_prefix, [&](auto& map) { map.try_emplace(reply_prefix, std::move(reply_config)); });
  // Holding write_lock_ across the check and the store keeps a concurrent insert from being
  // overwritten by the default.
  if (!configs_.contains(std::string_view(request))) store_exact_locked(std::move(request_config));
  return {};
}

std::vector<std::string> ChannelConfigRegistry::names_for_hash(std::uint64_t hash) const { return list_of(by_hash_, hash); }

std::vector<std::string> ChannelConfigRegistry::names_for_hint(std::uint16_t hint) const { return list_of(by_hint_, hint); }

}  // namespace vyx::mesh::channel
