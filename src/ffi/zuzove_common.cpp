// The frame shared by the log and model functions (zuzove_handle.h).
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/json_text.h"
#include "core/rt/guarded_runtime.h"
#include "core/utf8.h"
#include "ffi/zuzove_handle.h"

namespace vyx::ffi {

const rt::Handle& zuzove_runtime() {
  return rt::interface_runtime("FATAL: zuzove FFI vyx runtime build failure ({}); aborting to avoid panic across the FFI boundary");
}

// Builds the group in place on the shared runtime, so making the first waiting handle can be what
// builds that runtime. The optional starts engaged and is emptied by release_waiting_shell after
// the drain.
StreamRelease::StreamRelease() : group(std::in_place, zuzove_runtime()) {}

void refuse_inside_runtime() noexcept {
  if (!rt::in_runtime_context()) return;
  static constexpr char kLine[] =
      "FATAL: zuzove FFI called from inside a vyx runtime context; aborting to avoid runtime-in-runtime panic "
      "across the FFI boundary\n";
  // The size leaves out the literal's closing NUL. The flush comes before abort, which need not
  // write out buffered stream data.
  std::fwrite(kLine, 1, sizeof kLine - 1, stderr);
  std::fflush(stderr);
  std::abort();
}

// The view borrows the caller's bytes, and p must not be null, as its length is found by scanning
// for the NUL.
std::optional<std::string_view> utf8_arg(const char* p) noexcept {
  const std::string_view s(p);
  if (!core::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::expected<JsonRecord, int32_t> read_record(const char* text, std::span<const char* const> fields,
                                               std::size_t min_array) {
  auto s = utf8_arg(text);
  if (!s) return std::unexpected(VYX_ERR_NOT_UTF8);
  core::json::ParseOptions options;
  options.duplicate_keys = core::json::DuplicateKeys::Refuse;
  auto doc = core::json::Document::parse(*s, options);
  if (!doc) return std::unexpected(VYX_ERR_INVALID);
  JsonRecord r{std::move(*doc), std::vector<std::optional<core::json::Value>>(fields.size())};
  // Taken from the document already moved into r, so the values picked below belong to the record
  // that is returned, not to the moved-from parse result.
  const auto root = r.doc.root();
  if (root.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto v = root.find(fields[i]);
      if (v && !v->is_null()) r.values[i] = *v;
    }
  } else if (root.is_array()) {
    // With three fields and min_array 2, two elements leave values[2] empty, while one or four are
    // refused. A null element counts towards the size but leaves its slot empty. An object is not
    // held to min_array.
    if (root.size() > fields.size() || root.size() < min_array) return std::unexpected(VYX_ERR_INVALID);
    for (std::size_t i = 0; i < root.size(); ++i) {
      auto v = root.element(i);
      if (!v.is_null()) r.values[i] = v;
    }
  } else {
    return std::unexpected(VYX_ERR_INVALID);
  }
  return r;
}

std::expected<std::uint64_t, int32_t> json_u64(const core::json::Value& v, std::uint64_t max) {
  // The kind is tested first, so as_u64 runs on a U64 value only. The limit is inclusive: with max
  // 65535, 65535 passes and 65536 is refused.
  if (v.kind() != core::json::Kind::U64 || v.as_u64() > max) return std::unexpected(VYX_ERR_INVALID);
  return v.as_u64();
}
std::expected<bool, int32_t> json_bool(const core::json::Value& v) {
  if (!v.is_bool()) return std::unexpected(VYX_ERR_INVALID);
  return v.as_bool();
}
std::expected<std::string_view, int32_t> json_text(const core::json::Value& v) {
  if (!v.is_string()) return std::unexpected(VYX_ERR_INVALID);
  return v.as_string();
}
std::expected<double, int32_t> json_number(const core::json::Value& v) {
  if (!v.is_number()) return std::unexpected(VYX_ERR_INVALID);
  return v.as_f64();
}
std::expected<std::vector<std::string>, int32_t> json_texts(const core::json::Value& v) {
  if (!v.is_array()) return std::unexpected(VYX_ERR_INVALID);
  std::vector<std::string> out;
  for (auto e : v.elements()) {
    // One element of another type refuses the whole array; an empty array gives an empty vector.
    if (!e.is_string()) return std::unexpected(VYX_ERR_INVALID);
    out.emplace_back(e.as_string());
  }
  return out;
}
std::expected<std::vector<std::uint64_t>, int32_t> json_u64s(const core::json::Value& v) {
  if (!v.is_array()) return std::unexpected(VYX_ERR_INVALID);
  std::vector<std::uint64_t> out;
  for (auto e : v.elements()) {
    auto n = json_u64(e);
    if (!n) return std::unexpected(n.error());
    out.push_back(*n);
  }
  return out;
}

// Both out pointers are written on either path, so they must not be null and a failed call leaves
// no stale pointer or length behind. The length does not count the terminating NUL.
int32_t write_json_out(std::string_view json, char** out_json, size_t* out_len) noexcept {
  char* copy = copy_c_string(json);
  if (copy == nullptr) {
    *out_json = nullptr;
    *out_len = 0;
    return VYX_ERR_INTERNAL;
  }
  *out_json = copy;
  *out_len = json.size();
  return VYX_OK;
}

void append_json_text(std::string& out, std::string_view s) { core::json::append_json_string(out, s); }

}  // namespace vyx::ffi
