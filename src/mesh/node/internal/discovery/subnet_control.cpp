/*
 * Checks signed subnet facts and applies them to the node's stores, and swaps the two halves of
 * its gateway authority state. A fact passes through length, window order, authority, signer and
 * signature checks, then the clock, before its kind selects the store that decides whether it is
 * newer. Boundaries and credential contexts share one atomic cell, so both writers go through the
 * same compare-and-swap loop, each copying the other's half from the current state. The byte
 * readers do no bounds checks and rely on the length test made before them.
 */
#include "mesh/node/internal/discovery/subnet_control.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "mesh/subnet/gateway_credentials.h"

namespace vyx::mesh::node::discovery {

namespace {

using subnet::SubnetProvisionError;
using Err = std::unexpected<SubnetProvisionError>;

// The header is kind (1), a byte that must be 1 (1), authority (32), two words (4 + 4) and signer
// (32), 74 bytes in all. Sizes include header and signature: a descriptor is 74 + 8 + 8 + 64 =
// 154, an export policy without entries 74 + 1 + 24 + 64 = 163.
constexpr std::size_t kHeader = 74;
constexpr std::size_t kSignature = 64;
constexpr std::size_t kDescriptorSize = 154;
constexpr std::size_t kGatewaySize = 202;
constexpr std::size_t kExportBase = 163;
constexpr std::size_t kFloorSize = 158;

// Little-endian: the loop starts at the highest byte, so 01 02 followed by six zeros reads as
// 0x0201, or 513. The caller must make sure that at + 8 bytes exist.
std::uint64_t u64_at(ByteView b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}
std::uint32_t u32_at(ByteView b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}
Key32 key_at(ByteView b, std::size_t at) {
  Key32 k{};
  std::memcpy(k.data(), b.data() + at, k.size());
  return k;
}

// Put in front of the signed bytes in place of the kind byte, so a signature made for one kind
// does not verify for another. Changing a tag makes the signatures made with it fail.
std::string_view domain_tag(SubnetFactKind kind) {
  switch (kind) {
    case SubnetFactKind::kDescriptor: return "vyx.subnet.descriptor.v1";
    case SubnetFactKind::kGatewayAdvertisement: return "vyx.subnet.gateway-ad.v1";
    case SubnetFactKind::kExportPolicy: return "vyx.subnet.export-policy.v1";
    case SubnetFactKind::kFloor: return "vyx.subnet.floor.v1";
  }
  return {};
}

// The header fields every fact carries.
struct Header {
  SubnetFactKind kind;
  Key32 authority;
  std::uint32_t word_a;
  std::uint32_t word_b;
  Key32 signer;
  // word_a is the subnet id and word_b the topology epoch, so facts for different epochs fall into
  // different slots.
  subnet::SubnetFactKey slot() const { return {authority, word_b, subnet::SubnetId(word_a)}; }
};

identity::Signature signature_of(ByteView fact) {
  identity::Signature s{};
  std::memcpy(s.data(), fact.data() + fact.size() - kSignature, kSignature);
  return s;
}

}  // namespace

std::string_view kind_name(SubnetFactKind kind) noexcept {
  switch (kind) {
    case SubnetFactKind::kDescriptor: return "descriptor";
    case SubnetFactKind::kGatewayAdvertisement: return "gateway_advertisement";
    case SubnetFactKind::kExportPolicy: return "export_policy";
    case SubnetFactKind::kFloor: return "revocation_floor";
  }
  return "";
}

std::expected<SubnetFactApplied, SubnetProvisionError> apply_subnet_control_fact(const SubnetState& subnets,
                                                                                ByteView fact,
                                                                                std::uint64_t now) {
  // Decoding.
  if (fact.empty() || fact[0] < 1 || fact[0] > 4) return Err(SubnetProvisionError::InvalidFormat);
  const auto kind = static_cast<SubnetFactKind>(fact[0]);
  std::size_t expected = 0;
  std::size_t entries = 0;
  switch (kind) {
    case SubnetFactKind::kDescriptor: expected = kDescriptorSize; break;
    case SubnetFactKind::kGatewayAdvertisement: expected = kGatewaySize; break;
    case SubnetFactKind::kFloor: expected = kFloorSize; break;
    case SubnetFactKind::kExportPolicy:
      // The length must be tested before the entry count at byte 74 is read. With 2 entries the
      // fact has to be 163 + 16 = 179 bytes, and its seq starts at 74 + 1 + 16 = 91.
      if (fact.size() < kExportBase) return Err(SubnetProvisionError::InvalidFormat);
      entries = fact[kHeader];
      if (entries > subnet::SubnetExportPolicy::kMaxEntries) return Err(SubnetProvisionError::InvalidFormat);
      expected = kExportBase + 8 * entries;
      break;
  }
  // An exact match, so trailing bytes are refused too, and the fixed offsets read from here on lie
  // inside the fact.
  if (fact.size() != expected || fact[1] != 1) return Err(SubnetProvisionError::InvalidFormat);
  const Header h{kind, key_at(fact, 2), u32_at(fact, 34), u32_at(fact, 38), key_at(fact, 42)};
  const std::size_t tail = kHeader + 1 + 8 * entries;  // seq, valid_from, valid_until of an export policy
  std::uint64_t valid_from = 0, valid_until = 0;
  if (kind == SubnetFactKind::kGatewayAdvertisement) {
    valid_from = u64_at(fact, 122);
    valid_until = u64_at(fact, 130);
  } else if (kind == SubnetFactKind::kExportPolicy) {
    valid_from = u64_at(fact, tail + 8);
    valid_until = u64_at(fact, tail + 16);
  }
  const bool windowed = kind == SubnetFactKind::kGatewayAdvertisement || kind == SubnetFactKind::kExportPolicy;
  if (windowed && valid_from >= valid_until) return Err(SubnetProvisionError::InvalidValidityWindow);

  // The authority, the signer and the signature.
  const auto& authorities = subnets.subnet_authorities() ? *subnets.subnet_authorities()
                                                       : std::vector<subnet::SubnetAuthorityConfig>{};
  auto authority = std::find_if(authorities.begin(), authorities.end(),
                                [&](const auto& a) { return a.authority == h.authority; });
  // An authority configured without roots is reported as unknown, since no signer could match it.
  if (authority == authorities.end() || authority->roots.empty()) return Err(SubnetProvisionError::UnknownAuthority);
  if (std::find(authority->roots.begin(), authority->roots.end(), h.signer) == authority->roots.end()) {
    return Err(SubnetProvisionError::IssuerNotAuthorized);
  }
  const std::string_view tag = domain_tag(kind);
  Bytes message(tag.begin(), tag.end());
  // Leaves out the kind byte, which the tag stands for, and the signature itself; all bytes
  // between them are covered.
  message.insert(message.end(), fact.begin() + 1, fact.end() - kSignature);
  const identity::EntityId signer(h.signer);
  if (signer.verify(message, signature_of(fact)) != identity::VerifyOutcome::Valid) {
    return Err(SubnetProvisionError::InvalidSignature);
  }
  if (windowed) {
    // Both ends saturate instead of wrapping. A window of 1000 to 2000 is accepted from 940 up to
    // and including 2059, while a valid_from of 30 gives a lower bound of 0.
    const std::uint64_t from = valid_from > kSubnetFactSkewSecs ? valid_from - kSubnetFactSkewSecs : 0;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t until = valid_until > max - kSubnetFactSkewSecs ? max : valid_until + kSubnetFactSkewSecs;
    if (now < from) return Err(SubnetProvisionError::NotYetValid);
    if (now >= until) return Err(SubnetProvisionError::Expired);
  }

  // Monotonic application.
  const auto slot = h.slot();
  bool applied = false;
  switch (kind) {
    case SubnetFactKind::kDescriptor: {
      subnet::SubnetDescriptor d{1, h.authority, slot.subnet, h.word_b, h.signer, u64_at(fact, 74), u64_at(fact, 82),
                                 signature_of(fact)};
      applied = subnets.subnet_control()->apply_monotonic(slot, d);
      break;
    }
    case SubnetFactKind::kGatewayAdvertisement: {
      subnet::GatewayAdvertisement g;
      g.authority = h.authority;
      g.subnet = slot.subnet;
      g.topology_epoch = h.word_b;
      g.signer = h.signer;
      std::memcpy(g.body.data(), fact.data() + 74, g.body.size());
      g.seq = u64_at(fact, 114);
      g.valid_from = valid_from;
      g.valid_until = valid_until;
      g.signature = signature_of(fact);
      applied = subnets.subnet_control()->apply_monotonic(slot, g);
      break;
    }
    case SubnetFactKind::kExportPolicy: {
      subnet::SubnetExportPolicy p;
      p.authority = h.authority;
      p.subnet = slot.subnet;
      p.topology_epoch = h.word_b;
      p.signer = h.signer;
      for (std::size_t i = 0; i < entries; ++i) p.entries.push_back(u64_at(fact, kHeader + 1 + 8 * i));
      p.seq = u64_at(fact, tail);
      p.valid_from = valid_from;
      p.valid_until = valid_until;
      p.signature = signature_of(fact);
      applied = subnets.subnet_control()->apply_monotonic(slot, p);
      break;
    }
    case SubnetFactKind::kFloor: {
      applied = subnets.subnet_floors()->apply_floor(slot, u64_at(fact, 78), u32_at(fact, 74));
      // Runs only once the floor has been raised, and takes the epoch from the registry after that
      // update, not from the fact. A floor that was not applied leaves the session contexts alone.
      if (applied) subnets.subnet_contexts()->remove_stale(h.authority, subnets.subnet_floors()->auth_epoch(h.authority));
      break;
    }
  }
  return SubnetFactApplied{kind, applied};
}

void publish_authority_member(
    std::atomic<std::shared_ptr<const subnet::SubnetGatewayAuthorityState>>& cell,
    const std::function<subnet::SubnetGatewayAuthorityState(const subnet::SubnetGatewayAuthorityState&)>& update,
    const std::function<void(std::uint64_t)>& observer) {
  // A failed exchange reloads `current` with the state that won, so the next round builds on it
  // and the other writer's change is kept. `update` can therefore run several times and must give
  // a full result each time, without using up what it captured. An empty cell is treated as a
  // default state.
  auto current = cell.load();
  while (true) {
    static const subnet::SubnetGatewayAuthorityState kEmpty{};
    auto next = std::make_shared<const subnet::SubnetGatewayAuthorityState>(update(current ? *current : kEmpty));
    if (observer) observer(1);
    if (cell.compare_exchange_strong(current, std::move(next))) return;
  }
}

void declare_subnet_boundaries(SubnetState& subnets, const Key32& authority, std::uint32_t topology_epoch,
                               std::vector<std::uint32_t> boundaries) {
  std::vector<subnet::SubnetId> ids;
  ids.reserve(boundaries.size());
  for (std::uint32_t b : boundaries) ids.emplace_back(b);
  auto declaration = std::make_shared<const subnet::SubnetBoundarySet>(
      subnet::SubnetBoundarySet::create(authority, topology_epoch, std::move(ids)));
  // Carries over the contexts of whatever state is current at the swap, so credentials installed
  // concurrently are not lost. The declaration is built once, outside the loop, and shared by the
  // retries.
  publish_authority_member(
      *subnets.subnet_gateway_authority(),
      [&](const subnet::SubnetGatewayAuthorityState& s) { return subnet::SubnetGatewayAuthorityState{s.contexts, declaration}; },
      {});
}

std::expected<void, subnet::SubnetProvisionError> install_gateway_credentials(SubnetState& subnets,
                                                                             const Key32& entity_id,
                                                                             std::span<const Bytes> sets,
                                                                             std::uint64_t now_secs) {
  static const std::vector<subnet::SubnetAuthorityConfig> kNone;
  const subnet::GatewayNodeView view{
      .authorities = subnets.subnet_authorities() ? *subnets.subnet_authorities() : kNone,
      .entity_id = entity_id,
      .own_subnet = subnets.local_subnet(),
      .topology_epoch = subnets.topology_epoch()->load(std::memory_order_acquire),
      .floors = subnets.subnet_floors().get(),
      .now_secs = now_secs,
  };
  // Verification finishes before the cell is touched, which is why an error leaves the installed
  // contexts as they were. It works with the topology epoch loaded above; a later change of the
  // epoch does not reach it.
  auto contexts = subnet::verify_gateway_credentials(sets, view);
  if (!contexts) return std::unexpected(contexts.error());
  // The contexts are copied, not moved, because a lost exchange calls the lambda again.
  publish_authority_member(
      *subnets.subnet_gateway_authority(),
      [&](const subnet::SubnetGatewayAuthorityState& s) { return subnet::SubnetGatewayAuthorityState{*contexts, s.boundaries}; },
      {});
  return {};
}

}  // namespace vyx::mesh::node::discovery
