/*
 * Writes a manifest to its byte form and reads it back. The two functions mirror each other: the
 * order of writes in encode is the order of reads in decode, so a change to one needs the same
 * change in the other. Decoding stops at the first read that fails and returns that codec error,
 * so a partly filled manifest never reaches the caller.
 */
#include "storage/dirxfer/manifest.h"

namespace vyx::dirxfer {

namespace {
// The smallest entry on the wire: an empty path, a kind index and a one-byte field.
constexpr std::size_t kMinEntryWireBytes = 3;
}  // namespace

Bytes DirManifest::encode() const {
  Bytes out;
  core::Writer w(out);
  w.write_u8(version);
  w.write_count(entries.size());
  for (const auto& e : entries) {
    w.write_string(e.path);
    // The number written is the alternative's position in DirEntryKind, so reordering that variant
    // changes the bytes and breaks the cases in decode.
    w.write_variant(static_cast<std::uint32_t>(e.kind.index()));
    if (const auto* f = std::get_if<DirEntry::File>(&e.kind)) {
      w.write_u32(f->mode);
      w.write_bytes(f->blob);
    } else if (const auto* d = std::get_if<DirEntry::Dir>(&e.kind)) {
      w.write_u32(d->mode);
    } else {
      w.write_string(std::get<DirEntry::Symlink>(e.kind).target);
    }
  }
  return out;
}

std::expected<DirManifest, core::CodecError> DirManifest::decode(ByteView bytes) {
  core::Reader r(bytes);
  DirManifest m;
  auto version = r.read_u8();
  if (!version) return std::unexpected(version.error());
  m.version = *version;
  auto count = r.read_count();
  if (!count) return std::unexpected(count.error());
  // The count is input, not yet backed by entries, so it passes through reserve_hint instead of
  // going straight to reserve.
  m.entries.reserve(r.reserve_hint(*count, sizeof(DirEntry), kMinEntryWireBytes));
  for (std::uint64_t i = 0; i < *count; ++i) {
    DirEntry e;
    auto path = r.read_string_owned();
    if (!path) return std::unexpected(path.error());
    e.path = std::move(*path);
    auto index = r.read_variant(3);
    if (!index) return std::unexpected(index.error());
    switch (*index) {
      case 0: {
        auto mode = r.read_u32();
        if (!mode) return std::unexpected(mode.error());
        auto blob = r.read_bytes_owned();
        if (!blob) return std::unexpected(blob.error());
        e.kind = DirEntry::File{*mode, std::move(*blob)};
        break;
      }
      case 1: {
        auto mode = r.read_u32();
        if (!mode) return std::unexpected(mode.error());
        e.kind = DirEntry::Dir{*mode};
        break;
      }
      // Index 2, the link. A fourth kind needs its own case and a larger bound above.
      default: {
        auto target = r.read_string_owned();
        if (!target) return std::unexpected(target.error());
        e.kind = DirEntry::Symlink{std::move(*target)};
      }
    }
    m.entries.push_back(std::move(e));
  }
  return m;
}

}  // namespace vyx::dirxfer
