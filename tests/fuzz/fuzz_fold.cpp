// The fold frames peers send (one SignedAnnouncement per event, read as each of the three
// payload kinds) and the capacity query documents. A frame that decodes survives its own
// encoding; a document either reads or fails with a positioned message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mesh/fold/capacity_query.h"
#include "mesh/fold/wire.h"

namespace {

using namespace vyx::mesh::fold;

void require(bool ok) {
  if (!ok) std::abort();
}

template <class P>
void check_frame(vyx::ByteView bytes) {
  auto a = SignedAnnouncement<P>::decode(bytes);
  if (!a) {
    require(a.error().code == WireError::Code::Decode);
    (void)a.error().message();
    return;
  }
  const vyx::Bytes canonical = a->encode();
  require(canonical.size() <= bytes.size());  // re-encoding only ever shortens varints
  auto again = SignedAnnouncement<P>::decode(canonical);
  // Compared as bytes: a NaN load is not equal to itself.
  require(again.has_value() && again->encode() == canonical);
  require(again->to_sign().size() + 1 <= canonical.size());
}

void check_documents(std::string_view text) {
  auto q = parse_capacity_query(text);
  if (!q) require(!q.error().message().empty());
  auto m = parse_tag_matcher(text);
  if (!m) require(!m.error().message().empty());
  (void)parse_group_by(text);
  (void)parse_aggregation(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vyx::ByteView bytes(data, size);
  check_frame<IslandRecord>(bytes);
  check_frame<ReservationAnnouncement>(bytes);
  check_frame<CapabilityMembership>(bytes);
  check_documents(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
