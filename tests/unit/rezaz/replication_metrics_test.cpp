/*
 * Checks the Prometheus text that the replication metrics registry renders. The registry tests
 * start from a fresh registry, write through the entries that entry_for returns, then take a
 * snapshot and compare or search its text. Values have to be written before snapshot() is called
 * to be expected in that text. The last test calls the number and label helpers directly, without
 * a registry.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage/rezaz/replication/metrics.h"

namespace vyx::rezaz::replication {
namespace {

// The lag gauge is left out: its rows also carry a role label and appear only for a lag that was
// set, so the one-row-per-channel check below would not hold for it.
constexpr std::string_view kCounterNames[] = {
    "dorozivod_replication_sync_bytes_total",         "dorozivod_leader_changes_total",
    "dorozivod_replication_under_capacity_total",     "dorozivod_replication_skip_ahead_total",
    "dorozivod_replication_election_thrash_total",    "dorozivod_replication_witness_withdrawals_total",
    "dorozivod_replication_announce_divergence_total",
};

TEST(ReplicationMetricsText, WithoutChannelsIsTheHeadersAlone) {
  ReplicationMetricsRegistry reg;
  const std::string text = reg.snapshot().prometheus_text();
  const std::string header =
      "# HELP dorozivod_replication_lag_seconds Replica's tail_seq lag behind leader, per role.\n"
      "# TYPE dorozivod_replication_lag_seconds gauge\n";
  // Pins the gauge header byte for byte: 89 for the HELP line and 47 for the TYPE line, newlines
  // included.
  EXPECT_EQ(header.size(), 136u);
  const std::string expected = header +
      "# HELP dorozivod_replication_sync_bytes_total Cumulative bytes shipped via SYNC_RESPONSE.\n"
      "# TYPE dorozivod_replication_sync_bytes_total counter\n"
      "# HELP dorozivod_leader_changes_total Number of leader elections completed.\n"
      "# TYPE dorozivod_leader_changes_total counter\n"
      "# HELP dorozivod_replication_under_capacity_total Times the channel hit UnderCapacity policy.\n"
      "# TYPE dorozivod_replication_under_capacity_total counter\n"
      "# HELP dorozivod_replication_skip_ahead_total Times a replica skipped instead of replaying a large gap.\n"
      "# TYPE dorozivod_replication_skip_ahead_total counter\n"
      "# HELP dorozivod_replication_election_thrash_total Elections triggered within 30 s of the previous one "
      "(saturation indicator).\n"
      "# TYPE dorozivod_replication_election_thrash_total counter\n"
      "# HELP dorozivod_replication_witness_withdrawals_total Times a peer replica issued a witness "
      "Veva::withdraw_chain for a deposed leader's tag.\n"
      "# TYPE dorozivod_replication_witness_withdrawals_total counter\n"
      "# HELP dorozivod_replication_announce_divergence_total Times a coordinator transitioned to Idle but its "
      "mesh-side withdraw_chain call failed; non-zero values mean the mesh may still advertise this node as a "
      "chain holder.\n"
      "# TYPE dorozivod_replication_announce_divergence_total counter\n";
  // Comparing the whole text also fixes the order of the metrics and rules out any sample row for
  // an empty registry.
  EXPECT_EQ(text, expected);
}

TEST(ReplicationMetricsText, RowsInNameOrderWithLagsAndEscapedLabels) {
  ReplicationMetricsRegistry reg;
  // Entries are created out of order, "b" before "a", so rows in insertion order would fail.
  reg.entry_for("b")->sync_bytes = 5;
  auto a = reg.entry_for("a");
  a->leader_lag_us = 1500;
  a->replica_lag_us = 2'000'000;
  a->leader_changes = 2;
  reg.entry_for("a/b");
  reg.entry_for("q\"\\\n\tx");
  EXPECT_EQ(reg.entry_for("a"), a) << "an entry is reused";
  const std::string text = reg.snapshot().prometheus_text();
  // The match runs on into the next HELP line, which proves that no other channel's lag row
  // follows those of "a". Lags are kept in microseconds and printed in seconds: 1500 becomes
  // 0.0015.
  EXPECT_NE(text.find("dorozivod_replication_lag_seconds{channel=\"a\",role=\"leader\"} 0.0015\n"
                      "dorozivod_replication_lag_seconds{channel=\"a\",role=\"replica\"} 2\n"
                      "# HELP dorozivod_replication_sync_bytes_total"),
            std::string::npos)
      << text;
  for (auto name : kCounterNames) {
    const auto v = [&](std::string_view ch) { return fmt::format("{}{{channel=\"{}\"}} ", name, ch); };
    // The closing quote in the pattern keeps "a" from matching "a/b". In the last label the quote,
    // backslash and newline are escaped while the tab stays raw.
    const auto pa = text.find(v("a")), pab = text.find(v("a/b")), pb = text.find(v("b")), pq = text.find(v("q\\\"\\\\\\n\tx"));
    // Checking pq alone is enough: npos is the largest value, so the strict ordering below fails
    // if an earlier row is missing.
    ASSERT_NE(pq, std::string::npos) << name;
    EXPECT_TRUE(pa < pab && pab < pb && pb < pq) << name;
  }
  EXPECT_NE(text.find("dorozivod_leader_changes_total{channel=\"a\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("dorozivod_replication_sync_bytes_total{channel=\"b\"} 5\n"), std::string::npos);
  // A counter nobody touched still gets a row, with value 0.
  EXPECT_NE(text.find("dorozivod_replication_witness_withdrawals_total{channel=\"b\"} 0\n"), std::string::npos);
  EXPECT_EQ(text.find("channel=\"b\",role"), std::string::npos) << "no lag line without a lag";
}

TEST(ReplicationMetricsText, ChannelsPastTheCapShareTheOverflowEntry) {
  ReplicationMetricsRegistry reg;
  // Fills the registry with 1024 distinct names, so "x" and "y" both land in one shared entry:
  // size 1025, and 1 + 2 gives a single row of 3.
  for (int i = 0; i < 1024; ++i) reg.entry_for(fmt::format("c{}", i));
  auto x = reg.entry_for("x");
  auto y = reg.entry_for("y");
  EXPECT_EQ(x, y);
  x->skip_ahead += 1;
  y->skip_ahead += 2;
  EXPECT_EQ(reg.size(), 1025u);
  const std::string text = reg.snapshot().prometheus_text();
  EXPECT_NE(text.find("dorozivod_replication_skip_ahead_total{channel=\"__overflow__\"} 3\n"), std::string::npos);
  EXPECT_EQ(text.find("channel=\"x\""), std::string::npos);
}

TEST(ReplicationMetricsText, SecondsAndLabelsFormat) {
  // At most six decimals are kept and trailing zeros dropped, so 0.0000004 comes out as "0".
  const std::pair<double, const char*> seconds[] = {
      {1.5, "1.5"}, {2.0, "2"}, {0.0000004, "0"}, {0.0015, "0.0015"}, {1234.000001, "1234.000001"}};
  for (auto [v, text] : seconds) EXPECT_EQ(format_seconds(v), text) << v;
  EXPECT_EQ(escape_label("a\"b\\c\nd\re\tf"), "a\\\"b\\\\c\\nd\\re\tf");
  // A negative lag clamps to zero instead of wrapping to a huge unsigned value; the division by
  // 1000 truncates, as rounding would give 1501 below.
  EXPECT_EQ(lag_us(-5), 0u);
  EXPECT_EQ(lag_us(1'500'999), 1500u);
}

}  // namespace
}  // namespace vyx::rezaz::replication
