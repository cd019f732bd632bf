/*
 * Carries an announcement from request to broadcast. announce_loop repeats announce_attempt while
 * it comes back Stale; an attempt composes, stores the caller's part and asks the rate limiter
 * under the announce lock, then prepares and broadcasts with the lock released. A send the limiter
 * puts off becomes a task that sleeps, redeems its token and sends whatever emission is current by
 * then. The heat and chain sinks edit the stored sink tags first and then run the loop, where
 * composition picks the tags up.
 */
#include "mesh/node/internal/announce/cycle.h"

#include <fmt/format.h>

#include <cmath>

#include "core/clock.h"
#include "mesh/node/internal/announce/announce_uses.h"
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/config.h"

namespace vyx::mesh::node::announce {

namespace {

// 2000 ms reads "2s" and 1500 ms reads "1500ms", so a fraction of a second is not rounded away.
std::string deadline_text(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

NodeError lock_refused(const AnnounceState& state) {
  return NodeError::timeout("announce: the announce lock was not obtainable within " +
                            deadline_text(state.announce_lock_deadline()) +
                            "; refusing rather than blocking an exported call indefinitely");
}

// Always 16 lowercase digits, so 255 gives 00000000000000ff. The fixed width keeps one key from
// matching as the beginning of another.
std::string hex16(std::uint64_t v) { return fmt::format("{:016x}", v); }

// Removes the tags with `prefix` whose rest starts with `digits` and then satisfies `follows`.
template <class Follows>
void remove_prefixed(capability::TagSet& tags, std::string_view prefix, const std::string& digits, Follows follows) {
  boost::unordered::erase_if(tags, [&](const capability::Tag& t) {
    // Only reserved tags qualify; a tag of another kind that merely reads alike stays.
    if (t.kind() != capability::Tag::Kind::Reserved || t.prefix() != prefix) return false;
    const std::string_view rest = t.rest();
    if (!rest.starts_with(digits)) return false;
    return follows(rest.substr(digits.size()));
  });
}

rt::awaitable<void> deferred_send(std::weak_ptr<const AnnounceUses> weak, Duration delay, std::uint64_t token,
                                  rt::StopSignal stop) {
  // The record is locked only after the sleep, so a waiting send does not keep the node alive.
  const bool slept = co_await stop.sleep(delay);
  if (!slept || stop.stop_requested()) co_return;
  auto uses = weak.lock();
  if (!uses) co_return;
  AnnounceState& st = uses->announce;
  // The token decides whether this send is still wanted; one the rate no longer accepts ends the
  // task with nothing sent.
  const auto taken = st.rate().take_deferred(token, st.clock()->now());
  if (!taken) co_return;
  auto prepared = announcement_bytes_for_send_probed(*uses, {}, core::unix_secs());
  if (!prepared) {
    // Nothing went out, so the send time taken above is given back. The loop then composes afresh
    // from the stored set, forced because the wait has already been served.
    st.rate().restore_last_sent(taken->seq, taken->previous);
    AnnounceRequest again;
    again.force = true;
    (void)co_await announce_loop(uses, std::move(again));
    co_return;
  }
  const std::uint64_t generation = prepared->services_generation;
  co_await broadcast_emission(uses, std::move(*prepared));
  st.rate().raise_sent_generation(generation);
}

}  // namespace

rt::awaitable<AnnounceResult> announce_loop(std::shared_ptr<const AnnounceUses> uses, AnnounceRequest request) {
  std::optional<capability::CapabilitySet> pending = std::move(request.caps);
  bool force = request.force;
  AnnounceResult last = AnnounceOutcome::Stale;
  for (int attempt = 0; attempt < 4; ++attempt) {
    AnnounceRequest one;
    one.ttl = request.ttl;
    // Only the first attempt carries the given set. By the time it returns Stale it has stored
    // that set, or seen its part refused, so later attempts work from the stored one.
    one.caps = std::exchange(pending, std::nullopt);
    one.part = request.part;
    one.probe = request.probe;
    one.sign = request.sign;
    one.force = force;
    one.change = request.change;
    last = co_await announce_attempt(uses, std::move(one));
    if (!last || *last != AnnounceOutcome::Stale) break;
    // Stale is returned only after the rate limit has let the attempt through, so a retry must not
    // be deferred by it.
    force = true;
  }
  co_return last;
}

// Takes the record by value: the coroutine's own reference keeps it alive while the broadcast is
// suspended.
rt::awaitable<AnnounceResult> announce_attempt(std::shared_ptr<const AnnounceUses> uses, AnnounceRequest request) {
  const AnnounceUses& u = *uses;
  AnnounceState& st = u.announce;
  AnnounceRate::Decision decision;
  {
    // Held to the end of this block, which contains no co_await, so the lock is never kept across
    // a suspension.
    auto lock = st.lock_announce();
    if (!lock) co_return std::unexpected(lock_refused(st));
    // A part its owner replaced or emptied since deciding it is not announced; the owner
    // empties its part without the announce lock, so the store checks once more, and what
    // was composed from a part refused there is composed again from the stored set.
    std::optional<capability::CapabilitySet> caps = std::move(request.caps);
    std::expected<std::uint64_t, NodeError> generation;
    // Composes at most twice. If the part is refused before composing, or on storing, caps is
    // emptied and the stored set is composed instead, which ends the loop. An error from compose
    // leaves before set_baseline, so a set too large to announce is not stored.
    for (;;) {
      std::optional<capability::CapabilitySet> with = caps ? st.baseline_with(request.part, *caps) : std::nullopt;
      if (!with) caps.reset();
      generation = compose(u, with ? std::move(*with) : st.baseline(), request.ttl, request.sign);
      if (!generation) co_return std::unexpected(std::move(generation.error()));
      if (!caps || st.set_baseline(request.part, std::move(*caps))) break;
      caps.reset();
    }
    st.note_baseline_announcement();

    const auto now = st.clock()->now();
    const Duration interval = u.config.capability_announce_min_interval;
    // A deferred send needs the node's self reference to find the record later, so until that is
    // set the rate is told not to defer.
    const bool may_defer = u.lifecycle.self()->is_set();
    decision = st.rate().decide(now, *generation, interval, request.force, may_defer);
    if (!decision.send) {
      // The new emission is already published and in the node's fold; only the broadcast waits. A
      // decision without a token starts no task.
      if (decision.deferral) spawn_deferred_announce(u, decision.delay, *decision.deferral);
      co_return AnnounceOutcome::Deferred;
    }
  }

  auto prepared = announcement_bytes_for_send_probed(u, request.probe, core::unix_secs());
  if (!prepared) {
    // Gives back the send time this attempt claimed, so a broadcast that did not happen does not
    // hold up the next one.
    st.rate().restore_last_sent(decision.seq, decision.previous);
    co_return AnnounceOutcome::Stale;
  }
  // Taken from what is really being sent: with the lock released, another attempt may have
  // published a newer emission than the one composed above.
  const std::uint64_t generation = prepared->services_generation;
  co_await broadcast_emission(uses, std::move(*prepared));
  st.rate().raise_sent_generation(generation);
  // The repeat is the rate's deferred send: it goes unless one is pending already, which sends
  // the current announcement as well.
  if (request.change && u.lifecycle.self()->is_set()) {
    if (auto token = st.rate().defer_repeat()) spawn_deferred_announce(u, kChangeRepeatDelay, *token);
  }
  co_return AnnounceOutcome::Sent;
}

// The caller must hold the record throughout, as announce_attempt does, because its state is used
// after the node reference taken here is dropped.
void spawn_deferred_announce(const AnnounceUses& u, Duration delay, std::uint64_t token) {
  AnnounceState& st = u.announce;
  auto up = u.lifecycle.self()->upgrade();
  if (up.state != lifecycle::SelfRef::State::kAlive) {
    st.rate().clear_deferred();
    return;
  }
  std::weak_ptr<const AnnounceUses> weak = u.held();
  up.node.reset();
  // The sleep runs on the group's own stop signal, so stopping the group ends a pending send
  // without waiting out its delay.
  st.tasks().spawn(deferred_send(std::move(weak), delay, token, st.tasks().signal()));
}

// For chain 255 this removes "causal:00000000000000ff" and "causal:00000000000000ff:7", but not a
// tag whose digits run on past the sixteenth. Without a replacement it is a plain withdrawal.
void replace_causal_tags(capability::TagSet& tags, std::uint64_t chain, std::optional<capability::Tag> replacement) {
  remove_prefixed(tags, "causal:", hex16(chain),
                  [](std::string_view after) { return after.empty() || after[0] == ':' || after[0] == '['; });
  if (replacement) tags.insert(std::move(*replacement));
}

void replace_heat_tags(capability::TagSet& tags, std::uint64_t key, std::optional<capability::Tag> replacement) {
  remove_prefixed(tags, "heat:", hex16(key), [](std::string_view after) { return !after.empty() && after[0] == '='; });
  if (replacement) tags.insert(std::move(*replacement));
}

// ---- the storage sinks ----

namespace {

// Key 10 at 0.256 gives "heat:000000000000000a=0.26", and a rate of 1.7 is written as 1.00. The
// clamp does not stop NaN, so callers check that the rate is finite first.
std::optional<capability::Tag> heat_tag(std::uint64_t key, double rate) {
  const double clamped = std::clamp(rate, 0.0, 1.0);
  auto t = capability::Tag::parse(fmt::format("heat:{:016x}={:.2f}", key, clamped));
  if (!t) return std::nullopt;
  return std::move(*t);
}

// Announces the stored set without force, so sink changes obey the rate limit. Deferred and Stale
// count as success here; only an error reaches the sink.
rt::awaitable<SinkResult> announce_stored(std::shared_ptr<const AnnounceUses> uses) {
  auto r = co_await announce_loop(std::move(uses), AnnounceRequest{});
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return SinkResult{};
}

}  // namespace

rt::awaitable<SinkResult> announce_heat(std::shared_ptr<const AnnounceUses> uses, std::uint64_t key, double rate) {
  // Refused before the tags are touched, so the key's earlier tag stays in place.
  if (!std::isfinite(rate)) co_return std::unexpected(NodeError::refused("heat rate must be finite"));
  auto tag = heat_tag(key, rate);
  uses->announce.edit_sink_tags([&](capability::TagSet& tags) { replace_heat_tags(tags, key, std::move(tag)); });
  co_return co_await announce_stored(std::move(uses));
}

// Announces even when the key had no tag. The edit stands if the announcement fails, and the next
// composition carries it.
rt::awaitable<SinkResult> withdraw_heat(std::shared_ptr<const AnnounceUses> uses, std::uint64_t key) {
  uses->announce.edit_sink_tags([&](capability::TagSet& tags) { replace_heat_tags(tags, key, std::nullopt); });
  co_return co_await announce_stored(std::move(uses));
}

// All entries go in under one edit and one announcement. For a repeated key the later entry wins.
rt::awaitable<SinkResult> announce_heat_batch(std::shared_ptr<const AnnounceUses> uses, std::vector<HeatEntry> entries) {
  if (entries.empty()) co_return SinkResult{};
  uses->announce.edit_sink_tags([&](capability::TagSet& tags) {
    for (const auto& e : entries) {
      if (!e.rate) {
        replace_heat_tags(tags, e.key, std::nullopt);
      } else if (std::isfinite(*e.rate)) {
        replace_heat_tags(tags, e.key, heat_tag(e.key, *e.rate));
      }
    }
  });
  co_return co_await announce_stored(std::move(uses));
}

// Chain 255 at sequence 7 becomes "causal:00000000000000ff:7". The new sequence replaces the old
// without comparison, so a lower one also takes effect.
rt::awaitable<SinkResult> announce_chain(std::shared_ptr<const AnnounceUses> uses, std::uint64_t chain, std::uint64_t sequence) {
  std::optional<capability::Tag> tag;
  if (auto t = capability::Tag::parse(fmt::format("causal:{:016x}:{}", chain, sequence))) tag = std::move(*t);
  uses->announce.edit_sink_tags(
      [&](capability::TagSet& tags) { replace_causal_tags(tags, chain, std::move(tag)); });
  co_return co_await announce_stored(std::move(uses));
}

rt::awaitable<SinkResult> withdraw_chain(std::shared_ptr<const AnnounceUses> uses, std::uint64_t chain) {
  uses->announce.edit_sink_tags([&](capability::TagSet& tags) { replace_causal_tags(tags, chain, std::nullopt); });
  co_return co_await announce_stored(std::move(uses));
}

// ---- corrective re-announcements ----

bool claim_corrective_announce(const AnnounceUses& u, std::uint64_t peer) { return u.announce.claim_corrective(peer); }

// Forced, because a peer waiting on this correction should not be held back by the rate limit. The
// record is copied into the loop, since releasing the claim needs it afterwards.
rt::awaitable<AnnounceResult> reannounce_for_authorization(std::shared_ptr<const AnnounceUses> uses, std::uint64_t peer) {
  AnnounceRequest forced;
  forced.force = true;
  auto r = co_await announce_loop(uses, std::move(forced));
  if (!r) uses->announce.release_corrective(peer);
  co_return r;
}

}  // namespace vyx::mesh::node::announce
