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
    auto has = [&](const char* flag) { return (" " + line + " ").find(std::string(" ") + flag + " ") != std::string::npos; };
    return has("constant_tsc") && has("nonstop_tsc");
  }
  return false;
}

Calibration calibrate() {
  Calibration c;
  if (!invariant_tsc()) return c;
  const auto ns0 = core::mono_ns();
  const auto t0 = __rdtsc();
  std::uint64_t ns1, t1;
  do {
    ns1 = core::mono_ns();
    t1 = __rdtsc();
  } while (ns1 - ns0 < 2'000'000);
  if (t1 <= t0) return c;
  const auto mult = (static_cast<unsigned __int128>(ns1 - ns0) << 32) / (t1 - t0);
  if (mult == 0 || mult > (static_cast<unsigned __int128>(1) << 40)) return c;
  c.tsc = true;
  c.mult = static_cast<std::uint64_t>(mult);
  return c;
}

const Calibration& calibration() {
  static const Calibration c = calibrate();
  return c;
}

}  // namespace

std::uint64_t ShardClock::raw() noexcept { return calibration().tsc ? __rdtsc() : core::mono_ns(); }

std::uint64_t ShardClock::to_ns(std::uint64_t units) noexcept {
  const auto& c = calibration();
  if (!c.tsc) return units;
  const auto ns = (static_cast<unsigned __int128>(units) * c.mult) >> 32;
  return ns > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(ns);
}

bool ShardClock::uses_tsc() noexcept { return calibration().tsc; }

}  // namespace vyx::bus
