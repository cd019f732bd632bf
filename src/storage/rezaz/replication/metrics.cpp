/*
 * Collects replication counters per channel and renders them as Prometheus text. Writers get a
 * shared entry from entry_for and update its atomics directly, without going back to the registry.
 * A scrape goes the other way: snapshot copies the atomics into plain rows sorted by channel, and
 * prometheus_text formats those rows without touching the live entries. Sentinel values in the
 * atomics become empty optionals in the rows, and those print no line.
 */
#include "storage/rezaz/replication/metrics.h"

#include <fmt/format.h>

#include <algorithm>

namespace vyx::rezaz::replication {

namespace {

// Ties a metric's name and help text to the row field that holds its value, so that one loop can
// print them all.
struct CounterDescriptor {
  std::string_view name;
  std::string_view help;
  std::uint64_t ChannelMetrics::*value;
};

// The text follows this order. A new counter needs an entry here as well as a copy in snapshot();
// without the entry it is collected but not printed.
constexpr CounterDescriptor kCounterDescriptors[] = {
    {"dorozivod_replication_sync_bytes_total", "Cumulative bytes shipped via SYNC_RESPONSE.",
     &ChannelMetrics::sync_bytes},
    {"dorozivod_leader_changes_total", "Number of leader elections completed.", &ChannelMetrics::leader_changes},
    {"dorozivod_replication_under_capacity_total", "Times the channel hit UnderCapacity policy.",
     &ChannelMetrics::under_capacity},
    {"dorozivod_replication_skip_ahead_total", "Times a replica skipped instead of replaying a large gap.",
     &ChannelMetrics::skip_ahead},
    {"dorozivod_replication_election_thrash_total",
     "Elections triggered within 30 s of the previous one (saturation indicator).", &ChannelMetrics::election_thrash},
    {"dorozivod_replication_witness_withdrawals_total",
     "Times a peer replica issued a witness Veva::withdraw_chain for a deposed leader's tag.",
     &ChannelMetrics::witness_withdrawals},
    {"dorozivod_replication_announce_divergence_total",
     "Times a coordinator transitioned to Idle but its mesh-side withdraw_chain call failed; non-zero values mean "
     "the mesh may still advertise this node as a chain holder.",
     &ChannelMetrics::announce_divergence},
};

constexpr std::string_view kGaugeHeader =
    "# HELP dorozivod_replication_lag_seconds Replica's tail_seq lag behind leader, per role.\n"
    "# TYPE dorozivod_replication_lag_seconds gauge\n";

// A gauge not yet written has to stay absent, because 0 would read as no lag at all. 1,500,000
// gives 1.5.
std::optional<double> lag_seconds(std::uint64_t us) {
  if (us == kNoLag) return std::nullopt;
  return static_cast<double>(us) / 1'000'000.0;
}

// Kept out of the table because its value is optional; its lines carry no HELP or TYPE.
constexpr std::string_view kDivergenceMetric = "dorozivod_replication_diverged_at_seq";

}  // namespace

void ChannelCounters::record_divergence(std::uint64_t seq) noexcept {
  std::uint64_t cur = diverged_at.load(std::memory_order_acquire);
  // Keeps the lowest seq. The empty value is the largest possible, so the first seq below it is
  // stored; after 40 and then 12, a later 30 changes nothing. A failed exchange reloads cur and
  // the comparison is made again.
  while (seq < cur && !diverged_at.compare_exchange_weak(cur, seq, std::memory_order_acq_rel)) {
  }
}

std::shared_ptr<ChannelCounters> ReplicationMetricsRegistry::entry_for(const std::string& channel) {
  bool inserted = false;
  auto entry = map_.write(channel, [&](auto& m) {
    // Inserted as null and filled within the same callback, so that looking up a known channel
    // allocates nothing.
    auto [it, fresh] = m.try_emplace(channel, nullptr);
    if (fresh) {
      it->second = std::make_shared<ChannelCounters>();
      inserted = true;
    }
    return it->second;
  });
  // The size already counts the new entry: the 1024th channel makes it 1024 and stays, the 1025th
  // makes it 1025 and is taken out again. Known channels return here whatever the size.
  if (!inserted || map_.size() <= kMaxMetricChannels) return entry;
  map_.erase(channel);
  const std::string overflow(kOverflowChannel);
  // This insert skips the cap check, so the overflow entry can stand beside 1024 named ones.
  // Channels sharing it add to the same counters, and its lag gauges show whichever wrote last.
  return map_.write(overflow, [&](auto& m) {
    auto [it, fresh] = m.try_emplace(overflow, nullptr);
    if (fresh) it->second = std::make_shared<ChannelCounters>();
    return it->second;
  });
}

// Each value is loaded on its own with relaxed order, so a row can mix counts from slightly
// different moments while writers go on.
ReplicationMetricsSnapshot ReplicationMetricsRegistry::snapshot() const {
  ReplicationMetricsSnapshot snap;
  map_.for_each_shard([&](const auto& m) {
    for (const auto& [name, c] : m) {
      ChannelMetrics row;
      row.leader_lag = lag_seconds(c->leader_lag_us.load(std::memory_order_relaxed));
      row.replica_lag = lag_seconds(c->replica_lag_us.load(std::memory_order_relaxed));
      row.channel = name;
      row.sync_bytes = c->sync_bytes.load(std::memory_order_relaxed);
      row.leader_changes = c->leader_changes.load(std::memory_order_relaxed);
      row.under_capacity = c->under_capacity.load(std::memory_order_relaxed);
      row.skip_ahead = c->skip_ahead.load(std::memory_order_relaxed);
      row.election_thrash = c->election_thrash.load(std::memory_order_relaxed);
      row.witness_withdrawals = c->witness_withdrawals.load(std::memory_order_relaxed);
      row.announce_divergence = c->announce_divergence.load(std::memory_order_relaxed);
      if (const auto at = c->diverged_at.load(std::memory_order_relaxed); at != kNotDiverged) row.diverged_at = at;
      snap.rows.push_back(std::move(row));
    }
  });
  // Shards are not visited in name order; sorting keeps the order of the lines the same from one
  // scrape to the next.
  std::sort(snap.rows.begin(), snap.rows.end(),
            [](const ChannelMetrics& a, const ChannelMetrics& b) { return a.channel < b.channel; });
  return snap;
}

std::string ReplicationMetricsSnapshot::prometheus_text() const {
  std::string out;
  out.reserve(2048);
  out += kGaugeHeader;
  for (const auto& row : rows) {
    const std::string label = escape_label(row.channel);
    if (row.leader_lag) {
      // Doubled braces are fmt's escape for literal ones: channel a with a lag of 1.5 prints
      // dorozivod_replication_lag_seconds{channel="a",role="leader"} 1.5.
      out += fmt::format("dorozivod_replication_lag_seconds{{channel=\"{}\",role=\"leader\"}} {}\n", label,
                         format_seconds(*row.leader_lag));
    }
    if (row.replica_lag) {
      out += fmt::format("dorozivod_replication_lag_seconds{{channel=\"{}\",role=\"replica\"}} {}\n", label,
                         format_seconds(*row.replica_lag));
    }
  }
  // Counters form the outer loop because the exposition format wants all lines of one metric
  // together under its HELP and TYPE. With no rows, those headers are still printed.
  for (const auto& d : kCounterDescriptors) {
    out += fmt::format("# HELP {} {}\n# TYPE {} counter\n", d.name, d.help, d.name);
    for (const auto& row : rows) {
      out += fmt::format("{}{{channel=\"{}\"}} {}\n", d.name, escape_label(row.channel), row.*(d.value));
    }
  }
  // Only divergent channels add a line, so that the text of every other channel stays as it was.
  for (const auto& row : rows) {
    if (row.diverged_at) {
      out += fmt::format("{}{{channel=\"{}\"}} {}\n", kDivergenceMetric, escape_label(row.channel), *row.diverged_at);
    }
  }
  return out;
}

// A single pass over the input, so the backslashes it adds are not escaped again: the three bytes
// a"b become the four bytes a\"b.
std::string escape_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string format_seconds(double v) {
  std::string s = fmt::format("{:.6f}", v);
  // Infinity and NaN are formatted without a point and pass through unchanged. For the rest the
  // point stops the trimming, so 10.000000 becomes 10 and not 1.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

std::uint64_t lag_us(std::int64_t nanos) {
  // Tested before the cast, which would turn a negative duration into a huge unsigned one. The
  // division rounds down: 1999 ns gives 1 and 999 ns gives 0.
  if (nanos <= 0) return 0;
  const std::uint64_t us = static_cast<std::uint64_t>(nanos) / 1000;
  return std::min(us, kMaxLag);
}

}  // namespace vyx::rezaz::replication
