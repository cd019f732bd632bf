// The message numbers of the events a node sends in pieces outside any reliable stream, kept so
// that a copy of an event sent again to the same peer is cut under the number of the copy before
// it. The peer gathers the pieces of a message until none came for its time-out (30 s) and takes
// each byte once: what one copy lost, the next one's pieces fill. Under a number of its own every
// copy had to arrive whole by itself, which past a few hundred pieces over a path that loses a
// few percent of its datagrams hardly one ever did. A message the peer completed takes the
// pieces of its later copies for repeats. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "transport/session.h"

namespace vyx::mesh::node::intake {

// When an event that went to a peer in pieces, outside any reliable stream, goes there again
// after the copy before: at 1, 3 and 7 s, well inside the time the peer holds a message it
// lacks pieces of. Nothing acknowledges such an event; cut under one number, four copies miss a
// piece only where all four lost it: of 1 MiB in 851 pieces on a 1,280-byte path losing 3 %,
// fewer than one such event in a thousand misses one, where a copy of its own reached its peer
// whole hardly ever (0.97^851).
inline constexpr std::array<std::chrono::seconds, 3> kPieceCopyDelays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                                      std::chrono::seconds(4)};

class PieceCopies {
 public:
  // A copy not sent again for this long is forgotten (its peer let the message go long since).
  static constexpr std::chrono::seconds kForgotten{60};

  // The events kept per peer and stream (an announcement and its envelopes, say).
  static constexpr std::size_t kKeptPerStream = 8;

  // The number to cut `event` under, for `peer` on its stream `stream_id` of `session`: that of
  // a copy sent there with the same bytes on the same session, else the session's next, and
  // `event` is kept in place of the copy there sent longest ago.
  std::uint32_t message_id(std::uint64_t peer, std::uint64_t stream_id, transport::VyxSession& session, ByteView event);

 private:
  struct Sent {
    std::uint64_t session_id = 0;
    std::shared_ptr<const Bytes> bytes;  // shared by the peers sent the same event
    std::uint32_t message_id = 0;
    std::chrono::steady_clock::time_point last{};
  };
  std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<Sent>> sent_;  // by peer and stream
};

}  // namespace vyx::mesh::node::intake
