/*
 * Checks the refcount table's bookkeeping of observed stores and the text that a metrics snapshot
 * renders for Prometheus. The table tests feed hashes with sizes and times, then read back entries
 * and the count of unreferenced blobs, once from a single thread and once from four. The text
 * tests compare a zero snapshot with a complete expected page, then look for single lines once
 * values, awkward label characters and ratios are set.
 */
#include <gtest/gtest.h>

#include <thread>

#include "storage/blob/metrics.h"
#include "storage/blob/refcount.h"
#include "unit/blob/blob_support.h"

namespace vyx::blob {
namespace {

using test::filled_hash;

// A hash seen again updates its entry instead of adding one. The second store of hash 1 brings
// size 99 at time 5000, yet the entry keeps size 10 and first time 1000, and only the later time
// moves to 5000. Hash 2, seen once, has 1001 as both times.
TEST(BlobRefcountTable, RecordsStoresAndCountsUnreferencedBlobs) {
  auto table = BlobRefcountTable::create();
  EXPECT_EQ(table->zero_refcount_count(), 0u);
  table->store_observed(filled_hash(1), 10, 1000);
  table->store_observed(filled_hash(2), 20, 1001);
  EXPECT_EQ(table->zero_refcount_count(), 2u);
  table->store_observed(filled_hash(1), 99, 5000);
  EXPECT_EQ(table->zero_refcount_count(), 2u);
  EXPECT_EQ(table->entry(filled_hash(1)), (RefcountEntry{true, 10, 1000, 5000, 0}));
  EXPECT_EQ(table->entry(filled_hash(2)), (RefcountEntry{true, 20, 1001, 1001, 0}));
  // A hash that was never observed has no entry at all, rather than a zeroed one.
  EXPECT_FALSE(table->entry(filled_hash(3)));
}

// Four threads insert disjoint hashes while the zero count is read in between. A lost insert would
// show up as a total below 8000.
TEST(BlobRefcountTable, ConcurrentRecordersAndCounters) {
  auto table = BlobRefcountTable::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. The table is captured by reference and outlives them, since the test joins before it
    // returns.
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 2000; ++i) {
        Hash32 h{};
        // Interleaving makes v unique across threads: thread 1 takes 1, 5, 9 and so on, and
        // together the four cover 0 to 7999 exactly once.
        const std::uint32_t v = i * 4 + static_cast<std::uint32_t>(t);
        std::memcpy(h.data(), &v, sizeof v);
        table->store_observed(h, v, v);
        // Reads the count 20 times per thread, so that counting overlaps with inserts; the value
        // is still moving and is not checked.
        if (i % 100 == 0) (void)table->zero_refcount_count();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(table->zero_refcount_count(), 8000u);
}

// The whole page for an empty snapshot, compared byte for byte, so block order, help wording and
// number format are all fixed by it. Each metric has a HELP line, a TYPE line and its samples. The
// rejection metric has one header pair followed by a sample per reason, and the disk ratio is the
// one value printed with three decimals. Adding or moving a metric means editing this text too.
constexpr const char* kZeroText =
    "# HELP dorozivod_blobs_stored_total Successful blob stores.\n"
    "# TYPE dorozivod_blobs_stored_total counter\n"
    "dorozivod_blobs_stored_total{adapter=\"x\"} 0\n"
    "# HELP dorozivod_blobs_fetched_total Successful blob fetches.\n"
    "# TYPE dorozivod_blobs_fetched_total counter\n"
    "dorozivod_blobs_fetched_total{adapter=\"x\"} 0\n"
    "# HELP dorozivod_blob_bytes_stored_total Bytes accepted by store.\n"
    "# TYPE dorozivod_blob_bytes_stored_total counter\n"
    "dorozivod_blob_bytes_stored_total{adapter=\"x\"} 0\n"
    "# HELP dorozivod_blob_gc_swept_total Blobs removed by GC sweep.\n"
    "# TYPE dorozivod_blob_gc_swept_total counter\n"
    "dorozivod_blob_gc_swept_total{adapter=\"x\"} 0\n"
    "# HELP dorozivod_blob_gc_pending Zero-refcount blobs waiting on retention floor.\n"
    "# TYPE dorozivod_blob_gc_pending gauge\n"
    "dorozivod_blob_gc_pending{adapter=\"x\"} 0\n"
    "# HELP dorozivod_blob_disk_used_bytes Bytes the adapter currently holds.\n"
    "# TYPE dorozivod_blob_disk_used_bytes gauge\n"
    "dorozivod_blob_disk_used_bytes{adapter=\"x\"} 0\n"
    "# HELP dorozivod_blob_disk_capacity_bytes Operator-configured disk cap.\n"
    "# TYPE dorozivod_blob_disk_capacity_bytes gauge\n"
    "dorozivod_blob_disk_capacity_bytes{adapter=\"x\"} 0\n"
    "# HELP dorozivod_blob_overflow_pushes_admitted_total Successful overflow pushes (Accepted "
    "ack).\n"
    "# TYPE dorozivod_blob_overflow_pushes_admitted_total counter\n"
    "dorozivod_blob_overflow_pushes_admitted_total{adapter=\"x\"} 0\n"
    "# HELP dorozivod_blob_overflow_push_errors_total Send-side overflow failures (non-Accepted "
    "ack + transport errors).\n"
    "# TYPE dorozivod_blob_overflow_push_errors_total counter\n"
    "dorozivod_blob_overflow_push_errors_total{adapter=\"x\"} 0\n"
    "# HELP dorozivod_blob_overflow_pushed_bytes_total Bytes pushed via overflow (sum of "
    "size_bytes on Accepted).\n"
    "# TYPE dorozivod_blob_overflow_pushed_bytes_total counter\n"
    "dorozivod_blob_overflow_pushed_bytes_total{adapter=\"x\"} 0\n"
    "# HELP dorozivod_blob_overflow_rejected_no_target_total Tick computed a cold candidate but no "
    "overflow-enabled peer was reachable.\n"
    "# TYPE dorozivod_blob_overflow_rejected_no_target_total counter\n"
    "dorozivod_blob_overflow_rejected_no_target_total{adapter=\"x\"} 0\n"
    "# HELP dorozivod_blob_overflow_rejected_total Receive-side admission rejections by reason.\n"
    "# TYPE dorozivod_blob_overflow_rejected_total counter\n"
    "dorozivod_blob_overflow_rejected_total{adapter=\"x\",reason=\"no_storage_cap\"} 0\n"
    "dorozivod_blob_overflow_rejected_total{adapter=\"x\",reason=\"not_participating\"} 0\n"
    "dorozivod_blob_overflow_rejected_total{adapter=\"x\",reason=\"sender_not_overflowing\"} 0\n"
    "dorozivod_blob_overflow_rejected_total{adapter=\"x\",reason=\"unhealthy\"} 0\n"
    "dorozivod_blob_overflow_rejected_total{adapter=\"x\",reason=\"scope_mismatch\"} 0\n"
    "dorozivod_blob_overflow_rejected_total{adapter=\"x\",reason=\"insufficient_disk\"} 0\n"
    "# HELP dorozivod_blob_overflow_high_water_triggered_total Hysteresis transitions from "
    "inactive to active (false -> true).\n"
    "# TYPE dorozivod_blob_overflow_high_water_triggered_total counter\n"
    "dorozivod_blob_overflow_high_water_triggered_total{adapter=\"x\"} 0\n"
    "# HELP dorozivod_blob_overflow_low_water_cleared_total Hysteresis transitions from active to "
    "inactive (true -> false).\n"
    "# TYPE dorozivod_blob_overflow_low_water_cleared_total counter\n"
    "dorozivod_blob_overflow_low_water_cleared_total{adapter=\"x\"} 0\n"
    "# HELP dorozivod_blob_overflow_active 1 iff the overflow tick is actively shedding "
    "(hysteresis high).\n"
    "# TYPE dorozivod_blob_overflow_active gauge\n"
    "dorozivod_blob_overflow_active{adapter=\"x\"} 0\n"
    "# HELP dorozivod_blob_overflow_disk_ratio Local disk usage ratio observed at the most recent "
    "tick.\n"
    "# TYPE dorozivod_blob_overflow_disk_ratio gauge\n"
    "dorozivod_blob_overflow_disk_ratio{adapter=\"x\"} 0.000\n"
    "# HELP dorozivod_blob_chunks_replaced_total Held chunks whose damaged bytes a store replaced "
    "with the good ones.\n"
    "# TYPE dorozivod_blob_chunks_replaced_total counter\n"
    "dorozivod_blob_chunks_replaced_total{adapter=\"x\"} 0\n";

TEST(BlobMetricsText, ZeroSnapshotRendersEveryBlock) {
  EXPECT_EQ(BlobMetricsSnapshot{}.to_prometheus_text("x", 0), kZeroText);
}

TEST(BlobMetricsText, ValuesLabelsAndRatio) {
  BlobMetricsSnapshot s;
  s.blobs_stored = 3;
  // The largest 64-bit value shows that counters print as exact unsigned integers; a detour
  // through double or a signed type would change the digits.
  s.bytes_stored = 18446744073709551615ull;
  s.rejected_unhealthy = 7;
  s.overflow_active = true;
  s.overflow_disk_ratio = 0.5;
  // The adapter name holds a quote, a backslash and a newline, which must come out as
  // two-character escapes or they would break the label or the line. The second argument, 42, is
  // the pending GC figure, which is handed in at rendering and is not set on the snapshot.
  const std::string text = s.to_prometheus_text("a\"b\\c\n", 42);
  // Left without its closing brace so that the reason label can be appended in the rejection check
  // below.
  const std::string label = "{adapter=\"a\\\"b\\\\c\\n\"";
  EXPECT_NE(text.find("dorozivod_blobs_stored_total" + label + "} 3\n"), std::string::npos);
  EXPECT_NE(text.find("dorozivod_blob_bytes_stored_total" + label + "} 18446744073709551615\n"),
            std::string::npos);
  EXPECT_NE(text.find("dorozivod_blob_gc_pending" + label + "} 42\n"), std::string::npos);
  EXPECT_NE(
      text.find("dorozivod_blob_overflow_rejected_total" + label + ",reason=\"unhealthy\"} 7\n"),
      std::string::npos);
  EXPECT_NE(text.find("dorozivod_blob_overflow_active" + label + "} 1\n"), std::string::npos);
  EXPECT_NE(text.find("dorozivod_blob_overflow_disk_ratio" + label + "} 0.500\n"),
            std::string::npos);
  // A full ratio still prints three decimals, and a carriage return in the name is escaped as
  // well.
  s.overflow_disk_ratio = 1.0;
  EXPECT_NE(s.to_prometheus_text("r\rx", 0).find("ratio{adapter=\"r\\rx\"} 1.000\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vyx::blob
