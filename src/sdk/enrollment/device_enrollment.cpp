/*
 * Stores a device's signing seed, delegation chain, rendezvous and enrollment time as one JSON
 * file, and reads them back. save builds the text in memory, writes it under a fresh temporary
 * name and renames that over the target. load_allowing_insecure checks the opened file before
 * reading it, then decodes seed and chain in turn, wiping each text or buffer that held the seed
 * once it has been used. is_valid and needs_renewal work on the loaded object alone and do not
 * touch the file.
 */
#include "sdk/enrollment/device_enrollment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include "core/file_io.h"
#include "core/hex.h"
#include "core/json_record.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "crypto/secret.h"
#include "mesh/identity/token_chain.h"
#include "sdk/locked_file.h"

namespace vyx::sdk {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

// The raw fields of the file, before any hex is decoded. device_seed holds the secret as text, so
// load wipes it right after decoding it.
struct EnrollmentFileFields {
  std::string device_seed;
  std::string chain;
  std::string rendezvous;
  std::uint64_t enrolled_at = 0;
};

DeviceEnrollmentError io(const fs::path& path, std::string detail) {
  return {DeviceEnrollmentErrc::Io, path.string(), std::move(detail)};
}
DeviceEnrollmentError corrupt(const fs::path& path, std::string detail) {
  return {DeviceEnrollmentErrc::Corrupt, path.string(), std::move(detail)};
}

// Shared by all saves of this process, whatever their path, so two threads saving at once draw
// different numbers and so different temporary names.
std::atomic<std::uint64_t> g_save_sequence{0};

// Texts that held the seed are wiped before they are freed.
void wipe(std::string& s) noexcept {
  // Covers size() bytes, not the capacity, so it has to run while the string still has its full
  // length, before it is cleared or moved from.
  crypto::secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
}

// The reader's text without the value it found: in this file that value may be the seed, or
// part of it where damage has moved its quotes.
std::string secret_free_text(const json::Error& e) {
  // Rebuilding the error from its code and position alone drops the detail. Codes not listed are
  // printed in full, so a new code whose text quotes the value found must be added to this list.
  switch (e.code()) {
    case json::ErrorCode::InvalidType:
    case json::ErrorCode::InvalidValue:
    case json::ErrorCode::InvalidLength:
    case json::ErrorCode::UnknownVariant:
    case json::ErrorCode::NoMatchingVariant:
    case json::ErrorCode::Custom: return json::Error(e.code(), e.position()).to_string();
    default: return e.to_string();
  }
}

// Saves that collide with something already at their temporary name move on; past this many
// the folder is taken to be hostile.
constexpr int kTemporaryAttempts = 256;

}  // namespace

std::string DeviceEnrollmentError::message() const {
  switch (code) {
    case DeviceEnrollmentErrc::Io: return fmt::format("device enrollment I/O at {}: {}", path, detail);
    case DeviceEnrollmentErrc::Corrupt: return fmt::format("device enrollment at {} is corrupt: {}", path, detail);
  }
  return detail;
}

