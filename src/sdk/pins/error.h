#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vyx::sdk::pins {

enum class PinStoreErrc : std::uint8_t {
  Io,         // "pin store I/O error at {path}: {detail}"
  Corrupt,    // "pin store at {path} is corrupt: {detail}"
  Untrusted,  // "pin store at {path} is not trusted: {detail}"
};

// Every failure of the pin store: the path it concerns (the pin file, its lock file when
// locking failed, or the watched directory) and a detail text.
struct PinStoreError {
  PinStoreErrc code;
  std::string path;
  std::string detail;
  std::string message() const;
};

template <class T>
using PinResult = std::expected<T, PinStoreError>;

}  // namespace vyx::sdk::pins
