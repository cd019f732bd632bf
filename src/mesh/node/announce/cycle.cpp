#include "mesh/node/announce/cycle.h"

#include <fmt/format.h>

#include <cmath>

#include "core/clock.h"
#include "mesh/node/node_state.h"

namespace vyx::mesh::node::announce {

namespace {

using Clock = std::chrono::steady_clock;

Duration elapsed_since(Clock::time_point now, Clock::time_point then) {
  return now > then ? std::chrono::duration_cast<Duration>(now - then) : Duration::zero();
}

std::string deadline_text(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

bus::AdapterError lock_refused(const AnnounceState& state) {
  return bus::AdapterError::connection("announce: the announce lock was not obtainable within " +
                                       deadline_text(state.announce_lock_deadline) +
                                       "; refusing rather than blocking an exported call indefinitely");
}

std::string hex16(std::uint64_t v) { return fmt::format("{:016x}", v); }

// Removes the tags with `prefix` whose rest starts with `digits` and then satisfies `follows`.
template <class Follows>
void remove_prefixed(capability::TagSet& tags, std::string_view prefix, const std::string& digits, Follows follows) {
  boost::unordered::erase_if(tags, [&](const capability::Tag& t) {
    if (t.kind() != capability::Tag::Kind::Reserved || t.prefix() != prefix) return false;
    const std::string_view rest = t.rest();
    if (!rest.starts_with(digits)) return false;
    return follows(rest.substr(digits.size()));
  });
}

void raise_sent_generation(AnnounceState& st, std::uint64_t generation) {
  std::lock_guard r(st.announce_rate->mutex);
  auto& rs = st.announce_rate->state;
  rs.sent_services_generation = std::max(rs.sent_services_generation, generation);
}

rt::awaitable<void> deferred_send(std::weak_ptr<MeshNode> weak, Duration delay, std::uint64_t token,
                                  rt::StopSignal stop) {
  const bool slept = co_await stop.sleep(delay);
  if (!slept || stop.stop_requested()) co_return;
  auto node = weak.lock();
  if (!node) co_return;
  AnnounceState& st = node->announce();
  std::uint64_t seq = 0;
  std::optional<Clock::time_point> previous;
  {
    std::lock_guard r(st.announce_rate->mutex);
    auto& rs = st.announce_rate->state;
    if (!rs.deferred_pending || rs.deferred_seq != token) co_return;
    rs.deferred_pending = false;
    seq = ++rs.send_seq;
    previous = rs.last_sent;
    rs.last_sent = st.clock->now();
  }
  auto prepared = announcement_bytes_for_send_probed(*node, {}, core::unix_secs());
  if (!prepared) {
    {
      std::lock_guard r(st.announce_rate->mutex);
      if (st.announce_rate->state.send_seq == seq) st.announce_rate->state.last_sent = previous;
    }
    AnnounceRequest again;
    again.force = true;
    (void)co_await announce_loop(node, std::move(again));
    co_return;
  }
  const std::uint64_t generation = prepared->services_generation;
  co_await broadcast_emission(node, std::move(*prepared));
  raise_sent_generation(st, generation);
}

}  // namespace

std::optional<std::unique_lock<std::timed_mutex>> lock_announce_mu(const AnnounceState& state) {
  std::unique_lock lock(*state.announce_mu, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  const auto deadline = Clock::now() + state.announce_lock_deadline;
  for (;;) {
    if (lock.try_lock_for(std::chrono::milliseconds(50))) return lock;
    if (Clock::now() >= deadline) return std::nullopt;
    if (lock.try_lock()) return lock;
  }
}

capability::CapabilitySet user_caps_snapshot(const AnnounceState& state) {
  std::shared_lock read(state.announced_capabilities->mutex);
  return state.announced_capabilities->set.value_or(capability::CapabilitySet{});
}

rt::awaitable<AnnounceResult> announce_loop(std::shared_ptr<MeshNode> node, AnnounceRequest request) {
  std::optional<capability::CapabilitySet> pending = std::move(request.caps);
  bool force = request.force;
  AnnounceResult last = AnnounceOutcome::Stale;
  for (int attempt = 0; attempt < 4; ++attempt) {
    AnnounceRequest one;
    one.ttl = request.ttl;
    one.caps = std::exchange(pending, std::nullopt);
    one.probe = request.probe;
    one.sign = request.sign;
    one.force = force;
    last = co_await announce_attempt(node, std::move(one));
    if (!last || *last != AnnounceOutcome::Stale) break;
    force = true;
  }
  co_return last;
}

rt::awaitable<AnnounceResult> announce_attempt(std::shared_ptr<MeshNode> node, AnnounceRequest request) {
  AnnounceState& st = node->announce();
  std::uint64_t decision = 0;
  std::optional<Clock::time_point> previous;
  {
    auto lock = lock_announce_mu(st);
    if (!lock) co_return std::unexpected(lock_refused(st));
    capability::CapabilitySet baseline = request.caps ? *request.caps : user_caps_snapshot(st);
    auto generation = compose(*node, std::move(baseline), request.ttl, request.sign);
    if (!generation) co_return std::unexpected(std::move(generation.error()));
    if (request.caps) {
      std::unique_lock write(st.announced_capabilities->mutex);
      st.announced_capabilities->set = std::move(*request.caps);
    }
    st.baseline_announcements->fetch_add(1, std::memory_order_relaxed);

    const auto now = st.clock->now();
    const Duration interval = node->config().capability_announce_min_interval;
    std::unique_lock rate(st.announce_rate->mutex);
    auto& rs = st.announce_rate->state;
    const Duration since = rs.last_sent ? elapsed_since(now, *rs.last_sent) : Duration::zero();
    const bool now_or_never = !rs.last_sent || *generation > rs.sent_services_generation || request.force ||
                              since >= interval;
    if (!now_or_never) {
      if (!rs.deferred_pending && node->lifecycle().self()->is_set()) {
        rs.deferred_pending = true;
        const std::uint64_t token = ++rs.deferred_seq;
        rate.unlock();
        spawn_deferred_announce(*node, interval - since, token);
      }
      co_return AnnounceOutcome::Deferred;
    }
    decision = ++rs.send_seq;
    previous = rs.last_sent;
    rs.last_sent = now;
  }

  auto prepared = announcement_bytes_for_send_probed(*node, request.probe, core::unix_secs());
  if (!prepared) {
    std::lock_guard rate(st.announce_rate->mutex);
    if (st.announce_rate->state.send_seq == decision) st.announce_rate->state.last_sent = previous;
    co_return AnnounceOutcome::Stale;
  }
  const std::uint64_t generation = prepared->services_generation;
  co_await broadcast_emission(node, std::move(*prepared));
  raise_sent_generation(st, generation);
  co_return AnnounceOutcome::Sent;
}

void spawn_deferred_announce(MeshNode& node, Duration delay, std::uint64_t token) {
  AnnounceState& st = node.announce();
  auto up = node.lifecycle().self()->upgrade();
  if (up.state != lifecycle::SelfRef::State::kAlive) {
    std::lock_guard r(st.announce_rate->mutex);
    st.announce_rate->state.deferred_pending = false;
    return;
  }
  std::weak_ptr<MeshNode> weak = up.node;
  up.node.reset();
  node.announce().tasks.spawn(deferred_send(std::move(weak), delay, token, node.announce().tasks.signal()));
}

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

std::optional<capability::Tag> heat_tag(std::uint64_t key, double rate) {
  const double clamped = std::clamp(rate, 0.0, 1.0);
  auto t = capability::Tag::parse(fmt::format("heat:{:016x}={:.2f}", key, clamped));
  if (!t) return std::nullopt;
  return std::move(*t);
}

template <class Edit>
void edit_sink_tags(AnnounceState& st, Edit&& edit) {
  std::lock_guard lock(st.sink_tags->mutex);
  edit(st.sink_tags->tags);
}

rt::awaitable<bus::AdapterResult> announce_stored(std::shared_ptr<MeshNode> node) {
  auto r = co_await announce_loop(std::move(node), AnnounceRequest{});
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return bus::AdapterResult{};
}

}  // namespace

rt::awaitable<bus::AdapterResult> announce_heat(std::shared_ptr<MeshNode> node, std::uint64_t key, double rate) {
  if (!std::isfinite(rate)) co_return std::unexpected(bus::AdapterError::fatal("heat rate must be finite"));
  auto tag = heat_tag(key, rate);
  edit_sink_tags(node->announce(), [&](capability::TagSet& tags) { replace_heat_tags(tags, key, std::move(tag)); });
  co_return co_await announce_stored(std::move(node));
}

rt::awaitable<bus::AdapterResult> withdraw_heat(std::shared_ptr<MeshNode> node, std::uint64_t key) {
  edit_sink_tags(node->announce(), [&](capability::TagSet& tags) { replace_heat_tags(tags, key, std::nullopt); });
  co_return co_await announce_stored(std::move(node));
}

rt::awaitable<bus::AdapterResult> announce_heat_batch(std::shared_ptr<MeshNode> node, std::vector<HeatEntry> entries) {
  if (entries.empty()) co_return bus::AdapterResult{};
  edit_sink_tags(node->announce(), [&](capability::TagSet& tags) {
    for (const auto& e : entries) {
      if (!e.rate) {
        replace_heat_tags(tags, e.key, std::nullopt);
      } else if (std::isfinite(*e.rate)) {
        replace_heat_tags(tags, e.key, heat_tag(e.key, *e.rate));
      }
    }
  });
  co_return co_await announce_stored(std::move(node));
}

rt::awaitable<bus::AdapterResult> announce_chain(std::shared_ptr<MeshNode> node, std::uint64_t chain,
                                                 std::uint64_t sequence) {
  std::optional<capability::Tag> tag;
  if (auto t = capability::Tag::parse(fmt::format("causal:{:016x}:{}", chain, sequence))) tag = std::move(*t);
  edit_sink_tags(node->announce(),
                 [&](capability::TagSet& tags) { replace_causal_tags(tags, chain, std::move(tag)); });
  co_return co_await announce_stored(std::move(node));
}

rt::awaitable<bus::AdapterResult> withdraw_chain(std::shared_ptr<MeshNode> node, std::uint64_t chain) {
  edit_sink_tags(node->announce(), [&](capability::TagSet& tags) { replace_causal_tags(tags, chain, std::nullopt); });
  co_return co_await announce_stored(std::move(node));
}

// ---- corrective re-announcements ----

bool claim_corrective_announce(MeshNode& node, std::uint64_t peer) {
  AnnounceState& st = node.announce();
  if (st.corrective_claims->contains(peer)) return false;
  const auto now = st.clock->now();
  {
    std::lock_guard lock(st.corrective_window->mutex);
    auto& w = *st.corrective_window;
    if (!w.start) w.start = now;
    if (elapsed_since(now, *w.start) < std::chrono::seconds(10)) {
      if (w.count > 7) return false;
    } else {
      w.start = now;
      w.count = 0;
    }
    ++w.count;
  }
  const bool inserted = st.corrective_claims->write(peer, [&](auto& m) { return m.emplace(peer, true).second; });
  if (!inserted) {
    std::lock_guard lock(st.corrective_window->mutex);
    if (st.corrective_window->count > 0) --st.corrective_window->count;
    return false;
  }
  return true;
}

rt::awaitable<AnnounceResult> reannounce_for_authorization(std::shared_ptr<MeshNode> node, std::uint64_t peer) {
  AnnounceRequest forced;
  forced.force = true;
  auto r = co_await announce_loop(node, std::move(forced));
  if (!r) {
    AnnounceState& st = node->announce();
    if (st.corrective_claims->erase(peer)) {
      std::lock_guard lock(st.corrective_window->mutex);
      if (st.corrective_window->count > 0) --st.corrective_window->count;
    }
  }
  co_return r;
}

}  // namespace vyx::mesh::node::announce
