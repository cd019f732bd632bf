/*
 * Turns a consumer's registration into a set of providers and keeps one shared record per
 * interest. A frame is checked for sender and audience, the candidates are filtered and ranked by
 * estimated route, and the consumer then becomes a downstream of each chosen provider's row in the
 * relay. The record and the relay rows must agree: an interest stays while one of its rows has an
 * aggregate and is erased when a failed registration or a released row leaves none. Nothing here
 * takes a lock.
 */
#include "mesh/node/internal/sensing/leader.h"

#include <algorithm>

#include "crypto/blake3.h"
#include "mesh/capability/tag.h"
#include "mesh/fold/proximity.h"

namespace vyx::mesh::node::sensing {

namespace {

using namespace std::chrono_literals;
constexpr std::chrono::nanoseconds kHopEstimate = 50ms;
constexpr std::chrono::nanoseconds kNoPathEstimate = 1s;

bool is_tool_id_key(std::string_view key) {
  constexpr std::string_view head = "tool.";
  constexpr std::string_view tail = ".tool_id";
  // The length test comes first because head and tail can share a dot: "tool.tool_id" has 12
  // characters, fits both, and would make the substr length wrap. "tool.grep.tool_id" passes,
  // while "tool.a.b.tool_id" fails on the inner dot.
  if (key.size() < head.size() + tail.size() || !key.starts_with(head) || !key.ends_with(tail)) return false;
  const auto segment = key.substr(head.size(), key.size() - head.size() - tail.size());
  return segment.find('.') == std::string_view::npos;
}

bool matches(const ProviderSelector& selector, const CandidateProvider& c, const std::array<std::uint8_t, 32>& audience) {
  return std::visit(
      [&](const auto& s) -> bool {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ProviderSelector::Any>) {
          return true;
        } else if constexpr (std::is_same_v<S, ProviderSelector::Node>) {
          return c.node == s.id;
        } else if constexpr (std::is_same_v<S, ProviderSelector::Nodes>) {
          return std::ranges::find(s.ids, c.node) != s.ids.end();
        } else if constexpr (std::is_same_v<S, ProviderSelector::Entity>) {
          return std::ranges::find(c.entities, s.key) != c.entities.end();
        } else {
          // Each condition needs a tag asserted by the audience itself, so a tag from another
          // identity does not count. An empty condition list matches any candidate.
          return std::ranges::all_of(s.matches, [&](const TagMatch& m) {
            return std::ranges::any_of(c.tags, [&](const TagAssertion& t) {
              return t.key == m.key && t.value == m.value && t.asserted_by == audience;
            });
          });
        }
      },
      selector.v);
}

}  // namespace

std::array<std::uint8_t, 32> LeaderScope::audience() const {
  if (kind == Kind::Fleet) return bytes;
  // The identity bytes are hashed under a context of their own, so this audience differs from a
  // fleet audience made of the same bytes.
  return crypto::blake3_derive_key("vyx.sensing.org-audience.v1", ByteView(bytes.data(), bytes.size()));
}

// A capability is declared by a tag spelled exactly like it, or by a key-value tag on the Software
// axis whose key has the tool_id form and whose value is the capability. Tags that do not parse
// are passed over.
bool declares_capability(const std::vector<std::string>& tags, const std::string& capability) {
  for (const std::string& tag : tags) {
    if (tag == capability) return true;
    auto parsed = capability::Tag::parse(tag);
    if (!parsed || !parsed->is_key_value() || parsed->axis() != capability::TaxonomyAxis::Software) continue;
    if (is_tool_id_key(parsed->key()) && parsed->value() == capability) return true;
  }
  return false;
}

TagAssertion tag_assertion(const std::string& tag, const std::array<std::uint8_t, 32>& identity) {
  const auto eq = tag.find('=');
  // "a=b=c" becomes key a and value b=c; a tag without '=' becomes a key with an empty value.
  if (eq == std::string::npos) return {tag, {}, identity};
  return {tag.substr(0, eq), tag.substr(eq + 1), identity};
}

