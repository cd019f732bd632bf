#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyx::core {

enum class FileErrc : std::uint8_t {
  kNotFound,        // "no such file: <path>"
  kAlreadyExists,   // "file already exists: <path>"
  kSymlinkRefused,  // "refusing to follow symbolic link: <path>"
  kNotRegularFile,  // "not a regular file: <path>"
  kInsecureMode,    // "insecure permissions on <path>: mode 0640 allows group or other access"
  kWrongOwner,      // "<path> is owned by uid <u>, not by the current user (uid <me>)"
  kTooLarge,        // "<path> is larger than the limit of <n> bytes"
  kLockTimeout,     // "timed out after <ms> ms waiting for lock on <path>"
  kIo,              // "<op> <path>: <strerror>"
  kNotAFileName,    // "<path> names no file: it is empty or ends in '/', '.' or '..'"
};

// A failed file operation: the kind, the path it concerned and, depending on the kind, the
// system call and errno (kIo), the file mode (kInsecureMode), the owning and current uids
// (kWrongOwner), the size limit (kTooLarge) or the wait in milliseconds (kLockTimeout).
struct FileError {
  FileErrc code;
  std::string path;
  std::string_view op = {};
  int sys_errno = 0;
  std::uint64_t value = 0;
  std::uint64_t value2 = 0;
};
std::string message(const FileError& e);

// Why a trust-state file was refused by a read that follows no link and requires an owner-only
// writable file ("it is a symbolic link", "it is owned by uid N", "its mode 0664 lets group or
// others write it"), or nothing when `e` is no such refusal.
std::optional<std::string> untrusted_problem(const FileError& e);

// The error for the failed call `op` on `path`, from errno: ENOENT is kNotFound, EEXIST
// kAlreadyExists, anything else kIo. Reads errno before anything can change it.
FileError file_error_from_errno(std::string_view op, const std::filesystem::path& path);

// The detail of a save refused because the next read would refuse the file for its size:
// "saving would make <path> larger than the limit of <n> bytes, so it was left as it was".
std::string saving_too_large(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace vyx::core
