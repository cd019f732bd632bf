/*
 * Fills the reliability interface with constant answers, so sending is never held back and no
 * packet is tracked. The one piece of state is the highest sequence received, which on_receive
 * raises and which no answer given through the interface depends on.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "transport/reliability.h"

namespace vyx::transport {

// The unreliable mode: every received packet is delivered, nothing is kept or resent.
class FireAndForget final : public ReliabilityMode {
 public:
  bool on_send(SharedDescriptor) override { return true; }
  bool on_receive(std::uint64_t sequence) override;
  bool is_reliable() const override { return false; }
  std::optional<Nack> build_nack() const override { return std::nullopt; }
  std::vector<SharedDescriptor> on_nack(std::uint64_t, std::uint64_t) override { return {}; }
  std::vector<SharedDescriptor> get_timed_out() override { return {}; }
  bool take_failed() override { return false; }
  std::uint64_t rx_ack_seq() const override { return 0; }
  void on_ack(std::uint64_t) override {}
  void on_ack_ranges(std::uint64_t, std::span<const SeqRange>) override {}
  std::vector<SeqRange> build_ack_ranges(std::size_t) const override { return {}; }
  bool can_send() const override { return true; }
  // The largest value stands for no limit, in step with can_send() being true at all times.
  std::size_t send_room() const override { return std::numeric_limits<std::size_t>::max(); }
  bool has_pending() const override { return false; }
  SharedDescriptor credit_probe() const override { return nullptr; }
  bool needs_timer() const override { return false; }
  std::string_view name() const override { return "fire-and-forget"; }

  std::uint64_t highest_received() const noexcept { return highest_.load(std::memory_order_relaxed); }

 private:
  // Starts at 0, so 0 means either nothing received yet or only sequence 0.
  std::atomic<std::uint64_t> highest_{0};
};

}  // namespace vyx::transport
