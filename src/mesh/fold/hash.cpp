/*
 * Mixes one random seed into both hashes; the function-local static is initialised once even when
 * threads race to it, so equal keys hash alike until the process ends.
 */
#include "mesh/fold/hash.h"

#include "core/random.h"
#include "core/sharded_map.h"
#include "crypto/xxh3.h"

namespace vyx::mesh::fold {

std::uint64_t process_hash_seed() noexcept {
  static const std::uint64_t seed =
      core::random_u64("fold::process_hash_seed", "aborting rather than hash peer keys unseeded");
  return seed;
}

std::size_t SeededHash::operator()(std::string_view text) const noexcept {
  return crypto::xxh3_64(text, process_hash_seed());
}

std::size_t SeededHash::operator()(std::uint64_t value) const noexcept {
  return core::mix_hash(value ^ process_hash_seed());
}

}  // namespace vyx::mesh::fold
