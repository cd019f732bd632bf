// The file discipline of organisation trust state: authority files and the revocation state
// file are opened without following a final symbolic link and must be regular files; the
// directories that hold key material must be ones no other local account can change.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/bytes.h"
#include "core/file_io.h"

namespace vyx::mesh::org {

// A failed file-system call: the errno (0 for a refusal made here) and the text shown to
// the operator, the system's description with its error number ("No such file or directory
// (os error 2)") or one of the refusals below.
struct FileFailure {
  int sys_errno = 0;
  std::string text;
  bool not_found() const noexcept;
};

// "<strerror> (os error <n>)".
std::string os_error_text(int err);

// The path as the operator reads it: its bytes as UTF-8, each ill-formed part replaced by
// U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Opens path read-only, close-on-exec, without following a final symbolic link and without
// waiting on a FIFO. A final symbolic link is refused with "refusing symlink: authority files
// must be regular files", anything else that is not a regular file with "refusing non-regular
// file: authority files must be regular files"; a missing file stays a not-found failure.
std::expected<core::OpenFile, FileFailure> open_regular_nofollow(const std::filesystem::path& path);

// open_regular_nofollow, then the whole file.
std::expected<Bytes, FileFailure> read_regular_nofollow(const std::filesystem::path& path);

}  // namespace vyx::mesh::org
