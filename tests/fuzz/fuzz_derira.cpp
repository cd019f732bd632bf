// The DeriRA readers of untrusted bytes: the three result-row payload decoders and the row view
// of a payload (flattening, projections, numbers). A payload that decodes survives its own
// encoding; no input crashes, recurses without bound or allocates past what it can justify.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "query/payload.h"
#include "query/row.h"

namespace {

using namespace vyx::query;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vyx::ByteView bytes(data, size);
  if (auto j = decode_joined(bytes)) {
    require(decode_joined(encode_joined(*j)) == j);
  }
  if (auto w = decode_window(bytes)) {
    require(decode_window(encode_window(*w)) == w);
  }
  if (auto a = decode_aggregate(bytes)) {
    auto again = decode_aggregate(encode_aggregate(*a));
    require(again && again->group == a->group && again->value.kind == a->value.kind &&
            again->value.count == a->value.count);
  }
  const ResultRow row{7, SeqNum{9}, vyx::Bytes(data, data + size)};
  const RowView view = row_view(row);
  require(view.tags.size() >= 2 && view.metadata.size() <= view.tags.size());
  for (const char* path : {"a", "a.b", "", "origin", "x.y.z"}) {
    (void)extract_string_projection(row, path);
    (void)extract_numeric(row, path);
  }
  return 0;
}
