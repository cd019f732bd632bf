// C functions of islands: publishing this node's island records, reserving and releasing
// islands, and matching and claiming islands by gang criteria.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ffi/mesh_handle.h"
#include "ffi/mesh_json.h"
#include "mesh/fold/gang.h"
#include "mesh/fold/wire.h"
#include "mesh/node/mesh_node.h"

namespace vyx::ffi::mesh {

namespace {

namespace fold = vyx::mesh::fold;
namespace islands = vyx::mesh::node::islands;

// A JSON number as a 32-bit float: beyond the float's range it is an infinity.
float to_float(double d) noexcept {
  // Casting a double outside a float's range is undefined behaviour, so both ends are tested
  // before the cast. For example 1e39 is above the largest float, about 3.4e38, and returns here
  // as infinity instead of reaching the cast. It is up to each caller to decide whether an
  // infinity is acceptable.
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// An optional number held as a 32-bit float; absent and null give nothing.
Read<std::optional<float>> opt_float(const Field& f) {
  // The value is set even when absent, so that no copy of the result reads an unset float.
  float value = 0.0f;
  // Two tests are needed because a Field can be absent, or present and hold a JSON null. This
  // reader treats both alike, so a caller that must refuse null has to test for it beforehand.
  const bool present = f && !f->is_null();
  if (present) {
    if (!f->is_number()) return bad<std::optional<float>>();
    value = to_float(f->as_f64());
  }
  std::optional<float> out(value);
  if (!present) out.reset();
  return out;
}

// Reads a list of string lists. Absent gives an empty outer list, while null fails because it is
// no array. Each inner element goes through text_list, so [["a","b"],[]] gives two groups, the
// second one empty, and [["a"],null] fails as a whole.
Read<std::vector<std::vector<std::string>>> groups(const Field& f) {
  std::vector<std::vector<std::string>> out;
  if (!f) return out;
  if (!f->is_array()) return bad<std::vector<std::vector<std::string>>>();
  for (auto e : f->elements()) {
    auto l = text_list(Field(e));
    if (!l) return bad<std::vector<std::vector<std::string>>>();
    out.push_back(std::move(*l));
  }
  return out;
}

// Reads every field first, then checks all results together, and only then fills the criteria, so
// a failure never yields a half-built value. Strings are copied out of the document because the
// criteria outlive it.
Read<fold::MatchCriteria> build_gang_criteria(Value v) {
  // The order of the names is part of the input format: a record written as an array is matched by
  // position, and the numeric indexes below rely on it too. A new key belongs at the end, with its
  // own index.
  static constexpr std::string_view kKeys[] = {"tags_all", "tags_any",           "tag_groups_all", "region",
                                               "min_units", "max_load",          "max_p50_latency_us",
                                               "require_all", "require_any",     "selection",
                                               "load_band_target", "prefer_capability"};
  // A minimum of 0 makes every criterion optional, so {} and [] are both accepted.
  auto f = record_fields(v, kKeys, 0);
  if (!f) return bad<fold::MatchCriteria>();
  auto tags_all = text_list((*f)[0]);
  auto tags_any = text_list((*f)[1]);
  auto tag_groups = groups((*f)[2]);
  auto region = opt_text((*f)[3]);
  // Unlike max_load and max_p50_latency_us, this field refuses null: uint_or falls back to 0 only
  // when the key is absent.
  auto min_units = uint_or((*f)[4], UINT64_MAX, 0);
  auto max_load = opt_float((*f)[5]);
  auto max_latency = opt_uint((*f)[6], UINT32_MAX);
  auto require_all = text_list((*f)[7]);
  auto require_any = text_list((*f)[8]);
  auto selection = opt_text((*f)[9]);
  auto band = opt_float((*f)[10]);
  auto prefer = opt_text((*f)[11]);
  if (!tags_all || !tags_any || !tag_groups || !region || !min_units || !max_load || !max_latency ||
      !require_all || !require_any || !selection || !band || !prefer) {
    return bad<fold::MatchCriteria>();
  }
  fold::MatchCriteria c;
  // Without a selection the default of MatchCriteria stands. A name that selection_from_name
  // doesn't know fails the whole criteria instead of falling back to that default.
  if (*selection) {
    auto mode = fold::selection_from_name(**selection);
    if (!mode) return bad<fold::MatchCriteria>();
    c.selection = *mode;
  }
  c.tags_all = std::move(*tags_all);
  c.tags_any = std::move(*tags_any);
  c.tag_groups_all = std::move(*tag_groups);
  if (*region) c.region = std::string(**region);
  c.min_units = *min_units;
  c.max_load = *max_load;
  // The narrowing loses nothing, since opt_uint already refused values above UINT32_MAX.
  if (*max_latency) c.max_p50_latency_us = static_cast<std::uint32_t>(**max_latency);
  c.require_all = std::move(*require_all);
  c.require_any = std::move(*require_any);
  // The band target is stored only for the LoadBand selection, with 0.5 when it is absent or null.
  // Under another selection a given number is still checked for its type, then dropped.
  if (c.selection == fold::IslandSelection::LoadBand) c.load_band_target = band->value_or(0.5F);
  if (*prefer) c.prefer_capability = std::string(**prefer);
  return c;
}

// The criteria text as gang criteria: VYX_ERR_NOT_UTF8 or VYX_ERR_ISLAND_INPUT.
std::expected<fold::MatchCriteria, std::int32_t> read_criteria(const char* text) {
  auto s = utf8(text);
  if (!s) return std::unexpected(VYX_ERR_NOT_UTF8);
  auto doc = parse_document(std::string(*s));
  if (!doc) return std::unexpected(VYX_ERR_ISLAND_INPUT);
  // The document has to stay alive while its values are read. The result owns its strings, so it
  // can be returned after the document is gone.
  auto c = build_gang_criteria(doc->root());
  if (!c) return std::unexpected(VYX_ERR_ISLAND_INPUT);
  return std::move(*c);
}

// Null is refused for every key of an island record.
Read<std::vector<std::string>> strict_texts(const Field& f) {
  if (f && f->is_null()) return bad<std::vector<std::string>>();
  return text_list(f);
}

// Turns one record into an IslandRecord with sorted, distinct units. Only the id is mandatory;
// absent units and capabilities become empty lists, absent load and latency become 0.
Read<fold::IslandRecord> read_island(Value v) {
  static constexpr std::string_view kKeys[] = {"id", "units", "capabilities", "load", "p50_latency_us"};
  auto f = record_fields(v, kKeys, 1);
  if (!f) return bad<fold::IslandRecord>();
  // opt_float would take a null load as absent, so nulls are refused here for all fields before
  // any reader runs.
  for (const auto& field : *f) {
    if (field && field->is_null()) return bad<fold::IslandRecord>();
  }
  // uint_or would turn an absent id into 0 and the record would pass as island 0, so absence is
  // tested separately.
  if (!(*f)[0]) return bad<fold::IslandRecord>();
  auto id = uint_or((*f)[0], UINT64_MAX, 0);
  auto capabilities = strict_texts((*f)[2]);
  auto load = opt_float((*f)[3]);
  auto latency = uint_or((*f)[4], UINT32_MAX, 0);
  if (!id || !capabilities || !load || !latency) return bad<fold::IslandRecord>();
  fold::IslandRecord r;
  if (const auto& units = (*f)[1]) {
    if (!units->is_array()) return bad<fold::IslandRecord>();
    for (auto e : units->elements()) {
      auto u = uint_or(Field(e), UINT32_MAX, 0);
      if (!u || e.is_null()) return bad<fold::IslandRecord>();
      r.units.push_back(static_cast<std::uint32_t>(*u));
    }
  }
  // std::unique removes only equal neighbours, so the sort must come first: [3,1,3] becomes
  // [1,3,3] and then [1,3].
  std::sort(r.units.begin(), r.units.end());
  r.units.erase(std::unique(r.units.begin(), r.units.end()), r.units.end());
  r.id = *id;
  r.capabilities = std::move(*capabilities);
  r.load = load->value_or(0.0F);
  r.p50_latency_us = static_cast<std::uint32_t>(*latency);
  return r;
}

// Writes 0 for a won reservation and 1 for any other outcome. On an error the caller's outcome is
// left untouched and only the returned code tells what happened, so losing is a successful call,
// not an error.
std::int32_t write_outcome(const islands::ReservationResult& r, int32_t* outcome) {
  if (!r) return node_error_code(r.error());
  *outcome = *r == islands::ReservationOutcome::kWon ? 0 : 1;
  return VYX_OK;
}

}  // namespace

}  // namespace vyx::ffi::mesh

using namespace vyx::ffi::mesh;
using vyx::ffi::guarded;

extern "C" {

VYX_API int32_t vyx_mesh_publish_island_topology(VyxMeshHandle* handle, const char* record, uint64_t* sent) {
  if (handle == nullptr || record == nullptr) return VYX_ERR_NULL;
  // The call object is declared outside the lambda, so it lives until the function returns and
  // spans the blocking wait as well.
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&]() -> std::int32_t {
    auto text = utf8(record);
    if (!text) return VYX_ERR_NOT_UTF8;
    auto doc = parse_document(std::string(*text));
    if (!doc) return VYX_ERR_ISLAND_INPUT;
    auto island = read_island(doc->root());
    // A load too large for a float reads as infinity, which no fold would take.
    if (!island || !std::isfinite(island->load)) return VYX_ERR_ISLAND_INPUT;
    // This test follows the parsing, so a malformed record is reported as such even on a node that
    // is shutting down.
    if (refused_as_shut_down(call)) return VYX_ERR_CLOSING;
    auto r = block_on(call.node().publish_island_topology(std::move(*island)));
    // A refusal of the record gets its own code, separate from the general node errors.
    if (!r) return islands::is_refusal(r.error()) ? VYX_ERR_ISLAND_REFUSED : node_error_code(r.error());
    if (sent != nullptr) *sent = *r;
    return VYX_OK;
  });
}

