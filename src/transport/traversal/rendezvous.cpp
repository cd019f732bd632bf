#include "transport/traversal/rendezvous.h"

#include "transport/traversal/address_codec.h"

namespace vyx::transport {

namespace {

template <class T>
void put_be(Bytes& out, T v) {
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

template <class T>
T get_be(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

std::optional<SocketAddress> addr_at(ByteView m, std::size_t offset) {
  return decode_addr(m.subspan(offset).first<kEncodedAddressSize>());
}

}  // namespace

std::string_view message(PunchRefusalReason r) noexcept {
  switch (r) {
    case PunchRefusalReason::kRateLimited: return "rate-limited";
    case PunchRefusalReason::kUnknownTargetReflex: return "unknown-target-reflex";
    case PunchRefusalReason::kNoSessionWithTarget: return "no-session-with-target";
    case PunchRefusalReason::kReflexMismatch: return "reflex-mismatch";
    case PunchRefusalReason::kUnspecified: break;
  }
  return "unspecified";
}

PunchRefusalReason punch_refusal_reason_from_code(std::uint8_t code) noexcept {
  return code >= 1 && code <= 4 ? static_cast<PunchRefusalReason>(code) : PunchRefusalReason::kUnspecified;
}

Bytes RendezvousMsg::encode() const {
  Bytes out;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, PunchRequest>) {
          out.push_back(kTagRequest);
          put_be(out, m.target);
          put_be(out, m.request_id);
          encode_addr(out, m.requester_reflex);
        } else if constexpr (std::is_same_v<M, PunchIntroduce>) {
          out.push_back(kTagIntroduce);
          put_be(out, m.peer);
          encode_addr(out, m.peer_reflex);
          put_be(out, m.fire_at_ms);
        } else if constexpr (std::is_same_v<M, PunchAck>) {
          out.push_back(kTagAck);
          put_be(out, m.acker);
          put_be(out, m.requester);
          put_be(out, m.request_id);
        } else {
          out.push_back(kTagRefusal);
          put_be(out, m.target);
          put_be(out, m.request_id);
          out.push_back(static_cast<std::uint8_t>(m.reason));
        }
      },
      body);
  return out;
}

std::optional<RendezvousMsg> RendezvousMsg::decode(ByteView m) {
  if (m.empty()) return std::nullopt;
  const std::uint8_t* p = m.data();
  switch (m[0]) {
    case kTagRequest: {
      if (m.size() != kRequestSize) return std::nullopt;
      auto reflex = addr_at(m, 13);
      if (!reflex) return std::nullopt;
      return RendezvousMsg{PunchRequest{get_be<std::uint64_t>(p + 1), get_be<std::uint32_t>(p + 9), *reflex}};
    }
    case kTagIntroduce: {
      if (m.size() != kIntroduceSize) return std::nullopt;
      auto reflex = addr_at(m, 9);
      if (!reflex) return std::nullopt;
      return RendezvousMsg{PunchIntroduce{get_be<std::uint64_t>(p + 1), *reflex, get_be<std::uint64_t>(p + 28)}};
    }
    case kTagAck:
      if (m.size() != kAckSize) return std::nullopt;
      return RendezvousMsg{
          PunchAck{get_be<std::uint64_t>(p + 1), get_be<std::uint64_t>(p + 9), get_be<std::uint32_t>(p + 17)}};
    case kTagRefusal:
      if (m.size() != kRefusalSize) return std::nullopt;
      return RendezvousMsg{PunchRefusal{get_be<std::uint64_t>(p + 1), get_be<std::uint32_t>(p + 9),
                                        punch_refusal_reason_from_code(p[13])}};
    default:
      return std::nullopt;
  }
}

}  // namespace vyx::transport
