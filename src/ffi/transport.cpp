// The blob transfer and directory functions: the node's transfer engine over a mesh blob
// adapter, whole-blob fetches from a named or a discovered peer, and directory trees stored,
// read and fetched as blobs. They block on the mesh interface's runtime and report by code.
//
// Any peer may fetch any chunk of a served adapter: the engine answers every request for a hash
// the adapter holds, without asking who wants it. Content hashes are the only name a chunk has,
// so keep what peers must not read out of an adapter that is served.
#include <fmt/format.h>

#include "ffi/blob_handle.h"
#include "ffi/mesh_handle.h"
#include "mesh/node/mesh_node.h"
#include "storage/dirxfer/fetch.h"
#include "storage/dirxfer/manifest.h"
#include "storage/dirxfer/store.h"

namespace {

using namespace vyx;
using blob::BlobError;
using blob::BlobErrorKind;
using vyx::ffi::Entered;
using vyx::ffi::mesh::Gone;
using vyx::ffi::mesh::MeshCall;
using vyx::ffi::mesh::block_on_until_gone;
using Node = vyx::mesh::node::MeshNode;

constexpr const char* kTreeRefusal = "transfer: BlobRef::Tree not supported by the transport FFI";

// `engine_installed`: whether the node had an engine, which tells a fetch that failed at once for
// want of one (-206) from any other back-end failure.
std::int32_t xfer_code(const BlobError& e, bool engine_installed, bool discovered = false) noexcept {
  switch (e.kind) {
    case BlobErrorKind::HashMismatch: return VYX_ERR_XFER_HASH_MISMATCH;
    case BlobErrorKind::NotFound: return discovered ? VYX_ERR_XFER_NO_PEER : VYX_ERR_XFER_NOT_FOUND;
    case BlobErrorKind::Backend: return engine_installed ? VYX_ERR_XFER_OTHER : VYX_ERR_XFER_NO_ENGINE;
    case BlobErrorKind::Cancelled: return VYX_ERR_XFER_CANCELLED;
    default: return VYX_ERR_XFER_OTHER;
  }
}

// The code of a failed fetch or store, with its text kept for vyx_last_error: the code alone
// tells neither which holder nor whether it lacked the content, went silent or was declared
// failed.
std::int32_t xfer_failed(const BlobError& e, bool engine_installed, bool discovered = false) noexcept {
  vyx::ffi::set_last_error(e.message());
  return xfer_code(e, engine_installed, discovered);
}

std::int32_t xfer_dir_code(const dirxfer::DirError& e, bool engine_installed) noexcept {
  switch (e.kind) {
    case dirxfer::DirErrorKind::Io: return VYX_ERR_XFER_IO;
    case dirxfer::DirErrorKind::Blob: return xfer_code(e.blob, engine_installed);
    case dirxfer::DirErrorKind::UnsafePath: return VYX_ERR_XFER_UNSAFE_PATH;
    case dirxfer::DirErrorKind::BadManifest: return VYX_ERR_XFER_BAD_MANIFEST;
  }
  return VYX_ERR_XFER_OTHER;
}

std::int32_t xfer_dir_failed(const dirxfer::DirError& e, bool engine_installed) noexcept {
  vyx::ffi::set_last_error(e.message());
  return xfer_dir_code(e, engine_installed);
}

// The caller's encoded BlobRef, or the code that refuses it.
std::expected<blob::BlobRef, std::int32_t> xfer_read_blob_ref(const uint8_t* p, size_t n) {
  if ((n & vyx::ffi::blobs::kLengthTopBit) != 0) return std::unexpected(VYX_ERR_XFER_INVALID);
  auto r = blob::BlobRef::decode(vyx::ffi::bytes_of(p, n));
  if (!r) return std::unexpected(xfer_code(r.error(), true));
  if (!*r) return std::unexpected(VYX_ERR_XFER_OTHER);
  return std::move(**r);
}

// The node of an open handle, held for the call (the handle only while it is taken).
std::shared_ptr<Node> xfer_node_of(VyxMeshHandle* h) {
  MeshCall call(h);
  if (!call) return nullptr;
  return call.node_ref();
}

std::shared_ptr<meshblob::MeshBlobAdapter> xfer_adapter_of(VyxMeshBlobAdapterHandle* h) {
  Entered in(h);
  if (!in.ok) return nullptr;
  return h->inner;
}

rt::awaitable<blob::BlobResult<Bytes>> xfer_fetch(std::shared_ptr<Node> node,
                                                std::optional<std::uint64_t> holder, blob::BlobRef ref,
                                                const char* tree_refusal) {
  co_return co_await dirxfer::fetch_blob_chunks(*node, holder, ref, tree_refusal);
}

rt::awaitable<blob::BlobResult<transport::SharedBytes>> xfer_chunk(std::shared_ptr<Node> node,
                                                                 std::optional<std::uint64_t> holder, blob::Hash32 hash) {
  if (holder) co_return co_await node->transfer_fetch_chunk(*holder, hash);
  co_return co_await node->transfer_fetch_chunk_discovered(hash);
}

// A fetch of `content` cut short by the handle's free (VYX_ERR_XFER_CLOSING) or the node's
// shutdown (VYX_ERR_XFER_OTHER, as the node's own fetch ends then), with vyx_last_error saying
// which, the holder (none: the discovered fetch) and the content; `area` opens the text.
std::int32_t xfer_gone(Gone why, std::optional<std::uint64_t> holder, std::string_view content,
                       std::string_view area = "blob transfer") {
  std::string text(area);
  text += why == Gone::kReleased ? ": the node's handle was freed (vyx_mesh_free)" : ": node shut down";
  text += " while fetching " + std::string(content);
  if (holder) text += fmt::format(" from {:#x}", *holder);
  vyx::ffi::set_last_error(text);
  return why == Gone::kReleased ? VYX_ERR_XFER_CLOSING : VYX_ERR_XFER_OTHER;
}

// The fetch holds the handle open while it waits: the free ends it (block_on_until_gone), and
// returns once it has let go of the node.
int32_t xfer_fetch_hash(VyxMeshHandle* mesh, std::optional<std::uint64_t> holder, const uint8_t* hash, uint8_t** out,
                   size_t* out_len) {
  if (mesh == nullptr || hash == nullptr || out == nullptr || out_len == nullptr) return VYX_ERR_XFER_NULL;
  *out = nullptr;
  *out_len = 0;
  MeshCall call(mesh);
  if (!call) return VYX_ERR_XFER_CLOSING;
  blob::Hash32 h{};
  std::copy(hash, hash + h.size(), h.begin());
  const bool installed = call.node().blob_transfer_installed();
  auto r = block_on_until_gone(call, xfer_chunk(call.node_ref(), holder, h));
  if (!r) return xfer_gone(r.error(), holder, "mesh://" + Node::blob_hex(h));
  if (!*r) return xfer_failed(r->error(), installed, !holder.has_value());
  return vyx::ffi::alloc_bytes((*r)->view(), out, out_len);
}

// The manifest document: {"version", "entries": [{"path", "kind": {"File": {"mode", "blob"}} |
// {"Dir": {"mode"}} | {"Symlink": {"target"}}}]}, compact.
std::string xfer_manifest_json(const dirxfer::DirManifest& m) {
  std::string out = "{\"version\":" + std::to_string(m.version) + ",\"entries\":[";
  bool first = true;
  for (const auto& e : m.entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"path\":";
    vyx::ffi::append_json_text(out, e.path);
    out += ",\"kind\":";
    if (const auto* f = std::get_if<dirxfer::DirEntry::File>(&e.kind)) {
      out += "{\"File\":{\"mode\":" + std::to_string(f->mode) + ",\"blob\":[";
      for (std::size_t i = 0; i < f->blob.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(f->blob[i]);
      }
      out += "]}}";
    } else if (const auto* d = std::get_if<dirxfer::DirEntry::Dir>(&e.kind)) {
      out += "{\"Dir\":{\"mode\":" + std::to_string(d->mode) + "}}";
    } else {
      out += "{\"Symlink\":{\"target\":";
      vyx::ffi::append_json_text(out, std::get<dirxfer::DirEntry::Symlink>(e.kind).target);
      out += "}}";
    }
    out += '}';
  }
  return out + "]}";
}

rt::awaitable<std::expected<blob::BlobRef, dirxfer::DirError>> xfer_store_dir(std::shared_ptr<meshblob::MeshBlobAdapter> a,
                                                                            std::string root) {
  co_return co_await dirxfer::store_dir(std::move(a), std::filesystem::path(root));
}

rt::awaitable<std::expected<dirxfer::DirFetchReport, dirxfer::DirError>> xfer_fetch_dir(
    std::shared_ptr<Node> node, std::uint64_t source, blob::BlobRef ref, std::string dest) {
  co_return co_await dirxfer::fetch_dir(std::move(node), source, std::move(ref), std::filesystem::path(dest));
}

}  // namespace

