#pragma once

// Fixtures of the log tests: a runtime the calling thread is entered into (persistent files
// start their flush task on it), private directories and raw reads of the files on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/rt/runtime.h"
#include "mesh/channel/channel_name.h"
#include "storage/rezaz/file.h"
#include "storage/rezaz/manager.h"
#include "support/temp_dir.h"

namespace vyx::rezaz::test {

using vyx::test::TempDir;

inline rt::Runtime make_runtime() {
  auto r = rt::Runtime::create({.worker_threads = 2, .thread_name = "rezaz-test"});
  if (!r) std::abort();
  return std::move(*r);
}

inline mesh::channel::ChannelName name(std::string_view text) {
  auto n = mesh::channel::ChannelName::create(text);
  if (!n) std::abort();
  return *n;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(ByteView b) { return std::string(as_text(b)); }

// Reads in blocks (a byte at a time through stream iterators is slow under the sanitizers); a
// file that cannot be opened reads as empty.
inline Bytes read_raw(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  Bytes out;
  std::vector<char> block(std::size_t{1} << 16);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    out.insert(out.end(), block.data(), block.data() + in.gcount());
  }
  return out;
}

inline void write_raw(const std::filesystem::path& p, ByteView b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::vector<std::string> texts(const std::vector<RezazEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(text_of(e.bytes()));
  return out;
}

inline std::vector<std::uint64_t> seqs(const std::vector<RezazEvent>& evs) {
  std::vector<std::uint64_t> out;
  for (const auto& e : evs) out.push_back(e.seq());
  return out;
}

inline std::vector<Payload> payloads(std::initializer_list<std::string_view> items) {
  std::vector<Payload> out;
  for (auto s : items) out.emplace_back(bytes_of(s));
  return out;
}

// Everything a tail has queued right now, up to its end: events as their texts, an error as
// "!" followed by its message, the end as "<end>".
inline std::vector<std::string> drain(TailReceiver& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto item = rx.try_recv();
    if (!item) {
      if (item.error() == rt::Error::Closed) out.push_back("<end>");
      return out;
    }
    if (*item) {
      out.push_back(text_of((*item)->bytes()));
    } else {
      out.push_back("!" + item->error().message());
    }
  }
}

}  // namespace vyx::rezaz::test
