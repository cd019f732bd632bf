/*
 * Chooses the shard clock's source on first use and keeps it for the process, so that readings and
 * their conversion agree on the unit. The counter is taken only when the processor flags allow it
 * and a spin of about 2 ms yields a plausible scale. Otherwise readings are already nanoseconds
 * and convert to themselves.
 */
#include "bus/shard/timestamp.h"

#include <x86intrin.h>

#include <fstream>
#include <string>

#include "core/clock.h"

namespace vyx::bus {

namespace {

struct Calibration {
  bool tsc = false;
  // Nanoseconds per tick as a 32.32 fixed-point factor.
  std::uint64_t mult = 1ull << 32;
};

bool invariant_tsc() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    // Spaces around both the line and the flag make this match whole words, the last flag on the
    // line included.
    auto has = [&](const char* flag) { return (" " + line + " ").find(std::string(" ") + flag + " ") != std::string::npos; };
    return has("constant_tsc") && has("nonstop_tsc");
  }
  return false;
}

Calibration calibrate() {
  Calibration c;
  if (!invariant_tsc()) return c;
  const auto mult = calibrate_tsc_scale([]() -> std::uint64_t { return core::mono_ns(); },
                                        []() -> std::uint64_t { return __rdtsc(); }, 2'000'000);
  // Above 2^40 a tick would last more than 256 ns; such a scale is refused like a failed one.
  if (mult == 0 || mult > (1ull << 40)) return c;
  c.tsc = true;
  c.mult = mult;
  return c;
}

const Calibration& calibration() {
  static const Calibration c = calibrate();
  return c;
}

}  // namespace

namespace {

struct Reading {
  std::uint64_t ns = 0;
  std::uint64_t ticks = 0;
  // The maximum doubles as the mark that no try succeeded, which the caller tests for.
  std::uint64_t spread = ~0ull;
};

// Both clocks at one moment: of a few tries, the monotonic reading whose two tick readings
// around it lie closest together, with their midpoint. A thread preempted between two reads
// (on a busy machine, for milliseconds) spoils only that try.
Reading read_both(std::uint64_t (*mono)(), std::uint64_t (*ticks)()) {
  Reading best;
  for (int i = 0; i < 32; ++i) {
    const auto before = ticks();
    const auto ns = mono();
    const auto after = ticks();
    if (after < before || after - before >= best.spread) continue;
    // Halving the difference, not the sum, cannot overflow.
    best = {ns, before + (after - before) / 2, after - before};
  }
  return best;
}

}  // namespace

std::uint64_t calibrate_tsc_scale(std::uint64_t (*mono)(), std::uint64_t (*ticks)(), std::uint64_t span_ns) {
  const auto first = read_both(mono, ticks);
  if (first.spread == ~0ull) return 0;
  while (mono() - first.ns < span_ns) {
  }
  const auto last = read_both(mono, ticks);
  if (last.spread == ~0ull || last.ticks <= first.ticks || last.ns <= first.ns) return 0;
  // 2,000,000 ns over 6,000,000 ticks gives 2^32 / 3 = 1431655765; the shift needs 128 bits once
  // the span reaches 2^32 ns.
  const auto mult = (static_cast<unsigned __int128>(last.ns - first.ns) << 32) / (last.ticks - first.ticks);
  return mult > std::numeric_limits<std::uint64_t>::max() ? 0 : static_cast<std::uint64_t>(mult);
}

std::uint64_t ShardClock::raw() noexcept { return calibration().tsc ? __rdtsc() : core::mono_ns(); }

std::uint64_t ShardClock::to_ns(std::uint64_t units) noexcept {
  const auto& c = calibration();
  if (!c.tsc) return units;
  // Rounds down: with a factor of 1431655765, 3000 ticks become 999 ns.
  const auto ns = (static_cast<unsigned __int128>(units) * c.mult) >> 32;
  return ns > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(ns);
}

bool ShardClock::uses_tsc() noexcept { return calibration().tsc; }

}  // namespace vyx::bus
