/*
 * Reads and writes the JSON file of per-issuer floors, and merges entries so that a floor can grow
 * but not shrink. load hands the bytes it gets to parse_store, and load_raise_only tries a second,
 * plain read when load answers Untrusted. revoke_below combines the pieces into a change of the
 * file: lock, load, raise, save, in that order. Entries from the file and new revocations both go
 * through raise, so the larger value wins wherever it came from.
 */
#include "sdk/delegation/revocation_store.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "core/file_io.h"
#include "core/hex.h"
#include "core/json_record.h"
#include "sdk/locked_file.h"
#include "sdk/store_dir.h"

namespace vyx::sdk {

namespace fs = std::filesystem;
namespace json = core::json;
using mesh::identity::EntityId;

namespace {

// One entry as it stands in the file. The issuer stays text here, so a malformed id is found by
// parse_store after the JSON itself has been accepted, and is still reported as Corrupt.
struct StoredFloor {
  std::string issuer;
  std::uint32_t generation = 0;
};

json::Result<StoredFloor> read_stored_floor(json::Value v) {
  StoredFloor f;
  auto done = json::RecordReader::for_struct(v, "StoredFloor")
                  .objects_only()
                  .required("issuer", f.issuer)
                  .required("generation", f.generation)
                  .finish();
  if (!done) return std::unexpected(done.error());
  return f;
}

}  // namespace
}  // namespace vyx::sdk

// Lets the JSON reader build the elements of the vector in parse_store. A specialization must be
// declared in a namespace enclosing the template and before the first use that would instantiate
// it, so both sdk namespaces are closed above and reopened below; moving this under parse_store
// breaks the build.
template <>
struct vyx::core::json::FromJson<vyx::sdk::StoredFloor> {
  static Result<vyx::sdk::StoredFloor> read(Value v) { return vyx::sdk::read_stored_floor(v); }
};

