#include "sdk/delegation/revocation_store.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "core/file_io.h"
#include "core/hex.h"
#include "core/json_record.h"
#include "sdk/store_dir.h"

namespace vyx::sdk {

namespace fs = std::filesystem;
namespace json = core::json;
using mesh::identity::EntityId;

namespace {

struct StoredFloor {
  std::string issuer;
  std::uint32_t generation = 0;
};

json::Result<StoredFloor> read_stored_floor(json::Value v) {
  StoredFloor f;
  auto done = json::RecordReader::for_struct(v, "StoredFloor")
                  .required("issuer", f.issuer)
                  .required("generation", f.generation)
                  .finish();
  if (!done) return std::unexpected(done.error());
  return f;
}

}  // namespace
}  // namespace vyx::sdk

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

std::string file_error_text(const core::FileError& e) {
  return e.sys_errno != 0 ? std::string(std::strerror(e.sys_errno)) : core::message(e);
}

}  // namespace

std::string RevocationStoreError::message() const {
  switch (code) {
    case RevocationStoreErrc::Io: return fmt::format("revocation store I/O at {}: {}", path, detail);
    case RevocationStoreErrc::Corrupt: return fmt::format("revocation store at {} is corrupt: {}", path, detail);
    case RevocationStoreErrc::Untrusted: return fmt::format("revocation store at {} is not trusted: {}", path, detail);
  }
  return detail;
}

std::expected<RevocationStore, RevocationStoreError> RevocationStore::load(const fs::path& path) {
  core::ReadOptions options;
  options.no_follow = true;
  options.require_owner_write_only = true;
  auto bytes = core::read_file(path, options);
  if (!bytes) {
    const core::FileError& e = bytes.error();
    if (auto problem = core::untrusted_problem(e)) {
      return std::unexpected(error(RevocationStoreErrc::Untrusted, path, untrusted_reason(*problem)));
    }
    switch (e.code) {
      case core::FileErrc::kNotFound: return RevocationStore{};
      default: return std::unexpected(error(RevocationStoreErrc::Io, path, file_error_text(e)));
    }
  }
  std::vector<StoredFloor> entries;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto read = json::read_document(text, [&](json::Value root) -> json::Result<void> {
    return json::RecordReader::for_struct(root, "RevocationFile").defaulted("floors", entries).finish();
  });
  if (!read) return std::unexpected(error(RevocationStoreErrc::Corrupt, path, read.error().to_string()));
  RevocationStore store;
  for (const auto& entry : entries) {
    auto issuer = decode_entity_hex(entry.issuer);
    if (!issuer) return std::unexpected(error(RevocationStoreErrc::Corrupt, path, std::move(issuer.error())));
    auto [it, inserted] = store.floors_.try_emplace(*issuer, entry.generation);
    if (!inserted && it->second < entry.generation) it->second = entry.generation;
  }
  return store;
}

std::uint32_t RevocationStore::floor(const EntityId& issuer) const {
  auto it = floors_.find(issuer);
  return it == floors_.end() ? 0 : it->second;
}

void RevocationStore::apply_to(mesh::identity::RevocationRegistry& registry) const {
  for (const auto& [issuer, floor] : floors_) registry.revoke_below(issuer, floor);
}

std::expected<EntityId, std::string> decode_entity_hex(std::string_view text) {
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (text.size() != 64) return std::unexpected(fmt::format("issuer must be 64 hex chars, got {}", text.size()));
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 64; i += 2) {
    const int hi = core::hex_value(text[i]);
    if (hi < 0) return std::unexpected(fmt::format("issuer has non-hex char at {}", i));
    const int lo = core::hex_value(text[i + 1]);
    if (lo < 0) return std::unexpected(fmt::format("issuer has non-hex char at {}", i + 1));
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
