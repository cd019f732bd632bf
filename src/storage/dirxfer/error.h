#pragma once

// DirError: the one error of storing and fetching directory trees. Every input/output failure
// is an Io, every blob-store failure a Blob, each carried unwrapped.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "storage/blob/error.h"

namespace vyx::dirxfer {

enum class DirErrorKind : std::uint8_t {
  Io = 0,           // "dir transfer io: " + the error's text
  Blob = 1,         // "dir transfer blob: " + the BlobError's message
  UnsafePath = 2,   // "dir transfer: unsafe manifest path " + the quoted text
  BadManifest = 3,  // "dir transfer: bad manifest: " + the detail
};

struct DirError {
  DirErrorKind kind = DirErrorKind::Io;
  std::error_code io;      // Io: the error's kind
  std::string text;        // Io: its text; UnsafePath: the path or target; BadManifest: the detail
  blob::BlobError blob;    // Blob

  static DirError from_io(std::error_code ec);
  static DirError from_io(std::error_code ec, std::string text);
  static DirError from_errno(int err) { return from_io(std::error_code(err, std::generic_category())); }
  static DirError from_blob(blob::BlobError e);
  static DirError unsafe_path(std::string_view text);
  static DirError bad_manifest(std::string detail);

  std::string message() const;
  bool operator==(const DirError&) const = default;
};

// `text` in double quotes, with backslash escapes for quotes, backslashes and control
// characters (\t, \n, \r, \0, else \u{hex}).
std::string quote_text(std::string_view text);

// `bytes` with each invalid UTF-8 sequence (its maximal subpart) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vyx::dirxfer
