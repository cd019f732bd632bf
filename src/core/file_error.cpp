#include "core/file_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vyx::core {

std::optional<std::string> untrusted_problem(const FileError& e) {
  switch (e.code) {
    case FileErrc::kSymlinkRefused: return std::string("it is a symbolic link");
    case FileErrc::kWrongOwner: return fmt::format("it is owned by uid {}", e.value);
    case FileErrc::kInsecureMode: return fmt::format("its mode {:04o} lets group or others write it", e.value);
    default: return std::nullopt;
  }
}

std::string message(const FileError& e) {
  switch (e.code) {
    case FileErrc::kNotFound: return fmt::format("no such file: {}", e.path);
    case FileErrc::kAlreadyExists: return fmt::format("file already exists: {}", e.path);
    case FileErrc::kSymlinkRefused:
      return fmt::format("refusing to follow symbolic link: {}", e.path);
    case FileErrc::kNotRegularFile: return fmt::format("not a regular file: {}", e.path);
    case FileErrc::kInsecureMode:
      return fmt::format("insecure permissions on {}: mode {:04o} allows group or other access",
                         e.path, e.value);
    case FileErrc::kWrongOwner:
      return fmt::format("{} is owned by uid {}, not by the current user (uid {})", e.path,
                         e.value, e.value2);
    case FileErrc::kTooLarge:
      return fmt::format("{} is larger than the limit of {} bytes", e.path, e.value);
    case FileErrc::kLockTimeout:
      return fmt::format("timed out after {} ms waiting for lock on {}", e.value, e.path);
    case FileErrc::kIo:
      return fmt::format("{} {}: {}", e.op, e.path, std::strerror(e.sys_errno));
    case FileErrc::kNotAFileName:
      return fmt::format("'{}' names no file: it is empty or ends in '/', '.' or '..'", e.path);
  }
  return fmt::format("file error: {}", e.path);
}

FileError file_error_from_errno(std::string_view op, const std::filesystem::path& path) {
  const int err = errno;
  FileErrc code = FileErrc::kIo;
  if (err == ENOENT) code = FileErrc::kNotFound;
  if (err == EEXIST) code = FileErrc::kAlreadyExists;
  return FileError{code, path.string(), op, err};
}

std::string saving_too_large(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return fmt::format("saving would make {} larger than the limit of {} bytes, so it was left as it was", path.string(),
                     max_bytes);
}

}  // namespace vyx::core
