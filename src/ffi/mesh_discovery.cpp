// C functions of capabilities: the GPU vendor's canonical name, the node's capability
// announcement, and discovery by filter, requirement and scope over the node's index.
#include <fmt/format.h>

#include "ffi/mesh_handle.h"
#include "ffi/mesh_json.h"
#include "ffi/mesh_records.h"
#include "mesh/node/announce_result.h"
#include "mesh/node/mesh_node.h"

namespace vyx::ffi::mesh {

namespace {

// Gives `[]` for no ids and `[7,9]` for 7 and 9. The ids are bare decimal numbers of up to 64
// bits, so a reader that keeps numbers as doubles loses digits above 2^53.
std::string id_list_json(const std::vector<std::uint64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", ids[i]);
  }
  out += ']';
  return out;
}

// The two texts of a discovery call, read in the order every discovery function checks
// them: UTF-8 of both, then the first record, then the scope record, then their meaning.
template <class First>
struct Query {
  First first;
  // Empty when the caller gave no scope; its presence is what picks the scoped operation of the
  // node.
  std::optional<capability::ScopeFilter> scope;
};

// `read_first` turns a JSON value into a record and `convert` turns that record into what the node
// takes. Both must return something that tests false on failure, and the result of `convert` needs
// a `value_type`, from which the return type is built.
template <class ReadFirst, class Convert>
auto query(const char* first_json, const char* scope_json, ReadFirst read_first, Convert convert)
    -> std::expected<Query<typename decltype(convert(*read_first(std::declval<Value>())))::value_type>, std::int32_t> {
  auto first_text = utf8(first_json);
  if (!first_text) return std::unexpected(VYX_ERR_NOT_UTF8);
  std::optional<std::string_view> scope_text;
  // An absent scope is skipped here and stays empty to the end; the scoped functions have already
  // refused a NULL scope before they get this far.
  if (scope_json != nullptr) {
    scope_text = utf8(scope_json);
    if (!scope_text) return std::unexpected(VYX_ERR_NOT_UTF8);
  }
  auto first_doc = parse_document(*first_text);
  if (!first_doc) return std::unexpected(VYX_ERR_INVALID);
  auto first = read_first(first_doc->root());
  if (!first) return std::unexpected(VYX_ERR_INVALID);
  std::optional<ScopeJson> scope;
  if (scope_text) {
    auto scope_doc = parse_document(*scope_text);
    if (!scope_doc) return std::unexpected(VYX_ERR_INVALID);
    auto s = read_scope(scope_doc->root());
    if (!s) return std::unexpected(VYX_ERR_INVALID);
    scope = std::move(*s);
  }
  // Conversion starts only after both documents have been read. A scope that is malformed JSON
  // therefore answers VYX_ERR_INVALID, and VYX_ERR_BAD_SCOPE is left for one that reads well but
  // does not convert, and only if the first record converted.
  auto converted = convert(std::move(*first));
  if (!converted) return std::unexpected(VYX_ERR_INVALID);
  std::optional<capability::ScopeFilter> filter;
  if (scope) {
    filter = to_scope(std::move(*scope));
    if (!filter) return std::unexpected(VYX_ERR_BAD_SCOPE);
  }
  return Query<typename decltype(convert(*read_first(std::declval<Value>())))::value_type>{std::move(*converted),
                                                                                          std::move(filter)};
}

// `scoped` tells a caller that has no scope from one that passed NULL for it: the first searches
// the whole index, the second gets VYX_ERR_NULL.
std::int32_t find_nodes(VyxMeshHandle* handle, const char* filter_json, const char* scope_json, bool scoped, char** out,
                        size_t* out_len) {
  if (handle == nullptr || filter_json == nullptr || (scoped && scope_json == nullptr) || out == nullptr ||
      out_len == nullptr) {
    return VYX_ERR_NULL;
  }
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto q = query(filter_json, scope_json, read_filter, to_filter);
    if (!q) return q.error();
    auto ids = q->scope ? call.node().find_nodes_by_filter_scoped(q->first, *q->scope) : call.node().find_nodes(q->first);
    // Finding nobody is a success: the caller gets VYX_OK and the text `[]`.
    return write_string_out(id_list_json(ids), out, out_len);
  });
}