std::expected<void, DeviceEnrollmentError> DeviceEnrollment::save(const fs::path& path) const {
  auto seed = device.keypair()->try_secret_bytes();
  // A keypair may hold only its public half; without the seed the file could not restore the
  // device, so nothing is written.
  if (!seed) return std::unexpected(io(path, "signer keypair is public-only"));
  if (!core::is_valid_utf8(rendezvous)) return std::unexpected(io(path, "serialize device enrollment: rendezvous is not valid UTF-8"));
  // A bare file name has an empty parent path and needs no folder created.
  if (const fs::path dir = path.parent_path(); !dir.empty()) {
    if (auto made = core::create_dirs(dir); !made) return std::unexpected(io(path, file_error_text(made.error())));
  }
  std::string text = "{\"device_seed\":\"" + enrollment::hex_lower(seed->view()) + "\",\"chain\":\"" +
                     enrollment::hex_lower(chain.chain().to_bytes()) + "\",\"rendezvous\":";
  // The rendezvous is free text and needs JSON escaping; the hex fields contain only digits and
  // letters and are joined in directly.
  json::append_json_string(text, rendezvous);
  text += fmt::format(",\"enrolled_at\":{}}}", enrolled_at);
  // A file no load would take must not replace the one there: the device would lose its key.
  if (const std::uint64_t limit = core::ReadOptions{}.max_size; text.size() > limit) {
    wipe(text);
    return std::unexpected(io(path, core::saving_too_large(path, limit)));
  }

  // A save killed before its rename leaves its copy of the seed: those of processes that are
  // gone are removed, once per process.
  core::remove_files_of_gone_processes_once(fs::path(path).replace_extension("tmp."), true);
  // The extension is replaced, not appended: for "device.json" in process 42 the first name is
  // "device.tmp.42.0". It starts with the same "device.tmp." prefix the cleanup above is given, so
  // the two must change together.
  const std::string stem_prefix = "tmp." + std::to_string(::getpid()) + ".";
  fs::path temp;
  // Starts out as a collision only because it needs a value; the first attempt overwrites it. If
  // every attempt collides, the last such error is what gets reported.
  std::expected<void, core::FileError> written = std::unexpected(core::FileError{core::FileErrc::kAlreadyExists, path.string()});
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    temp = path;
    temp.replace_extension(stem_prefix + std::to_string(g_save_sequence.fetch_add(1)));
    // Exclusive creation fails when the name exists, so a file or link already there is not
    // written through. The owner-only mode is given at creation, which lets the renamed file pass
    // the mode check on load.
    written = core::write_new_file(temp, as_bytes(text), core::kOwnerOnlyFileMode, core::CreateMode::kExclusive);
    if (written || written.error().code != core::FileErrc::kAlreadyExists) break;
  }
  // Wiped before the result is looked at, so the failure return below is covered too.
  wipe(text);
  if (!written) return std::unexpected(io(path, file_error_text(written.error())));
  if (auto renamed = core::rename_durably(temp, path); !renamed) {
    // The temporary file is removed only when the rename itself was the step that failed. An error
    // from any other step is still returned as Io, with the file left alone.
    if (renamed.error().op == "rename") ::unlink(temp.c_str());
    return std::unexpected(io(path, os_text(renamed.error().sys_errno)));
  }
  return {};
}

