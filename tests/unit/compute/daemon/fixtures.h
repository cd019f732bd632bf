#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "compute/daemon/registry.h"
#include "core/endian.h"

namespace vyx::compute::daemon::test {

inline SharedBytes text(std::string_view s) { return SharedBytes::copy_of(as_bytes(s)); }

inline mesh::identity::EntityKeypair keypair_of(std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  return mesh::identity::EntityKeypair::from_bytes(seed);
}

// A counter daemon: its state is the 8-byte count of events seen; each event's payload is
// echoed `echoes` times; a payload "fail" fails the call. `stateless` makes it answer no state,
// `snapshot_refusal` fail its snapshot with that text.
class Counter final : public MeshDaemon {
 public:
  explicit Counter(std::size_t echoes = 1, std::string kind = "counter") : echoes_(echoes), kind_(std::move(kind)) {}
  std::string_view name() const override { return kind_; }
  ProcessResult process(const CausalEvent& e) override {
    if (as_text(e.payload.view()) == "fail") return std::unexpected(DaemonError::process_failed("told to fail"));
    ++count;
    seen.push_back(e.link.sequence);
    return std::vector<SharedBytes>(echoes_, e.payload);
  }
  SnapshotResult snapshot() override {
    if (stateless) return std::nullopt;
    if (snapshot_refusal) return std::unexpected(DaemonError::snapshot_failed(*snapshot_refusal));
    Bytes out(8);
    core::store_le(out.data(), count);
    return out;
  }
  std::expected<void, DaemonError> restore(ByteView state) override {
    if (state.size() != 8) return std::unexpected(DaemonError::restore_failed("bad counter state"));
    count = core::load_le<std::uint64_t>(state.data());
    return {};
  }

  std::uint64_t count = 0;
  std::vector<std::uint64_t> seen;
  bool stateless = false;
  std::optional<std::string> snapshot_refusal;

 private:
  std::size_t echoes_;
  std::string kind_;
};

inline CausalEvent event_from(std::uint64_t origin, std::uint64_t seq, std::string_view payload = "x") {
  return {text(payload), {origin, 0, seq, 0}, 0};
}

}  // namespace vyx::compute::daemon::test
