#pragma once

// DirManifest: the list of every file, directory and symbolic link of a stored tree, kept as
// one blob beside the file blobs. Compact encoding, field by field:
//   version     one byte (writers write 1)
//   entries     varint count, then per entry:
//     path      varint length, UTF-8 bytes ("/"-separated name components, below the root)
//     kind      varint index: 0 File (mode varint u32, blob: varint length + encoded BlobRef)
//                             1 Dir (mode varint u32)
//                             2 Symlink (target: varint length + UTF-8 bytes)
// Entries are sorted by the bytes of their path, so a directory precedes everything below it.
// `mode` is the full st_mode (file-type bits included); `target` is the link text unjudged.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/codec.h"

namespace vyx::dirxfer {

inline constexpr std::uint8_t kDirManifestVersion = 1;

// The variants of an entry's kind, in wire index order.
namespace dir_kind {
struct File {
  std::uint32_t mode = 0;
  Bytes blob;  // an encoded BlobRef
  bool operator==(const File&) const = default;
};
struct Dir {
  std::uint32_t mode = 0;
  bool operator==(const Dir&) const = default;
};
struct Symlink {
  std::string target;
  bool operator==(const Symlink&) const = default;
};
}  // namespace dir_kind
using DirEntryKind = std::variant<dir_kind::File, dir_kind::Dir, dir_kind::Symlink>;

struct DirEntry {
  using File = dir_kind::File;
  using Dir = dir_kind::Dir;
  using Symlink = dir_kind::Symlink;

  std::string path;
  DirEntryKind kind;

  bool operator==(const DirEntry&) const = default;
};

struct DirManifest {
  std::uint8_t version = kDirManifestVersion;
  std::vector<DirEntry> entries;

  Bytes encode() const;
  // Reads the fields in order and ignores what follows the last entry. Neither the version,
  // the order, duplicate paths nor the path rules are checked here.
  static std::expected<DirManifest, core::CodecError> decode(ByteView bytes);

  bool operator==(const DirManifest&) const = default;
};

}  // namespace vyx::dirxfer
