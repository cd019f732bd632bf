// The receive thread's batch whose reply payloads its opening helpers open straight into the
// blocks of the pulls they belong to (hooks::BlobTransferEngine::foretell): each packet's one
// event lands where the pull takes it in, so the receive thread neither opens nor copies it.
// The places are foretold from the packets' clear headers before any is opened, so they hold
// only while every packet before one takes its turn as foretold: a pull that is about to write
// into its block anywhere else first settles the batch.
#pragma once

#include <cstdint>

namespace vyx::mesh::node::intake {

// The batch the calling thread is dispatching whose payloads may still be opened into blocks
// at foretold places; 0 when there is none (another thread's, or one settled).
std::uint64_t placing_batch() noexcept;

// Waits until every payload of that batch has been opened, and moves those not yet dispatched
// out of the blocks into buffers of their own, so that the caller may write into a block
// anywhere; the batch places nothing more. The payload being dispatched stays where it is: its
// taker moves it. Nothing happens without a placing batch.
void settle_placing_batch() noexcept;

}  // namespace vyx::mesh::node::intake