// Prefers a direct edge in either direction, then a path, then a fixed guess. A latency of zero
// counts as not measured: 20 ms forward and 0 back give 20 ms, two zeros give 50 ms, and two real
// values give the smaller. With no edge, a path of four nodes is three hops, so 150 ms.
std::chrono::nanoseconds proximity_route_estimate(const fold::ProximityGraph& graph, std::uint64_t node) {
  const auto self = graph.local_id();
  const auto other = fold::proximity_id(node);
  if (self == other) return {};
  const auto latency = [](const std::optional<fold::ProximityEdge>& e) -> std::optional<std::chrono::nanoseconds> {
    if (!e) return std::nullopt;
    return std::chrono::microseconds(e->latency_us);
  };
  const auto forward = latency(graph.get_edge(self, other));
  const auto reverse = latency(graph.get_edge(other, self));
  if (reverse) {
    if (!forward || forward->count() == 0) return reverse->count() == 0 ? kHopEstimate : *reverse;
    return reverse->count() != 0 && *reverse < *forward ? *reverse : *forward;
  }
  if (forward) return forward->count() == 0 ? kHopEstimate : *forward;
  const auto path = graph.bfs_path_to(other);
  if (path && path->size() > 1) return kHopEstimate * static_cast<std::int64_t>(path->size() - 1);
  return kNoPathEstimate;
}

std::expected<Resolution, LeaderRefusal> resolve_candidates(const ProviderSelector& selector, const ResultMode& mode,
                                                            const std::vector<CandidateProvider>& candidates,
                                                            const std::array<std::uint8_t, 32>& audience,
                                                            const LeaderLimits& limits) {
  // A named node is taken as given, with no test of qualification, reachability or result mode,
  // and it gets no backups.
  if (const auto* n = std::get_if<ProviderSelector::Node>(&selector.v)) return Resolution{{n->id}, {}};
  std::vector<const CandidateProvider*> kept;
  for (const auto& c : candidates) {
    if (c.qualified && c.reachable && matches(selector, c, audience)) kept.push_back(&c);
  }
  // The sort is stable, so equal estimates keep the caller's candidate order.
  std::ranges::stable_sort(kept, [](const auto* a, const auto* b) { return a->route_estimate < b->route_estimate; });
  const std::size_t found = kept.size();
  // The default is a floor and the maximum a ceiling, with the ceiling applied last: given a
  // default of 3 and a maximum of 8, a count of 1 becomes 3 and 20 becomes 8.
  const auto clamp = [&](std::size_t c) { return std::min(std::max(c, limits.default_fanout), limits.max_fanout); };
  std::size_t wanted = limits.default_fanout;
  switch (mode.kind) {
    case ResultMode::Kind::Default: break;
    case ResultMode::Kind::FanOut: wanted = clamp(mode.count); break;
    case ResultMode::Kind::All:
      if (found > limits.max_all) return std::unexpected(LeaderRefusal{LeaderRefusal::Kind::AllExceedsLimit, found, limits.max_all});
      wanted = found;
      break;
    case ResultMode::Kind::FanOutStrict:
      // The raw count is tested because clamping would hide the excess; plain FanOut with the same
      // count is cut to the maximum instead.
      if (mode.count > limits.max_fanout) {
        return std::unexpected(LeaderRefusal{LeaderRefusal::Kind::FanOutExceedsLimit, mode.count, limits.max_fanout});
      }
      wanted = clamp(mode.count);
      break;
  }
  Resolution r;
  const std::size_t chosen = std::min(wanted, found);
  // chosen is at most found, so the subtraction cannot wrap. With 5 found, 3 wanted and a backup
  // limit of 4, there are 2 backups.
  const std::size_t backups = std::min(limits.backups, found - chosen);
  for (std::size_t i = 0; i < chosen; ++i) r.chosen.push_back(kept[i]->node);
  for (std::size_t i = chosen; i < chosen + backups; ++i) r.backups.push_back(kept[i]->node);
  return r;
}

