// Held packets of a reliable stream cut to a path that shrank after they were first sent. A
// resend repeats the packet first sent, and a packet larger than the path now takes is refused
// by the sender's kernel ("Message too long") or dropped on the way; so it is cut into packets
// that fit, and the stream holds those in its place.
#pragma once

#include <vector>

#include "transport/reliability.h"

namespace vyx::transport {

class VyxSession;
class StreamState;

// The packets that carry the held packet `held` of `stream` on `session` now: `held` alone
// while it fits the session's packets (max_packet()). One that no longer fits is cut: its
// events packed into packets of the session's size, an event past one of them in pieces (a
// piece into smaller pieces of its message). The first of those takes the held packet's
// sequence and the others the stream's next numbers, and they go in that order. An event cut
// into pieces so has its head at the held packet's place, where a receiver that hands the
// stream's packets on in sequence order (call frames, blob slices) delivers it once its last
// piece came, holding back what follows meanwhile (PiecePlace): a single event stays in its
// place. Of a held packet of several events, those after the first packet's go later, in the
// packets of the next numbers. Parts numbered past what the peer takes in (the flight at its
// far end), or past what the stream's congestion window lets fly (a time-out that just shrank
// it to 2), are held back, and go out among the stream's resends (get_timed_out) once the
// peer's cumulative point brings them within reach and its acknowledgements open the window.
// The cut packets cost the stream the credit of their extra headers, and may hold its window
// past full for a while. Empty when the packet is no longer held.
// A packet that may have reached the peer (nothing sent after its transmission before this one
// is known to have arrived while it did not) is not cut yet: a packet of no events goes in its
// place (ReliabilityMode::marker_after), whose answer shows whether it is missing; the marker
// alone is returned, and empty when the window has no room for one.
std::vector<SharedDescriptor> fit_held_packet(VyxSession& session, StreamState& stream, const SharedDescriptor& held);

// The held packets of `stream` on `session` that the peer's resend request (`base`, `mask`: a
// gap report) has go again now, each as fit_held_packet fits it. A packet the request found
// lost once more counts that toward the session's fall as a time-out of it would
// (VyxSession::note_timeout), the peer heard from (its request is), before it is fitted: a
// receiver that gets the small packets sent after a large one the path drops asks for the
// large one again and again, and each resend restarts its timer, which so never runs out. Not
// when a packet at least as large that left after its lost transmission reached the peer: the
// path carries that size, and the loss is the path's ordinary loss (or, for a piece, a
// receiver with no room for its message yet).
std::vector<SharedDescriptor> resend_on_request(VyxSession& session, StreamState& stream, std::uint64_t base,
                                                std::uint64_t mask);

// A marker after the held packet `held` of `stream` (ReliabilityMode::marker_after), charged to
// the stream as sent when it is new; none when the window has no room for one.
SharedDescriptor hold_marker(StreamState& stream, const RetransmitDescriptor& held);

}  // namespace vyx::transport