std::int32_t find_best(VyxMeshHandle* handle, const char* requirement_json, const char* scope_json, bool scoped,
                       uint64_t* out_node_id, int32_t* out_found) {
  if (handle == nullptr || requirement_json == nullptr || (scoped && scope_json == nullptr) || out_node_id == nullptr ||
      out_found == nullptr) {
    return VYX_ERR_NULL;
  }
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto q = query(requirement_json, scope_json, read_requirement, to_requirement);
    if (!q) return q.error();
    auto best = q->scope ? call.node().find_best_node_scoped(q->first, *q->scope) : call.node().find_best_node(q->first);
    // Without a match `*out_node_id` keeps its old value, `*out_found` becomes 0 and the code is
    // still VYX_OK. Callers have to look at `*out_found` before they use the id; on an error
    // neither is written.
    if (best) *out_node_id = *best;
    *out_found = best ? 1 : 0;
    return VYX_OK;
  });
}

}  // namespace

}  // namespace vyx::ffi::mesh

using namespace vyx::ffi::mesh;
using vyx::ffi::guarded;

extern "C" {

// Works on the text alone, without a handle. The parsed vendor is not tested for failure, so the
// UTF-8 check is the only one that refuses a name.
VYX_API int32_t vyx_normalize_gpu_vendor(const char* vendor, char** out, size_t* out_len) {
  if (vendor == nullptr || out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  auto text = utf8(vendor);
  if (!text) return VYX_ERR_NOT_UTF8;
  return write_string_out(vyx::mesh::capability::to_text(parse_gpu_vendor(*text)), out, out_len);
}

VYX_API int32_t vyx_mesh_announce_capabilities(VyxMeshHandle* handle, const char* caps_json) {
  if (handle == nullptr || caps_json == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto text = utf8(caps_json);
    if (!text) return VYX_ERR_NOT_UTF8;
    auto doc = parse_document(*text);
    if (!doc) return VYX_ERR_INVALID;
    auto set = read_capability_set(doc->root());
    if (!set) return VYX_ERR_INVALID;
    // Comes after the document checks, so malformed capabilities answer VYX_ERR_INVALID even on a
    // node that is shut down. It has to precede the announcement, which would still report success
    // then without having sent anything.
    if (refused_as_shut_down(call)) return VYX_ERR_CLOSING;
    auto announced = block_on(call.node().announce_capabilities(std::move(*set)));
    // The reason for a failed announcement is dropped here; the caller sees only VYX_ERR_ANNOUNCE.
    return announced ? VYX_OK : VYX_ERR_ANNOUNCE;
  });
}

VYX_API int32_t vyx_mesh_find_nodes(VyxMeshHandle* handle, const char* filter_json, char** out, size_t* out_len) {
  return find_nodes(handle, filter_json, nullptr, false, out, out_len);
}

VYX_API int32_t vyx_mesh_find_nodes_scoped(VyxMeshHandle* handle, const char* filter_json, const char* scope_json,
                                           char** out, size_t* out_len) {
  return find_nodes(handle, filter_json, scope_json, true, out, out_len);
}

VYX_API int32_t vyx_mesh_find_best_node(VyxMeshHandle* handle, const char* requirement_json, uint64_t* out_node_id,
                                        int32_t* out_found) {
  return find_best(handle, requirement_json, nullptr, false, out_node_id, out_found);
}

VYX_API int32_t vyx_mesh_find_best_node_scoped(VyxMeshHandle* handle, const char* requirement_json,
                                               const char* scope_json, uint64_t* out_node_id, int32_t* out_found) {
  return find_best(handle, requirement_json, scope_json, true, out_node_id, out_found);
}

}  // extern "C"
