/*
 * Keeps live counters in a sharded map and a fixed array, copies them into a plain snapshot, and
 * renders that snapshot as text. Writers obtain a channel's row from the registry and update its
 * atomics directly, without going back through the map. Rendering reads only the snapshot, so it
 * touches no shared state and the same snapshot gives the same text. The global array is addressed
 * by position, which ties the label tables in the renderer to the order of the Global values.
 */
#include "storage/greedy/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace vyx::greedy {

std::shared_ptr<GreedyChannelMetricsAtomic> GreedyMetricsRegistry::for_channel(std::string_view channel) {
  const std::string key(channel);
  // Looking the channel up before testing the cap lets a channel that already has a row keep it
  // once the table is full; only new names are diverted.
  if (auto found = channels_.read(key, [](const auto* v) { return v ? *v : nullptr; })) return found;
  // With 1024 rows present, a new name maps to the overflow row, which is itself created on first
  // use as one row more.
  const std::string name = channels_.size() >= kChannelRowCap ? std::string(kOverflowRow) : key;
  return channels_.write(name, [&](auto& m) {
    // Another task may have created the row since the read above, so an existing one is returned
    // and not replaced, which would discard its counts. A fresh slot starts as a null pointer and
    // is filled before the callback returns.
    auto [it, fresh] = m.try_emplace(name);
    if (fresh) it->second = std::make_shared<GreedyChannelMetricsAtomic>();
    return it->second;
  });
}

GreedyMetricsSnapshot GreedyMetricsRegistry::snapshot() const {
  GreedyMetricsSnapshot s;
  channels_.for_each_shard([&](const auto& m) {
    for (const auto& [name, c] : m) {
      s.channels.push_back({name, c->cache_hits.load(), c->serve_count.load(), c->evictions.load(),
                            c->bytes_resident.load()});
    }
  });
  // Rows arrive shard by shard, in no useful order; sorting by name keeps the rendered text in a
  // steady order from one snapshot to the next.
  std::stable_sort(s.channels.begin(), s.channels.end(),
                   [](const auto& x, const auto& y) { return x.channel < y.channel; });
  for (std::size_t i = 0; i < kGlobalCount; ++i) s.global[i] = global_[i].load();
  return s;
}