std::expected<std::optional<DeviceEnrollment>, DeviceEnrollmentError> DeviceEnrollment::load_allowing_insecure(
    const fs::path& path, bool allow_insecure) {
  const std::string shown = path.string();
  int raw = -1;
  do {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
    // below then refuses it.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // No file means not enrolled, which is a success with an empty optional. Callers have to test
    // both the expected and the optional.
    if (errno == ENOENT) return std::optional<DeviceEnrollment>{};
    return std::unexpected(io(path, fmt::format("cannot read {}: {}", shown, os_text(errno))));
  }
  core::Fd fd(raw);
  struct stat st{};
  // Asks the open descriptor, not the path, so the checks and the read concern the same file even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io(path, fmt::format("cannot read {}: {}", shown, os_text(errno))));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(io(path, fmt::format("{} is not a regular file; refusing to read secret material from it "
                                                "(kind: not_regular_file)",
                                                shown)));
  }
  // allow_insecure lifts only the owner and mode checks; the file type and size limits still
  // apply.
  if (!allow_insecure) {
    if (st.st_uid != ::geteuid()) {
      return std::unexpected(io(path, fmt::format("{} is owned by uid {}, not by this process (uid {}); refusing to trust "
                                                  "secret material supplied by another user (kind: foreign_owner)",
                                                  shown, st.st_uid, ::geteuid())));
    }
    // Any group or other bit is enough to refuse: 0640 & 077 leaves 040, while 0600 and 0400 leave
    // 0.
    if ((st.st_mode & 077) != 0) {
      return std::unexpected(io(path, fmt::format("{} has mode 0o{:o}; it holds secret material and must not be group- or "
                                                  "world-accessible. Run `chmod 600 {}` (kind: permissive_mode)",
                                                  shown, st.st_mode & 0777, shown)));
    }
  }
  // Read straight into one buffer sized once, so that no copy of the seed is left behind by a
  // regrowth, and no larger than any file of ours: a huge one is refused before it is read.
  const std::uint64_t limit = core::ReadOptions{}.max_size;
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(io(path, core::message(core::FileError{.code = core::FileErrc::kTooLarge, .path = shown, .value = limit})));
  }
  // One byte more than fstat reported, to notice growth: a 200-byte file gets 201 bytes, and
  // filling all of them means it grew. A file that shrank ends early and is cut to what was read,
  // leaving the parser to judge it.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because the calls that follow may overwrite it.
      const int err = errno;
      wipe(text);
      return std::unexpected(io(path, fmt::format("cannot read {}: {}", shown, os_text(err))));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  fd.close();
  if (got == text.size()) {  // it grew since fstat: not a file a writer of ours left
    wipe(text);
    return std::unexpected(corrupt(path, "the file changed while it was read"));
  }
  text.resize(got);

  EnrollmentFileFields f;
  auto read = json::read_document(text, [&](json::Value root) -> json::Result<void> {
    return json::RecordReader::for_struct(root, "DeviceEnrollmentFile")
        .required("device_seed", f.device_seed)
        .required("chain", f.chain)
        .required("rendezvous", f.rendezvous)
        .required("enrolled_at", f.enrolled_at)
        .finish();
  });
  // The fields own their copies by now, so the text can go before success is checked, which covers
  // both outcomes.
  wipe(text);
  if (!read) return std::unexpected(corrupt(path, secret_free_text(read.error())));
  auto seed = enrollment::hex_to_vec(f.device_seed);
  wipe(f.device_seed);
  if (!seed) return std::unexpected(corrupt(path, "device_seed is not valid hex"));
  auto identity = Identity::from_bytes(*seed);
  // By this point the identity has been built or refused, and neither path needs the decoded bytes
  // again.
  crypto::secure_wipe(*seed);
  if (!identity) return std::unexpected(corrupt(path, "device_seed is not a 32-byte ed25519 seed"));
  auto chain_bytes = enrollment::hex_to_vec(f.chain);
  if (!chain_bytes) return std::unexpected(corrupt(path, "chain is not valid hex"));
  auto chain = mesh::identity::TokenChain::from_bytes(*chain_bytes);
  if (!chain) return std::unexpected(corrupt(path, "chain: " + mesh::identity::message(chain.error())));
  // Bytes that decode to a chain without tokens are refused as well, so a loaded enrollment has at
  // least one token.
  if (chain->tokens().empty()) return std::unexpected(corrupt(path, "chain: " + mesh::identity::message(mesh::identity::TokenError::InvalidFormat)));
  return std::optional<DeviceEnrollment>(
      DeviceEnrollment{std::move(*identity), DelegationChain(std::move(*chain)), std::move(f.rendezvous), f.enrolled_at});
}

bool DeviceEnrollment::is_valid(const mesh::identity::RevocationRegistry& revocations, std::chrono::seconds skew,
                                mesh::identity::UnixSecondsFn now) const {
  // The root passed in is the chain's own, so true means the chain verifies from the root it names
  // down to this device's key. A caller that expects a particular root has to compare it
  // separately.
  return chain.verify(device.keypair()->entity_id(), chain.root(), revocations, skew, now).has_value();
}

bool DeviceEnrollment::needs_renewal(std::uint64_t window, std::uint64_t now) const noexcept {
  // The sum is capped because unsigned addition would wrap to a small number and hide a due
  // renewal. With now 1000 and window 300, reach is 1300: an expiry of 1300 needs renewal, 1301
  // does not.
  const std::uint64_t reach = now > UINT64_MAX - window ? UINT64_MAX : now + window;
  return reach >= expires_at();
}

namespace enrollment {

std::string hex_lower(ByteView bytes) { return core::to_hex(bytes); }

// Accepts any even number of digits, so "" and "0x" both give an empty result rather than a
// failure; callers check the length or content themselves. Nothing means an odd count or a
// character that is not hex.
std::optional<Bytes> hex_to_vec(std::string_view text) {
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = core::hex_value(text[2 * i]);
    const int lo = core::hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace enrollment

}  // namespace vyx::sdk
