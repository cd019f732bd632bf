// Session packets attributed to a peer session: the length rule, opening under the session's
// receive key, the replay check (a counter is recorded only once its packet opened, so forged
// and corrupted packets never move the window, and a packet that is not new is dropped before
// any handler sees it) and the hand-off by subprotocol id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "mesh/node/internal/intake/dispatch.h"
#include "transport/header.h"
#include "transport/session.h"

namespace vyx::mesh::node::intake {

// Why a session packet went no further; kDelivered when a handler took it.
enum class PacketOutcome : std::uint8_t {
  kDelivered,
  kLength,         // the sealed payload is not payload_len + 16 bytes
  kNotAuthentic,   // it does not open under the session key
  kReplay,         // its counter was seen already or lies below the window
  kUnknownId,      // the subprotocol id is not in the table, or has no handler
  kStagedRefused,  // a staged session may carry only the capability announcement
  kNoRoom,         // a reliable stream's piece that starts a message the assembly has no room for
};

// Never fails and never answers; the caller stamps the session's activity afterwards.
PacketOutcome process_local_packet(const DispatchCtx& ctx, transport::ParsedPacket&& packet, std::uint64_t sender,
                                   const std::shared_ptr<transport::VyxSession>& session, bool staged = false);
// The same for a packet already opened under `session` (its length checked, its payload
// moved out): `plain` is its plaintext, or empty when it did not open. `placed`: the plaintext
// is the packet's one event itself, opened where its pull takes it in (SessionPayload::placed).
PacketOutcome process_opened_packet(const DispatchCtx& ctx, transport::ParsedPacket&& packet,
                                    std::optional<transport::SharedBytes> plain, std::uint64_t sender,
                                    const std::shared_ptr<transport::VyxSession>& session, bool staged,
                                    bool placed = false);

}  // namespace vyx::mesh::node::intake

namespace vyx::mesh::node::intake {

// One sealed packet of `events` on the session's stream `stream_id` (its next transmit sequence
// number, the stream created when absent), built from the session's pool of builders.
transport::SharedBytes build_session_packet(transport::VyxSession& session, std::uint64_t stream_id,
                                            std::uint16_t subprotocol, std::span<const ByteView> events,
                                            std::uint8_t flags = 0);

}  // namespace vyx::mesh::node::intake