VYX_API int32_t vyx_mesh_reserve_island(VyxMeshHandle* handle, uint64_t island_id, uint64_t until_unix_us,
                                        int32_t* outcome) {
  if (handle == nullptr || outcome == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] { return write_outcome(block_on(call.node().reserve_island(island_id, until_unix_us)), outcome); });
}

VYX_API int32_t vyx_mesh_release_island(VyxMeshHandle* handle, uint64_t island_id, int32_t* outcome) {
  if (handle == nullptr || outcome == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] { return write_outcome(block_on(call.node().release_island(island_id)), outcome); });
}

VYX_API int32_t vyx_mesh_match_islands(VyxMeshHandle* handle, const char* criteria, uint64_t* ids, size_t capacity,
                                       size_t* count) {
  if (handle == nullptr || criteria == nullptr || count == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&]() -> std::int32_t {
    auto c = read_criteria(criteria);
    if (!c) return c.error();
    const auto found = call.node().match_islands(*c);
    // At most capacity ids are written, but count reports all matches: with 5 matches and a
    // capacity of 3, three ids are written and count is 5. A null ids skips the copy, which lets a
    // caller ask for the size first.
    if (ids != nullptr) std::copy_n(found.begin(), std::min(capacity, found.size()), ids);
    *count = found.size();
    return VYX_OK;
  });
}

VYX_API int32_t vyx_mesh_claim_island(VyxMeshHandle* handle, const char* criteria, uint64_t until_unix_us,
                                      int32_t* found, uint64_t* island_id) {
  // Once the pointers pass this test both outputs are zeroed, before the handle is examined, so
  // every later failure leaves them at 0. Finding no island also returns VYX_OK, so callers must
  // read found rather than the code or the id.
  if (handle == nullptr || criteria == nullptr || found == nullptr || island_id == nullptr) return VYX_ERR_NULL;
  *found = 0;
  *island_id = 0;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&]() -> std::int32_t {
    auto c = read_criteria(criteria);
    if (!c) return c.error();
    auto r = block_on(call.node().claim_island(std::move(*c), until_unix_us));
    if (!r) return node_error_code(r.error());
    if (*r) {
      *found = 1;
      *island_id = **r;
    }
    return VYX_OK;
  });
}

}  // extern "C"