std::expected<LeaderRegistration, LeaderRefusal> SensingLeader::register_from_frame(
    const SensingInterestFrame& frame, std::uint64_t sender, const std::array<std::uint8_t, 32>& effective_audience,
    const std::array<std::uint8_t, 32>& owner_root, SensingCounters& counters,
    const std::vector<CandidateProvider>& candidates, MonoTime now) {
  using K = LeaderRefusal::Kind;
  const auto* reg = std::get_if<ConsumerRegistration>(&frame.v);
  if (!reg) return std::unexpected(LeaderRefusal{K::NotConsumerRegistration});
  // A consumer can register for itself alone: the id inside the frame must be that of the peer it
  // came from.
  if (reg->consumer != sender) {
    counters.scope_mismatch.fetch_add(1);
    counters.rejected_frame.fetch_add(1);
    return std::unexpected(LeaderRefusal{K::ConsumerMismatch, reg->consumer, sender});
  }
  auto spec = frame.validated_spec(counters);
  if (!spec) {
    switch (spec.error().code) {
      case SensingFrameError::Code::NotARegistration: return std::unexpected(LeaderRefusal{K::NotConsumerRegistration});
      case SensingFrameError::Code::InterestDigestMismatch: return std::unexpected(LeaderRefusal{K::InterestDigestMismatch});
      default: return std::unexpected(LeaderRefusal{K::BadConstraints, 0, 0, spec.error()});
    }
  }
  // The check number, 0 to 2, tells the caller which audience comparison failed; the first also
  // counts as a rejected frame.
  const auto audience_refusal = [&](std::uint64_t check, bool rejected) {
    counters.scope_mismatch.fetch_add(1);
    if (rejected) counters.rejected_frame.fetch_add(1);
    return std::unexpected(LeaderRefusal{K::AudienceMismatch, check});
  };
  if (reg->audience != effective_audience) return audience_refusal(0, true);
  if (effective_audience != owner_root) return audience_refusal(1, false);
  if (spec->audience != effective_audience) return audience_refusal(2, false);
  // An overlong lease is shortened, not refused.
  const WireDuration lease = std::min(reg->lease, limits_.max_lease);
  auto out = register_capability_interest(*spec, sender, reg->interval, lease, candidates, spec->audience, now);
  if (!out && out.error().kind == K::ScopeConflict) counters.rejected_frame.fetch_add(1);
  return out;
}

std::expected<LeaderRegistration, LeaderRefusal> SensingLeader::register_capability_interest(
    const InterestSpec& spec, std::uint64_t consumer, WireDuration interval, WireDuration lease,
    const std::vector<CandidateProvider>& candidates, const std::array<std::uint8_t, 32>& audience, MonoTime now) {
  const CapabilityInterestKey key{spec.capability, spec.interest_digest()};
  const LeaderScope scope{LeaderScope::Kind::Fleet, audience};
  bool created = false;
  auto it = interests_.find(key);
  if (it != interests_.end()) {
    // An existing interest keeps the providers picked when it was created; the candidates passed
    // now go unused.
    if (it->second.scope != scope) return std::unexpected(LeaderRefusal{LeaderRefusal::Kind::ScopeConflict});
  } else {
    auto resolved = resolve_candidates(spec.selector, spec.result_mode, candidates, audience, limits_);
    if (!resolved) return std::unexpected(resolved.error());
    it = interests_
             .emplace(key, LeaderInterest{{0, consumer, interval, lease},
                                          spec,
                                          scope,
                                          std::move(resolved->chosen),
                                          std::move(resolved->backups)})
             .first;
    created = true;
  }
  LeaderRegistration out{key, it->second.providers, {}, {}, created};
  for (const std::uint64_t p : it->second.providers) {
    const ProviderInterestKey row{key.capability, key.interest, p};
    auto [outcome, delivery] = relay_.register_downstream(row, DownstreamId::peer(consumer), interval, lease, audience, now);
    if (outcome.kind == RegisterResult::Kind::Registered) out.registered.push_back(p);
    if (delivery) out.deliveries.push_back(std::move(*delivery));
  }
  // One registered provider is enough for success. Otherwise the interest is dropped unless
  // another branch still gives one of its rows an aggregate, so a failed newcomer does not remove
  // what others use.
  if (!out.registered.empty()) return out;
  drop_if_unserved(key, now);
  return std::unexpected(LeaderRefusal{LeaderRefusal::Kind::NoProviderRegistered});
}

std::optional<LeaderSeed> SensingLeader::interest_seed(const CapabilityInterestKey& key) const {
  auto it = interests_.find(key);
  if (it == interests_.end()) return std::nullopt;
  return LeaderSeed{it->second.origin, it->second.spec, it->second.scope};
}

void SensingLeader::apply_row_actions(const RowActions& actions, MonoTime now) {
  for (const auto& [key, action] : actions) {
    if (action.kind == RowAction::Kind::Update) {
      relay_.update_cell_interval(key, action.interval);
    } else if (action.kind == RowAction::Kind::Release) {
      relay_.reclaim_branch(key);
      // The interest outlives this row while another of its providers still has an aggregate, so
      // releasing one of several keeps the record.
      drop_if_unserved({key.capability, key.interest}, now);
    }
  }
}

void SensingLeader::drop_if_unserved(const CapabilityInterestKey& key, MonoTime now) {
  auto it = interests_.find(key);
  if (it == interests_.end()) return;
  for (const std::uint64_t p : it->second.providers) {
    if (relay_.table().aggregate({key.capability, key.interest, p}, now)) return;
  }
  interests_.erase(it);
}

}  // namespace vyx::mesh::node::sensing