extern "C" {

VYX_API int32_t vyx_serve_blob_transfer(VyxMeshHandle* mesh, VyxMeshBlobAdapterHandle* adapter) {
  if (mesh == nullptr || adapter == nullptr) return VYX_ERR_XFER_NULL;
  auto node = xfer_node_of(mesh);
  if (!node) return VYX_ERR_XFER_CLOSING;
  auto store = xfer_adapter_of(adapter);
  if (!store) return VYX_ERR_XFER_CLOSING;
  try {
    node->serve_blob_transfer(std::move(store)).reset();
  } catch (...) {
    return VYX_ERR_XFER_FAULT;
  }
  return VYX_OK;
}

VYX_API int32_t vyx_fetch_blob(VyxMeshHandle* mesh, uint64_t holder_node_id, const uint8_t* hash, uint8_t** out,
                               size_t* out_len) {
  return xfer_fetch_hash(mesh, holder_node_id, hash, out, out_len);
}

VYX_API int32_t vyx_fetch_blob_discovered(VyxMeshHandle* mesh, const uint8_t* hash, uint8_t** out, size_t* out_len) {
  return xfer_fetch_hash(mesh, std::nullopt, hash, out, out_len);
}

VYX_API int32_t vyx_store_dir(VyxMeshBlobAdapterHandle* adapter, const char* root, uint8_t** out, size_t* out_len) {
  if (adapter == nullptr || root == nullptr || out == nullptr || out_len == nullptr) return VYX_ERR_XFER_NULL;
  *out = nullptr;
  *out_len = 0;
  auto store = xfer_adapter_of(adapter);
  if (!store) return VYX_ERR_XFER_CLOSING;
  auto path = vyx::ffi::utf8_arg(root);
  if (!path) return VYX_ERR_XFER_INVALID;
  auto r = vyx::ffi::mesh::block_on(xfer_store_dir(std::move(store), std::string(*path)));
  if (!r) return xfer_dir_failed(r.error(), true);
  return vyx::ffi::alloc_bytes(r->encode(), out, out_len);
}

VYX_API int32_t vyx_fetch_dir(VyxMeshHandle* mesh, uint64_t source_node_id, const uint8_t* manifest, size_t len,
                              const char* dest, uint64_t* out_files, uint64_t* out_bytes) {
  if (mesh == nullptr || manifest == nullptr || dest == nullptr) return VYX_ERR_XFER_NULL;
  if (out_files != nullptr) *out_files = 0;
  if (out_bytes != nullptr) *out_bytes = 0;
  MeshCall call(mesh);
  if (!call) return VYX_ERR_XFER_CLOSING;
  auto ref = xfer_read_blob_ref(manifest, len);
  if (!ref) return ref.error();
  auto path = vyx::ffi::utf8_arg(dest);
  if (!path) return VYX_ERR_XFER_INVALID;
  const bool installed = call.node().blob_transfer_installed();
  const std::string content = "the directory " + ref->uri() + " into " + std::string(*path);
  // As a blob fetch, the call holds the handle open and a free or shutdown cuts it short; the
  // cut fetch has removed its staging directory (the destination as it was) when it returns,
  // and one whose tree was already being swapped in reports that swap as it ended.
  auto r = block_on_until_gone(call, xfer_fetch_dir(call.node_ref(), source_node_id, std::move(*ref), std::string(*path)));
  if (!r) return xfer_gone(r.error(), source_node_id, content, "dir transfer");
  if (!*r) return xfer_dir_failed(r->error(), installed);
  if (out_files != nullptr) *out_files = (*r)->files_written;
  if (out_bytes != nullptr) *out_bytes = (*r)->bytes_written;
  return VYX_OK;
}

VYX_API int32_t vyx_dir_manifest_read(VyxMeshHandle* mesh, uint64_t source_node_id, const uint8_t* manifest, size_t len,
                                      char** out_json, size_t* out_len) {
  if (mesh == nullptr || manifest == nullptr || out_json == nullptr || out_len == nullptr) return VYX_ERR_XFER_NULL;
  *out_json = nullptr;
  *out_len = 0;
  MeshCall call(mesh);
  if (!call) return VYX_ERR_XFER_CLOSING;
  auto ref = xfer_read_blob_ref(manifest, len);
  if (!ref) return ref.error();
  if (ref->as_tree() != nullptr) return VYX_ERR_XFER_OTHER;  // refused without contacting anyone
  const bool installed = call.node().blob_transfer_installed();
  const std::string content = "the manifest " + ref->uri();
  // The buffer grows with each verified chunk; the size a token declares reserves nothing, so a
  // forged token cannot make the call allocate what no peer sent.
  auto bytes = block_on_until_gone(call, xfer_fetch(call.node_ref(), source_node_id, std::move(*ref), kTreeRefusal));
  if (!bytes) return xfer_gone(bytes.error(), source_node_id, content);
  if (!*bytes) return xfer_failed(bytes->error(), installed);
  auto decoded = dirxfer::DirManifest::decode(**bytes);
  if (!decoded) return VYX_ERR_XFER_BAD_MANIFEST;
  return vyx::ffi::mesh::write_string_out(xfer_manifest_json(*decoded), out_json, out_len);
}

}  // extern "C"
