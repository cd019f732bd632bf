/*
 * Turns joined, window and aggregate records into bytes and back. The encoders write fields in a
 * fixed order without names or lengths of whole records, so each decoder has to read the same
 * fields in the same order. Rows go through one shared pair of helpers, write_row and read_row,
 * whichever record holds them. A decoder gives up at the first field that fails to parse and
 * returns no partial record.
 */
#include "query/payload.h"

#include "core/codec.h"

namespace vyx::query {

namespace {

using core::Reader;
using core::Writer;

// The field order must stay in step with read_row.
void write_row(Writer& w, const ResultRow& row) {
  w.write_u64(row.origin);
  w.write_u64(row.seq.value);
  w.write_bytes(row.payload);
}

void write_optional_row(Writer& w, const ResultRow* row) {
  w.write_option_tag(row != nullptr);
  if (row != nullptr) write_row(w, *row);
}

void write_optional_f64(Writer& w, const std::optional<double>& v) {
  w.write_option_tag(v.has_value());
  if (v) w.write_f64(*v);
}

// Stops at the first failing field and passes its error on. The signature lets read_option and
// read_sequence call it for each row.
Reader::Result<ResultRow> read_row(Reader& r) {
  ResultRow row;
  auto origin = r.read_u64();
  if (!origin) return std::unexpected(origin.error());
  auto seq = r.read_u64();
  if (!seq) return std::unexpected(seq.error());
  auto payload = r.read_bytes_owned();
  if (!payload) return std::unexpected(payload.error());
  return ResultRow{*origin, SeqNum{*seq}, std::move(*payload)};
}

// Wraps the member function so that read_option can take it as its element reader.
Reader::Result<double> read_f64(Reader& r) { return r.read_f64(); }

// The fewest bytes an encoded row takes: three one-byte varints.
constexpr std::size_t kMinRowBytes = 3;

}  // namespace

Bytes encode_joined(const JoinedRowPayload& p) {
  return encode_joined(p.left ? &*p.left : nullptr, p.right ? &*p.right : nullptr);
}

Bytes encode_joined(const ResultRow* left, const ResultRow* right) {
  Bytes out;
  // An estimate that avoids regrowth, not a limit: 2 bytes for the option tags and 12 per row for
  // its numbers and length. A left row with 100 payload bytes and no right row reserves 2 + 112 =
  // 114.
  out.reserve(2 + (left ? left->payload.size() + 12 : 0) + (right ? right->payload.size() + 12 : 0));
  Writer w(out);
  write_optional_row(w, left);
  write_optional_row(w, right);
  return out;
}

Bytes encode_window(const WindowBoundary& b) {
  Bytes out;
  Writer w(out);
  w.write_u64(b.start);
  w.write_u64(b.end);
  // The count goes ahead of the rows because the decoder has no other way to know where they end.
  w.write_count(b.rows.size());
  for (const ResultRow& row : b.rows) write_row(w, row);
  return out;
}

Bytes encode_aggregate(const AggregateRowPayload& p) {
  Bytes out;
  Writer w(out);
  w.write_option_tag(p.group.has_value());
  if (p.group) {
    // The enumerator's value is the variant index in the bytes, so reordering GroupKey::Kind or
    // AggregateValue::Kind changes the format.
    w.write_variant(static_cast<std::uint32_t>(p.group->kind));
    switch (p.group->kind) {
      case GroupKey::Kind::Origin: w.write_u64(p.group->origin); break;
      case GroupKey::Kind::Seq: w.write_u64(p.group->seq); break;
      case GroupKey::Kind::OriginSeq:
        w.write_u64(p.group->origin);
        w.write_u64(p.group->seq);
        break;
    }
  }
  using K = AggregateValue::Kind;
  w.write_variant(static_cast<std::uint32_t>(p.value.kind));
  switch (p.value.kind) {
    case K::Count:
    case K::DistinctCount: w.write_u64(p.value.count); break;
    // Sum has no option tag. An absent number is written as 0.0 and reads back as a present 0.0,
    // unlike the kinds below, which keep absence.
    case K::Sum: w.write_f64(p.value.number.value_or(0.0)); break;
    case K::Avg:
    case K::Min:
    case K::Max:
    case K::Percentile: write_optional_f64(w, p.value.number); break;
  }
  return out;
}

std::optional<JoinedRowPayload> decode_joined(ByteView payload) {
  Reader r(payload);
  auto left = core::read_option<ResultRow>(r, read_row);
  // Tests whether parsing worked, not whether a row is there: an absent left side parses well and
  // yields an empty option inside `left`.
  if (!left) return std::nullopt;
  auto right = core::read_option<ResultRow>(r, read_row);
  if (!right) return std::nullopt;
  return JoinedRowPayload{std::move(*left), std::move(*right)};
}

std::optional<WindowBoundary> decode_window(ByteView payload) {
  Reader r(payload);
  auto start = r.read_u64();
  if (!start) return std::nullopt;
  auto end = r.read_u64();
  if (!end) return std::nullopt;
  // The minimum row size bounds a declared count by the input: 30 remaining bytes can hold at most
  // 10 rows.
  auto rows = core::read_sequence<ResultRow>(r, read_row, kMinRowBytes);
  if (!rows) return std::nullopt;
  return WindowBoundary{*start, *end, std::move(*rows)};
}

std::optional<AggregateRowPayload> decode_aggregate(ByteView payload) {
  Reader r(payload);
  AggregateRowPayload out;
  auto has_group = r.read_option_tag();
  if (!has_group) return std::nullopt;
  if (*has_group) {
    // The bound is the number of GroupKey kinds, so the cast below only sees indices 0 to 2. It
    // has to grow with the enum.
    auto kind = r.read_variant(3);
    if (!kind) return std::nullopt;
    GroupKey g{static_cast<GroupKey::Kind>(*kind)};
    // OriginSeq passes both this test and the next, so origin is read before seq, as
    // encode_aggregate writes them.
    if (g.kind != GroupKey::Kind::Seq) {
      auto origin = r.read_u64();
      if (!origin) return std::nullopt;
      g.origin = *origin;
    }
    if (g.kind != GroupKey::Kind::Origin) {
      auto seq = r.read_u64();
      if (!seq) return std::nullopt;
      g.seq = *seq;
    }
    out.group = g;
  }
  using K = AggregateValue::Kind;
  // Seven kinds, indices 0 to 6; the same rule as for the group's bound applies.
  auto kind = r.read_variant(7);
  if (!kind) return std::nullopt;
  out.value.kind = static_cast<K>(*kind);
  switch (out.value.kind) {
    case K::Count:
    case K::DistinctCount: {
      auto n = r.read_u64();
      if (!n) return std::nullopt;
      out.value.count = *n;
      break;
    }
    case K::Sum: {
      auto v = r.read_f64();
      if (!v) return std::nullopt;
      out.value.number = *v;
      break;
    }
    case K::Avg:
    case K::Min:
    case K::Max:
    case K::Percentile: {
      auto v = core::read_option<double>(r, read_f64);
      // Failure means the bytes did not parse. A group that held no value parses and leaves
      // `number` empty.
      if (!v) return std::nullopt;
      out.value.number = *v;
      break;
    }
  }
  return out;
}

}  // namespace vyx::query
