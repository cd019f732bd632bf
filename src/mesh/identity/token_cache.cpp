/*
 * Stores tokens as given and does the checking when they are read. insert_unchecked files a token
 * under its subject and channel key; get and get_or_first search one list using the exact window
 * and the signature, while get_for_action runs passes_for_publish over the channel's list and
 * then, once a wildcard token has been offered, over list 0. Clock skew and revocation floors
 * count only on that last path.
 */
#include "mesh/identity/token_cache.h"

#include <limits>

namespace vyx::mesh::identity {

namespace {

bool valid_now(const PermissionToken& t, std::uint64_t now) noexcept {
  return t.not_before <= now && now < t.not_after && t.lifetime_secs() <= kMaxTokenLifetimeSecs;
}

}  // namespace

TokenCache::TokenCache(std::shared_ptr<RevocationRegistry> revocations) : revocations_(std::move(revocations)) {
  // Covers a caller passing an explicit null, so passes_for_publish can dereference the registry
  // without a test.
  if (!revocations_) revocations_ = std::make_shared<RevocationRegistry>();
}

void TokenCache::insert_unchecked(const PermissionToken& token) {
  const bool wildcard = token.scope.contains(TokenScope::WILDCARD);
  const Key key{token.subject, wildcard ? 0 : token.channel_hash};
  // The flag is only ever set. If the token is then dropped by a limit, the cost is one extra
  // look-up in get_for_action.
  if (wildcard) has_wildcard_.store(true, std::memory_order_relaxed);

  const bool new_key = tokens_.write(key, [&](auto& map) {
    auto [it, inserted] = map.try_emplace(key);
    auto& list = it->second;
    // A stored list gets its first token in the same write that creates it, so an empty list here
    // means the key is new.
    const bool was_empty = list.empty();
    for (PermissionToken& held : list) {
      // Scopes are compared as whole sets: 0x01 and 0x03 under one key take two places, while a
      // second 0x01 replaces the first, even in a full list.
      if (held.scope == token.scope) {
        held = token;
        return was_empty;
      }
    }
    if (list.size() < kMaxTokensPerKey) list.push_back(token);
    return was_empty;
  });

  // Only a new key can be taken out again: with 65536 keys held, the next one makes 65537 and is
  // erased, while existing keys still accept tokens.
  if (new_key && tokens_.size() > kMaxKeys) tokens_.erase(key);
}

std::optional<PermissionToken> TokenCache::get(const EntityId& subject, std::uint64_t channel_hash,
                                               UnixSecondsFn now) const {
  return tokens_.read(Key{subject, channel_hash}, [&](const std::vector<PermissionToken>* list)
                                                      -> std::optional<PermissionToken> {
    if (!list) return std::nullopt;
    for (const PermissionToken& t : *list) {
      // The cheap window test first: most stale entries fail it without a signature check.
      if (valid_now(t, now()) && t.verify_signature()) return t;
    }
    return std::nullopt;
  });
}

std::optional<PermissionToken> TokenCache::get_or_first(const EntityId& subject, std::uint64_t channel_hash,
                                                        UnixSecondsFn now) const {
  return tokens_.read(Key{subject, channel_hash}, [&](const std::vector<PermissionToken>* list)
                                                      -> std::optional<PermissionToken> {
    if (!list || list->empty()) return std::nullopt;
    for (const PermissionToken& t : *list) {
      if (valid_now(t, now()) && t.verify_signature()) return t;
    }
    // Reached when no entry passed, so this token is returned without having been validated.
    return list->front();
  });
}

bool TokenCache::passes_for_publish(const PermissionToken& t, const EntityId& subject, std::uint64_t channel_hash,
                                    std::uint64_t skew, UnixSecondsFn now) const {
  if (t.subject != subject || !t.scope.contains(TokenScope::PUBLISH)) return false;
  if (!t.scope.contains(TokenScope::WILDCARD) && t.channel_hash != channel_hash) return false;
  const std::uint64_t t_now = now();
  // Both bounds are clamped so the skew cannot wrap them. With skew 30, a window of 100 to 200
  // accepts times 70 to 229, and a not_before of 20 gives an earliest time of 0.
  const std::uint64_t earliest = t.not_before > skew ? t.not_before - skew : 0;
  const std::uint64_t latest = t.not_after > std::numeric_limits<std::uint64_t>::max() - skew
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : t.not_after + skew;
  if (t_now < earliest || t_now >= latest) return false;
  if (t.lifetime_secs() > kMaxTokenLifetimeSecs) return false;
  // The floor itself is accepted: with floor 4, generation 3 is refused and 4 passes.
  if (t.issuer_generation < revocations_->floor(t.issuer)) return false;
  return t.verify_signature();
}

std::optional<PermissionToken> TokenCache::get_for_action(const EntityId& subject, std::uint64_t channel_hash,
                                                          UnixSecondsFn now) const {
  // Read once so both lists are judged with the same skew; set_clock_skew stores no negative
  // value, so the conversion is exact.
  const auto skew = static_cast<std::uint64_t>(clock_skew_secs_.load(std::memory_order_relaxed));
  auto walk = [&](std::uint64_t channel_key) {
    return tokens_.read(Key{subject, channel_key}, [&](const std::vector<PermissionToken>* list)
                                                       -> std::optional<PermissionToken> {
      if (!list) return std::nullopt;
      for (const PermissionToken& t : *list) {
        if (passes_for_publish(t, subject, channel_hash, skew, now)) return t;
      }
      return std::nullopt;
    });
  };
  if (auto t = walk(channel_hash)) return t;
  if (has_wildcard_.load(std::memory_order_relaxed)) return walk(0);
  return std::nullopt;
}

std::size_t TokenCache::len() const {
  std::size_t n = 0;
  tokens_.for_each_shard([&](const auto& map) {
    // Counts stored tokens, not keys, and includes expired ones, since look-ups remove nothing.
    for (const auto& [key, list] : map) n += list.size();
  });
  return n;
}

}  // namespace vyx::mesh::identity
