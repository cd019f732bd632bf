// Pairs of nodes with sessions between them for the intake tests: one accepts while the other
// connects, both on real loopback sockets; handlers that record what they were given.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/endian.h"
#include "core/rt/join_handle.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/session_packet.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node::testing {

// What a handler was given, in order.
struct Recorded {
  std::uint64_t sender = 0;
  std::uint64_t session_id = 0;
  std::uint16_t subprotocol = 0;
  std::vector<Bytes> frames;
  bool staged = false;
};

class Recorder {
 public:
  intake::SubprotocolHandler handler() {
    return [this](const intake::DispatchCtx&, const intake::SessionPayload& p) {
      Recorded r{p.sender, p.session->session_id(), p.packet.header.subprotocol_id, {}, p.staged};
      for (const auto& f : transport::EventFrame::read_events(p.plaintext, p.packet.header.event_count)) {
        r.frames.emplace_back(f.view().begin(), f.view().end());
      }
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(r));
    };
  }
  std::vector<Recorded> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count() const { return seen().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Recorded> seen_;
};

class IntakeTest : public NodeTest {
 protected:
  // `initiator` connects to `responder`, which accepts; neither is started here unless the
  // caller started the initiator. The responder must not be started.
  void pair(MeshNode& initiator, MeshNode& responder) {
    auto accepted = runtime.spawn(responder.accept(initiator.node_id()));
    auto connected = rt::block_on(runtime, initiator.connect(responder.local_address(),
                                                             responder.keys().static_keypair.public_key,
                                                             responder.node_id()));
    ASSERT_TRUE(connected.has_value()) << bus::message(to_adapter_error(connected.error()));
    auto got = rt::block_on(runtime, accepted.result());
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << bus::message(to_adapter_error(got->error()));
  }

  // Seals `frames` on `from`'s session with `to` and sends it to `to`'s socket.
  static transport::SharedBytes packet(MeshNode& from, MeshNode& to, std::uint16_t subprotocol,
                                       const std::vector<Bytes>& frames, std::uint64_t stream = 7) {
    auto session = node_access::peers(from).session_of(to.node_id());
    EXPECT_TRUE(session);
    std::vector<ByteView> views(frames.begin(), frames.end());
    return intake::build_session_packet(*session, stream, subprotocol, views);
  }
  static void send(MeshNode& from, MeshNode& to, const transport::SharedBytes& p) {
    (void)node_access::transport(from).socket().try_send_to(p.view(), to.local_address());
  }
};

// `count` events of `size` bytes, numbered from `first` in their first four bytes.
inline std::vector<transport::SharedBytes> numbered_events(std::uint32_t first, std::uint32_t count,
                                                           std::size_t size) {
  std::vector<transport::SharedBytes> out;
  for (std::uint32_t k = first; k < first + count; ++k) {
    Bytes e(size, 0);
    core::store_le<std::uint32_t>(e.data(), k);
    out.push_back(transport::SharedBytes::copy_of(e));
  }
  return out;
}

}  // namespace vyx::mesh::node::testing