std::string escape_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Working byte by byte is sound for UTF-8, as no byte of a multi-byte character equals one of
  // the three escaped ones. The text a"b becomes a\"b.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string prometheus_text(const GreedyMetricsSnapshot& s) {
  std::string out;
  // The iterator appends to the same string as the plain += below, so the two can be mixed and the
  // output stays in the order written.
  auto put = std::back_inserter(out);
  struct Family {
    std::string_view name, help;
    // A pointer to member picks the column, so one loop serves the three counters.
    std::uint64_t GreedyChannelMetrics::* value;
  };
  static constexpr Family kFamilies[] = {
      {"dorozivod_greedy_cache_hits_total",
       "Cumulative greedy-cache hits \u2014 substrate read resolved to a cached holder.", &GreedyChannelMetrics::cache_hits},
      {"dorozivod_greedy_serve_count_total", "Cumulative reads served from this node's greedy cache.",
       &GreedyChannelMetrics::serve_count},
      {"dorozivod_greedy_evictions_total", "Cumulative greedy-cache evictions under cluster-cap pressure.",
       &GreedyChannelMetrics::evictions},
  };
  for (const auto& f : kFamilies) {
    // Written even when there are no channels, so the family is still declared.
    fmt::format_to(put, "# HELP {} {}\n# TYPE {} counter\n", f.name, f.help, f.name);
    // The rows are walked again for each family because the text format wants all samples of one
    // metric together.
    for (const auto& row : s.channels) {
      fmt::format_to(put, "{}{{channel=\"{}\"}} {}\n", f.name, escape_label(row.channel), row.*(f.value));
    }
  }
  // Kept out of the table above because that loop declares its families as counters, and this
  // value can fall.
  out += "# HELP dorozivod_greedy_bytes_resident Current bytes resident in the channel's cache.\n"
         "# TYPE dorozivod_greedy_bytes_resident gauge\n";
  for (const auto& row : s.channels) {
    fmt::format_to(put, "dorozivod_greedy_bytes_resident{{channel=\"{}\"}} {}\n", escape_label(row.channel),
                   row.bytes_resident);
  }
  auto g = [&](Global i) { return s.global[static_cast<std::size_t>(i)]; };
  out += "# HELP dorozivod_greedy_admit_rejected_total Cumulative greedy-cache admission rejections, split by axis.\n"
         "# TYPE dorozivod_greedy_admit_rejected_total counter\n";
  // Order must follow Global values 0 to 4, since the loop uses one index for both: i = 2 pairs
  // "colocation" with RejectColocation.
  static constexpr std::string_view kAxes[] = {"scope", "intent", "colocation", "capacity", "bandwidth"};
  for (std::size_t i = 0; i < 5; ++i) {
    fmt::format_to(put, "dorozivod_greedy_admit_rejected_total{{reason=\"{}\"}} {}\n", kAxes[i], s.global[i]);
  }
  fmt::format_to(put,
                 "# HELP dorozivod_greedy_io_budget_used_bytes Bytes consumed from the greedy I/O token bucket since "
                 "the last refill.\n# TYPE dorozivod_greedy_io_budget_used_bytes gauge\n"
                 "dorozivod_greedy_io_budget_used_bytes {}\n",
                 g(Global::IoBudgetUsed));
  fmt::format_to(put,
                 "# HELP dorozivod_greedy_observer_dropped_total Cumulative events dropped at the observe_event hot "
                 "path, split by reason.\n# TYPE dorozivod_greedy_observer_dropped_total counter\n"
                 "dorozivod_greedy_observer_dropped_total{{reason=\"overloaded\"}} {}\n",
                 g(Global::DroppedOverloaded));
  fmt::format_to(put,
                 "# HELP dorozivod_greedy_gravity_heat_unattributed_total Cumulative gravity note_read bumps skipped "
                 "because origin_hash was zero (publisher didn't stamp identity).\n"
                 "# TYPE dorozivod_greedy_gravity_heat_unattributed_total counter\n"
                 "dorozivod_greedy_gravity_heat_unattributed_total {}\n",
                 g(Global::HeatUnattributed));
  fmt::format_to(put,
                 "# HELP dorozivod_greedy_blob_pulls_admitted_total Cumulative G-1 blob-pull verdicts that returned "
                 "Admit.\n# TYPE dorozivod_greedy_blob_pulls_admitted_total counter\n"
                 "dorozivod_greedy_blob_pulls_admitted_total {}\n",
                 g(Global::PullsAdmitted));
  out += "# HELP dorozivod_greedy_blob_pulls_rejected_total Cumulative G-1 blob-pull rejections, split by reason.\n"
         "# TYPE dorozivod_greedy_blob_pulls_rejected_total counter\n";
  // Same order as verdict codes 0 to 4 and the same words as label() gives them; a change to
  // either has to be repeated here.
  static constexpr std::string_view kVerdicts[] = {"no_storage", "greedy_disabled", "proximity_zero", "unhealthy",
                                                   "scope_mismatch"};
  for (std::size_t i = 0; i < 5; ++i) {
    // Code 3, "unhealthy", reads slot 9 + 3 = 12. The five slots end at 13, just before PrefetchOk
    // at 14, so another rejection code would need the later values moved.
    fmt::format_to(put, "dorozivod_greedy_blob_pulls_rejected_total{{reason=\"{}\"}} {}\n", kVerdicts[i],
                   s.global[static_cast<std::size_t>(Global::PullsRejectedFirst) + i]);
  }
  // Both outcomes are samples of one family, so they share a single HELP and TYPE header.
  fmt::format_to(put,
                 "# HELP dorozivod_greedy_blob_prefetches_total Cumulative BlobAdapter::prefetch invocations from the "
                 "G-1 admit path, split by outcome.\n# TYPE dorozivod_greedy_blob_prefetches_total counter\n"
                 "dorozivod_greedy_blob_prefetches_total{{outcome=\"ok\"}} {}\n"
                 "dorozivod_greedy_blob_prefetches_total{{outcome=\"err\"}} {}\n",
                 g(Global::PrefetchOk), g(Global::PrefetchErr));
  return out;
}

}  // namespace vyx::greedy
