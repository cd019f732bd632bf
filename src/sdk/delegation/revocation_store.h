// The delegation revocation store, "delegation-revocations.json": one JSON file per user,
// shared by every process of that user, holding a revocation floor per issuer of delegations.
// Verifiers (the renewal service, delegation gates, Python callers) load it and install its
// floors into a RevocationRegistry; floors only ever rise.
//
//   {
//     "floors": [
//       {
//         "issuer": "<64 lowercase hex digits>",
//         "generation": 3
//       }
//     ]
//   }
//
// Reading ignores unknown keys, takes an absent "floors" as empty, refuses anything but an
// object at the top and for each entry, a key given twice in one object, a missing or mistyped
// "issuer" or "generation", a generation outside 0 to 4294967295, trailing text and an empty
// file; an issuer may carry a "0x" prefix and either letter case, and an issuer listed twice
// keeps its larger generation.
//
// Trust: the file decides whose delegations are still honoured, so another local user who
// could write it could lift revocations. load opens it without following a symbolic link and
// refuses a file that is not owned by the effective user or that group or others may write.
// A missing file is an empty store (a fresh machine). Loading takes no lock: writers replace
// the file by rename, so a reader sees a whole old or a whole new file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/identity/entity_id.h"
#include "mesh/identity/revocation.h"

namespace vyx::sdk {

enum class RevocationStoreErrc : std::uint8_t {
  Io,         // "revocation store I/O at {path}: {detail}"
  Corrupt,    // "revocation store at {path} is corrupt: {detail}"
  Untrusted,  // "revocation store at {path} is not trusted: {detail}"
};

struct RevocationStoreError {
  RevocationStoreErrc code;
  std::string path;  // as given, bytes that are not UTF-8 shown as U+FFFD
  std::string detail;
  std::string message() const;
};

struct RaiseOnlyLoad;

// The floors by issuer, in ascending order of the issuer's bytes; an absent issuer has 0.
class RevocationStore {
 public:
  using Floors = std::map<mesh::identity::EntityId, std::uint32_t>;

  static std::expected<RevocationStore, RevocationStoreError> load(const std::filesystem::path& path);

  // What a verifier that only ever raises floors (a delegation gate) takes from the file; see
  // RaiseOnlyLoad.
  static RaiseOnlyLoad load_raise_only(const std::filesystem::path& path);

  // Raises `issuer`'s floor in the file at `path` to at least `generation`, under the file's
  // sidecar lock (reload, raise, replace), and returns the floor now in effect. The file is
  // rewritten also when nothing changed; a corrupt or untrusted file stops it before anything
  // is written.
  static std::expected<std::uint32_t, RevocationStoreError> revoke_below(const std::filesystem::path& path,
                                                                         const mesh::identity::EntityId& issuer,
                                                                         std::uint32_t generation);
  // Replaces the file at `path` with this store's written form ("<stem>.tmp.<pid>", renamed).
  std::expected<void, RevocationStoreError> save_atomic(const std::filesystem::path& path) const;
  // The written form: two spaces per level, entries in ascending issuer order, no final newline.
  std::string to_text() const;

  std::uint32_t floor(const mesh::identity::EntityId& issuer) const;
  void raise(const mesh::identity::EntityId& issuer, std::uint32_t floor);
  const Floors& floors() const noexcept { return floors_; }
  // Raises every floor of `registry` to this store's, in ascending issuer order; never lowers.
  void apply_to(mesh::identity::RevocationRegistry& registry) const;

 private:
  Floors floors_;
};

// load's result, except that a store which fails only the owner or mode check but parses still
// gives its floors, with that refusal in `untrusted` for the caller to report. Floors only rise,
// so whoever could write such a file can revoke more but never less, and deleting it gives no
// more than a missing store. A link, or a file that cannot be read or parsed, gives the error
// alone.
struct RaiseOnlyLoad {
  std::expected<RevocationStore, RevocationStoreError> store;
  std::optional<RevocationStoreError> untrusted;
};

// 64 hexadecimal digits of either case, optionally after "0x" (dropped when the text is at
// least two bytes long): "issuer must be 64 hex chars, got {n}" or "issuer has non-hex char
// at {i}" (the position after the prefix).
std::expected<mesh::identity::EntityId, std::string> decode_entity_hex(std::string_view text);
// The same reading, the messages naming `noun` in place of "issuer" ("device id").
std::expected<mesh::identity::EntityId, std::string> decode_entity_hex_as(std::string_view text, std::string_view noun);

// The per-user default store path, "<vyx-mesh dir>/delegation-revocations.json"; nothing when
// no data or home directory resolves. The environment variable VYX_MESH_REVOCATION_STORE is
// not read here: host tools that honour it pass its value as the path instead.
std::optional<std::filesystem::path> default_revocation_store_path();

}  // namespace vyx::sdk
