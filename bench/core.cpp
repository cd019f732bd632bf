// Throughput of the compact binary codec: a typical record (varints of mixed sizes, strings,
// a byte payload, a sequence, an option, a float), and a run of bare varints.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/codec.h"

namespace {

using vyx::Bytes;
using vyx::ByteView;
using vyx::core::Reader;
using vyx::core::Writer;

// The fields stand in the order in which encode writes them and decode reads them.
struct Record {
  std::uint64_t id = 0;
  std::uint64_t timestamp_ns = 0;
  std::uint16_t shard = 0;
  std::int64_t delta = 0;
  std::string channel;
  std::vector<std::string> tags;
  Bytes payload;
  std::vector<std::uint32_t> units;
  std::optional<std::uint32_t> ttl_secs;
  double load = 0;
};

// Nothing in the output names a field, so the order of these calls is the format. A change here
// needs the same change in decode.
void encode(const Record& r, Writer& w) {
  w.write_u64(r.id);
  w.write_u64(r.timestamp_ns);
  w.write_u16(r.shard);
  w.write_i64(r.delta);
  w.write_string(r.channel);
  // The count goes before the elements so that the reader knows how many to take.
  w.write_count(r.tags.size());
  for (const auto& t : r.tags) w.write_string(t);
  w.write_bytes(r.payload);
  w.write_count(r.units.size());
  for (auto u : r.units) w.write_u32(u);
  // The tag is written even when ttl_secs is empty; the value follows only when there is one.
  w.write_option_tag(r.ttl_secs.has_value());
  if (r.ttl_secs) w.write_u32(*r.ttl_secs);
  w.write_f64(r.load);
}

// Decodes into owned values, as a receiver that keeps the record does.
bool decode(Reader& rd, Record& r) {
  auto id = rd.read_u64();
  auto ts = rd.read_u64();
  auto shard = rd.read_u16();
  auto delta = rd.read_i64();
  // The four reads are checked together before anything is stored. A later failure returns false
  // with the earlier fields already overwritten, so r is usable only after true.
  if (!id || !ts || !shard || !delta) return false;
  r.id = *id;
  r.timestamp_ns = *ts;
  r.shard = *shard;
  r.delta = *delta;
  auto channel = rd.read_string();
  if (!channel) return false;
  // Copies the text into r, reusing the capacity left from an earlier decode. The payload below
  // does the same, while tags and units take over newly built vectors.
  r.channel.assign(*channel);
  auto tags = vyx::core::read_sequence<std::string>(rd, [](Reader& x) {
    return x.read_string_owned();
  });
  if (!tags) return false;
  r.tags = std::move(*tags);
  auto payload = rd.read_bytes();
  if (!payload) return false;
  r.payload.assign(payload->begin(), payload->end());
  auto units = vyx::core::read_sequence<std::uint32_t>(rd, [](Reader& x) { return x.read_u32(); });
  if (!units) return false;
  r.units = std::move(*units);
  auto ttl = vyx::core::read_option<std::uint32_t>(rd, [](Reader& x) { return x.read_u32(); });
  auto load = rd.read_f64();
  if (!ttl || !load) return false;
  // ttl has two layers: the outer one says whether the read worked, and *ttl is the optional
  // itself. An absent value therefore clears r.ttl_secs and isn't an error.
  r.ttl_secs = *ttl;
  r.load = *load;
  return true;
}

Record sample_record() {
  Record r;
  r.id = 123456789;
  r.timestamp_ns = 1'717'000'000'123'456'789ULL;
  r.shard = 17;
  r.delta = -4242;
  r.channel = "mesh/region-eu/capabilities.v1";
  r.tags = {"hardware.gpu=present", "model:7f3a9c", "tool:search", "region=eu-west"};
  r.payload.assign(256, 0xAB);
  // Sizes are mixed on purpose: at seven bits a byte, 1 takes one byte, 130 two, 20000 three and
  // 3,000,000 four.
  r.units = {1, 130, 20000, 3'000'000, 7, 8, 9, 10};
  r.ttl_secs = 60;
  r.load = 0.75;
  return r;
}

constexpr int kRecordsPerBatch = 64;

Bytes encoded_batch() {
  Bytes buf;
  Writer w(buf);
  const Record r = sample_record();
  for (int i = 0; i < kRecordsPerBatch; ++i) encode(r, w);
  return buf;
}

void BM_EncodeRecord(benchmark::State& state) {
  const Record r = sample_record();
  Bytes buf;
  // One record takes roughly 400 bytes, so 64 of them need about 25 KB and fit. clear() keeps the
  // capacity, so the timed loop doesn't grow the buffer.
  buf.reserve(64 << 10);
  std::size_t bytes = 0;
  for (auto _ : state) {
    buf.clear();
    Writer w(buf);
    for (int i = 0; i < kRecordsPerBatch; ++i) encode(r, w);
    bytes += buf.size();
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * kRecordsPerBatch);
}
BENCHMARK(BM_EncodeRecord);

void BM_DecodeRecord(benchmark::State& state) {
  const Bytes buf = encoded_batch();
  Record r;
  for (auto _ : state) {
    // A new reader in each pass starts again at the front of the buffer, while r is kept so that
    // its string and payload storage is reused.
    Reader rd(buf);
    for (int i = 0; i < kRecordsPerBatch; ++i) {
      if (!decode(rd, r)) {
        state.SkipWithError("decode failed");
        return;
      }
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
  state.SetItemsProcessed(state.iterations() * kRecordsPerBatch);
}
BENCHMARK(BM_DecodeRecord);

// Varints of 1 to 10 bytes in random order: the branchy part of every decode.
Bytes varint_run(std::vector<std::uint64_t>* values) {
  // The fixed seed makes both varint benchmarks work on the same 4096 values.
  std::mt19937_64 rng(7);
  Bytes buf;
  Writer w(buf);
  for (int i = 0; i < 4096; ++i) {
    // The random shift spreads the values over all lengths. A shift of 63 leaves 0 or 1, a
    // one-byte varint; a shift of 0 keeps all 64 bits, which takes ten bytes if the top bit is
    // set.
    const std::uint64_t v = rng() >> (rng() % 64);
    values->push_back(v);
    w.write_u64(v);
  }
  return buf;
}

void BM_EncodeVarints(benchmark::State& state) {
  std::vector<std::uint64_t> values;
  // Encoded once up front for its size, which sets the reserve and the bytes reported for each
  // pass.
  const Bytes ref = varint_run(&values);
  Bytes buf;
  buf.reserve(ref.size());
  for (auto _ : state) {
    buf.clear();
    Writer w(buf);
    for (auto v : values) w.write_u64(v);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ref.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_EncodeVarints);

void BM_DecodeVarints(benchmark::State& state) {
  std::vector<std::uint64_t> values;
  const Bytes buf = varint_run(&values);
  for (auto _ : state) {
    Reader rd(buf);
    std::uint64_t sum = 0;
    // Reads until the buffer is used up, so values serves only to count the items.
    while (!rd.at_end()) {
      auto v = rd.read_u64();
      if (!v) {
        state.SkipWithError("decode failed");
        return;
      }
      // The sum makes every decoded value count towards a result, so the reads can't be optimized
      // away. It may wrap, which is well defined for unsigned integers.
      sum += *v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_DecodeVarints);

}  // namespace

BENCHMARK_MAIN();
