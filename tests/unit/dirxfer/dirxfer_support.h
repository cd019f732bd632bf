#pragma once

// Small file helpers shared by the directory transfer tests.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vyx::dirxfer::test_files {

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), mode);
}
// Reads in blocks: a byte at a time through stream iterators, these tests' reads of their
// multi-megabyte trees took a third of the area's processor time under the sanitizers. A file
// that cannot be opened reads as empty.
inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  std::string block(std::size_t{1} << 16, '\0');
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    out.append(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  return out;
}

}  // namespace vyx::dirxfer::test_files
