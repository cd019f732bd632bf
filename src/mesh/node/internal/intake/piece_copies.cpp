/*
 * Finds the message number for an event that goes out in pieces. One mutex guards a map of what
 * was sent, by peer and stream. A hit there refreshes the copy's time and returns its number; a
 * miss sweeps the whole map, then draws a new number from the session and keeps it.
 */
#include "mesh/node/internal/intake/piece_copies.h"

#include <algorithm>

namespace vyx::mesh::node::intake {

namespace {

bool same_bytes(const Bytes& held, ByteView event) {
  return held.size() == event.size() && std::equal(held.begin(), held.end(), event.begin());
}

}  // namespace

std::uint32_t PieceCopies::message_id(std::uint64_t peer, std::uint64_t stream_id, transport::VyxSession& session,
                                      ByteView event) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto& kept = sent_[{peer, stream_id}];
  for (auto& s : kept) {
    // Numbers are drawn per session, so equal bytes kept from an earlier session do not match and
    // get a new number.
    if (s.session_id == session.session_id() && same_bytes(*s.bytes, event)) {
      s.last = now;
      return s.message_id;
    }
  }
  // A new event: what was sent longest ago makes room, and the copies no longer sent go.
  std::shared_ptr<const Bytes> bytes;
  for (auto it = sent_.begin(); it != sent_.end();) {
    std::erase_if(it->second, [&](const Sent& s) { return now - s.last > kForgotten; });
    for (const auto& s : it->second) {
      // One buffer serves equal events across peers and streams, so a broadcast is held in memory
      // once.
      if (!bytes && same_bytes(*s.bytes, event)) bytes = s.bytes;
    }
    it = it->second.empty() && it->first != std::pair{peer, stream_id} ? sent_.erase(it) : std::next(it);
  }
  auto& here = sent_[{peer, stream_id}];
  if (here.size() >= kKeptPerStream) {
    here.erase(std::min_element(here.begin(), here.end(), [](const Sent& a, const Sent& b) { return a.last < b.last; }));
  }
  if (!bytes) bytes = std::make_shared<const Bytes>(event.begin(), event.end());
  const std::uint32_t id = session.next_piece_message_id();
  here.push_back(Sent{session.session_id(), std::move(bytes), id, now});
  return id;
}

}  // namespace vyx::mesh::node::intake
