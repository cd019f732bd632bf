/*
 * Builds errors whose factories set the kind and just the fields that kind uses, and renders them
 * as text. The message picks its prefix by kind and reads the matching field back, quoting an
 * unsafe path so that control characters in it show as escapes.
 */
#include "storage/dirxfer/error.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace vyx::dirxfer {

DirError DirError::from_io(std::error_code ec) { return from_io(ec, ec.message()); }

DirError DirError::from_io(std::error_code ec, std::string text) {
  DirError e;
  e.kind = DirErrorKind::Io;
  e.io = ec;
  e.text = std::move(text);
  return e;
}

DirError DirError::from_blob(blob::BlobError b) {
  DirError e;
  e.kind = DirErrorKind::Blob;
  e.blob = std::move(b);
  return e;
}

DirError DirError::unsafe_path(std::string_view text) {
  DirError e;
  e.kind = DirErrorKind::UnsafePath;
  e.text = std::string(text);
  return e;
}

DirError DirError::bad_manifest(std::string detail) {
  DirError e;
  e.kind = DirErrorKind::BadManifest;
  e.text = std::move(detail);
  return e;
}

std::string DirError::message() const {
  switch (kind) {
    case DirErrorKind::Io: return "dir transfer io: " + text;
    case DirErrorKind::Blob: return "dir transfer blob: " + blob.message();
    case DirErrorKind::UnsafePath: return "dir transfer: unsafe manifest path " + quote_text(text);
    case DirErrorKind::BadManifest: return "dir transfer: bad manifest: " + text;
  }
  // Reached only if kind holds a value outside the enumeration.
  return {};
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up are not below 0x20 and pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A replacement takes three bytes, so one bad byte grows the text by two; the string still grows
  // past this reserve if needed.
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    const auto ch = core::first_utf8_char(bytes);
    if (ch.valid) {
      out.append(bytes.substr(0, ch.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Skips a whole invalid sequence for its one replacement; the loop ends only if each length is
    // at least 1.
    bytes.remove_prefix(ch.length);
  }
  return out;
}

}  // namespace vyx::dirxfer