namespace vyx::sdk {

namespace {

RevocationStoreError error(RevocationStoreErrc code, const fs::path& path, std::string detail) {
  return {code, path.string(), std::move(detail)};
}

std::string untrusted_reason(std::string_view problem) {
  return fmt::format("{}; the revocation store must be a regular file owned by uid {} that only its owner may write",
                     problem, ::geteuid());
}

}  // namespace

std::string RevocationStoreError::message() const {
  switch (code) {
    case RevocationStoreErrc::Io: return fmt::format("revocation store I/O at {}: {}", path, detail);
    case RevocationStoreErrc::Corrupt: return fmt::format("revocation store at {} is corrupt: {}", path, detail);
    case RevocationStoreErrc::Untrusted: return fmt::format("revocation store at {} is not trusted: {}", path, detail);
  }
  // The switch names all three codes, so only a value outside the enumeration gets here.
  return detail;
}

namespace {

// All or nothing: one undecodable issuer discards the entries already raised and returns Corrupt,
// so callers never see a partial set of floors.
std::expected<RevocationStore, RevocationStoreError> parse_store(const fs::path& path, const Bytes& bytes) {
  std::vector<StoredFloor> entries;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto read = json::read_document(text, [&](json::Value root) -> json::Result<void> {
    return json::RecordReader::for_struct(root, "RevocationFile").objects_only().defaulted("floors", entries).finish();
  });
  if (!read) return std::unexpected(error(RevocationStoreErrc::Corrupt, path, read.error().to_string()));
  RevocationStore store;
  for (const auto& entry : entries) {
    auto issuer = decode_entity_hex(entry.issuer);
    if (!issuer) return std::unexpected(error(RevocationStoreErrc::Corrupt, path, std::move(issuer.error())));
    // Going through raise instead of assigning makes the order of duplicates irrelevant:
    // generations 3 then 2 for one issuer leave 3, and so do 2 then 3.
    store.raise(*issuer, entry.generation);
  }
  return store;
}

}  // namespace

std::expected<RevocationStore, RevocationStoreError> RevocationStore::load(const fs::path& path) {
  auto bytes = read_store_file(path);
  if (!bytes) {
    if (!bytes.error().untrusted) return std::unexpected(error(RevocationStoreErrc::Io, path, std::move(bytes.error().problem)));
    return std::unexpected(error(RevocationStoreErrc::Untrusted, path, untrusted_reason(bytes.error().problem)));
  }
  // The inner optional is empty for a missing file. A file of zero bytes is present, so it goes on
  // to parse_store and fails there.
  if (!*bytes) return RevocationStore{};
  return parse_store(path, **bytes);
}

RaiseOnlyLoad RevocationStore::load_raise_only(const fs::path& path) {
  auto trusted = load(path);
  // Only Untrusted earns the second read; success, Io and Corrupt are passed on unchanged.
  if (trusted || trusted.error().code != RevocationStoreErrc::Untrusted) return {std::move(trusted), std::nullopt};
  // Read again as it is, still never through a link: only the owner or the mode failed.
  core::ReadOptions as_it_is;
  as_it_is.no_follow = true;
  auto bytes = core::read_file(path, as_it_is);
  // When the second read fails, the caller gets the first refusal, not the new read error. A parse
  // failure below is different: it replaces the refusal with Corrupt.
  if (!bytes) return {std::unexpected(std::move(trusted.error())), std::nullopt};
  auto parsed = parse_store(path, *bytes);
  if (!parsed) return {std::move(parsed), std::nullopt};
  return {std::move(parsed), std::move(trusted.error())};
}

void RevocationStore::raise(const EntityId& issuer, std::uint32_t floor) {
  // try_emplace leaves an existing entry alone, so the comparison below decides. With 5 stored,
  // raising to 3 keeps 5 and raising to 7 stores 7.
  auto [it, inserted] = floors_.try_emplace(issuer, floor);
  if (!inserted && it->second < floor) it->second = floor;
}

std::string RevocationStore::to_text() const {
  if (floors_.empty()) return "{\n  \"floors\": []\n}";
  std::string out = "{\n  \"floors\": [\n";
  std::size_t left = floors_.size();
  for (const auto& [issuer, floor] : floors_) {
    out += fmt::format("    {{\n      \"issuer\": \"{}\",\n      \"generation\": {}\n    }}", core::to_hex(issuer.bytes()), floor);
    // The count drops before the test, so the last entry gets no comma: with two entries, left
    // becomes 1 (comma), then 0 (newline only).
    out += --left > 0 ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

std::expected<void, RevocationStoreError> RevocationStore::save_atomic(const fs::path& path) const {
  if (auto w = replace_store_file(path, to_text()); !w) {
    return std::unexpected(error(RevocationStoreErrc::Io, path, std::move(w.error())));
  }
  return {};
}

std::expected<std::uint32_t, RevocationStoreError> RevocationStore::revoke_below(const fs::path& path,
                                                                                 const EntityId& issuer,
                                                                                 std::uint32_t generation) {
  // The lock must come before load. If two processes both loaded first, the later save would write
  // back a file without the floor the other had just raised.
  auto lock = SidecarLock::acquire(path);
  if (!lock) return std::unexpected(error(RevocationStoreErrc::Io, path, std::move(lock.error())));
  auto store = load(path);
  if (!store) return std::unexpected(std::move(store.error()));
  store->raise(issuer, generation);
  if (auto saved = store->save_atomic(path); !saved) return std::unexpected(std::move(saved.error()));
  // This can exceed the request: asking for 3 when the file holds 5 returns 5.
  return store->floor(issuer);
}

std::uint32_t RevocationStore::floor(const EntityId& issuer) const {
  auto it = floors_.find(issuer);
  return it == floors_.end() ? 0 : it->second;
}

void RevocationStore::apply_to(mesh::identity::RevocationRegistry& registry) const {
  for (const auto& [issuer, floor] : floors_) registry.revoke_below(issuer, floor);
}

std::expected<EntityId, std::string> decode_entity_hex(std::string_view text) {
  return decode_entity_hex_as(text, "issuer");
}

std::expected<EntityId, std::string> decode_entity_hex_as(std::string_view text, std::string_view noun) {
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (text.size() != 64) return std::unexpected(fmt::format("{} must be 64 hex chars, got {}", noun, text.size()));
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 64; i += 2) {
    const int hi = core::hex_value(text[i]);
    // Both digits are checked before they are combined, since hex_value signals a bad character
    // with a negative number. For the pair "a7", hi is 10 and lo is 7, giving 0xa7.
    if (hi < 0) return std::unexpected(fmt::format("{} has non-hex char at {}", noun, i));
    const int lo = core::hex_value(text[i + 1]);
    if (lo < 0) return std::unexpected(fmt::format("{} has non-hex char at {}", noun, i + 1));
    bytes[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return EntityId(bytes);
}

std::optional<fs::path> default_revocation_store_path() {
  auto dir = vyx_mesh_dir();
  if (!dir) return std::nullopt;
  return *dir / "delegation-revocations.json";
}

}  // namespace vyx::sdk
