"""Awaited sends of 1 MiB events cancelled while their pieces are going out, to a receiver in a
process of its own behind a path of 2 ms each way (a 1 MiB event is some 16 round trips of its
stream's window in flight, so each cancel lands part-way): the receiver still gets every later
event whole, and nothing damaged or twice.

Before, a cancel left the receiver the first pieces of a message that never completed. It held
each such message for the 30 s of its time-out, up to its bound for a session (32 MiB), and
dropped every later event meanwhile, although the sender had seen each of their packets
acknowledged and reported the send done."""

import asyncio
import random
import time

import pytest

import vyx
from test_channel_members import CHANNEL, Member, digest, event, publisher  # noqa: F401 (a fixture)

STREAM = 7


@pytest.mark.parametrize("form", ["publish", "stream"])
def test_sends_cancelled_mid_event_leave_the_receivers_next_events_whole(publisher, form):  # noqa: F811
    mesh, members = publisher
    members.append(Member(mesh, delay_ms=2))
    receiver = members[0]
    node = vyx.AsyncVyxMesh(mesh)
    stream = node.open_stream(receiver.node_id, STREAM, "reliable")
    rng = random.Random(5)
    cut = range(100, 220)

    def send(payload):
        if form == "publish":
            return node.publish(CHANNEL, payload, reliability="reliable")
        return stream.send([payload])

    async def send_until_done(payload):
        for _ in range(600):
            try:
                return await send(payload)
            except vyx.BackpressureError:
                pass
            except vyx.ChannelError as e:
                if "backpressured" not in str(e):
                    raise
            await asyncio.sleep(0.05)
        raise AssertionError("the receiver's credit never came back")

    async def main():
        for seed in cut:
            sending = asyncio.ensure_future(send(event(seed)))
            await asyncio.sleep(rng.uniform(0.005, 0.03))
            sending.cancel()
            try:
                await sending
            except (asyncio.CancelledError, vyx.ChannelError, vyx.BackpressureError):
                pass
        return [await send_until_done(event(seed)) for seed in (1, 2, 3)]

    receiver.receive(len(cut) + 3, within=40, last=digest(event(3)))
    outcomes = asyncio.run(main())
    if form == "publish":
        assert [r["delivered"] for r in outcomes] == [1, 1, 1], outcomes
    got = receiver.what_came()
    assert {digest(event(s)) for s in (1, 2, 3)} <= set(got), f"{len(got)} events came, not the last three"
    known = {digest(event(s)) for s in [*cut, 1, 2, 3]}
    assert set(got) <= known and len(got) == len(set(got)), "an event came damaged or twice"


def small(call, i):
    return call.to_bytes(4, "big") + i.to_bytes(4, "big") + random.Random(call * 1000 + i).randbytes(1016)


def test_cancelled_sends_of_whole_events_end_part_way_and_the_stream_goes_on(publisher):  # noqa: F811
    # Lists of 200 events of 1 KiB, three times the stream's window: a cancel lands while the
    # send waits for credit, and what it had not sent yet stays unsent. The receiver gets a
    # prefix of each list in order, nothing twice or damaged, the lists one after another, and
    # the list sent after them whole. (Before, the rest of a cancelled list went on in the
    # background and its events came in among the next list's.)
    mesh, members = publisher
    members.append(Member(mesh, delay_ms=2))
    receiver = members[0]
    node = vyx.AsyncVyxMesh(mesh)
    stream = node.open_stream(receiver.node_id, STREAM, "reliable")
    rng = random.Random(9)
    calls, per_call = range(1, 31), 200
    last = [small(99, i) for i in range(per_call)]

    async def main():
        for call in calls:
            sending = asyncio.ensure_future(stream.send([small(call, i) for i in range(per_call)]))
            await asyncio.sleep(rng.uniform(0.002, 0.02))
            sending.cancel()
            try:
                await sending
            except (asyncio.CancelledError, vyx.BackpressureError):
                pass
        for _ in range(600):
            try:
                return await stream.send(last)
            except vyx.BackpressureError:
                await asyncio.sleep(0.05)
        raise AssertionError("the receiver's credit never came back")

    receiver.receive(len(calls) * per_call + per_call, within=40, last=digest(last[-1]))
    asyncio.run(main())
    got = receiver.what_came()
    assert got[-per_call:] == [digest(e) for e in last]
    where = {digest(small(c, i)): (c, i) for c in calls for i in range(per_call)}
    earlier = [where.get(d) for d in got[:-per_call]]
    assert None not in earlier, "an event came damaged, or one of the last list early"
    for call in calls:
        indices = [i for c, i in earlier if c == call]
        assert indices == list(range(len(indices))), f"list {call}: {indices[:10]}... not a prefix in order"
    assert [c for c, _ in earlier] == sorted(c for c, _ in earlier), "the lists' events interleaved"


@pytest.mark.parametrize("how", ["future", "task", "gather"])
def test_a_cancel_stops_the_send_before_the_loop_turns_again(publisher, how):  # noqa: F811
    # The loop is held up by a blocking sleep right after the cancel, so none of its callbacks
    # runs: the send must have been asked to stop by the cancel call itself (directly, through
    # the task awaiting it, or through a gather), and leaves most of its list of 600 events
    # (some ten round trips of the stream's window) unsent. (Before, the cancel reached the send
    # on the loop's next turn, and the whole list went out during the sleep.)
    mesh, members = publisher
    members.append(Member(mesh, delay_ms=2))
    receiver = members[0]
    node = vyx.AsyncVyxMesh(mesh)
    stream = node.open_stream(receiver.node_id, STREAM, "reliable")
    per_call = 600
    last = small(99, 0)

    async def awaiting(future):
        return await future

    async def main():
        send = stream.send([small(1, i) for i in range(per_call)])
        sending = {"future": send, "task": asyncio.ensure_future(awaiting(send)), "gather": asyncio.gather(send)}[how]
        await asyncio.sleep(0.01)
        assert not sending.done()
        sending.cancel()
        time.sleep(1.0)
        try:
            await sending
        except (asyncio.CancelledError, vyx.BackpressureError):
            pass
        assert send.cancelled()
        for _ in range(600):
            try:
                return await stream.send([last])
            except vyx.BackpressureError:
                await asyncio.sleep(0.05)
        raise AssertionError("the receiver's credit never came back")

    receiver.receive(per_call + 1, within=40, last=digest(last))
    asyncio.run(main())
    got = receiver.what_came()
    assert got[-1] == digest(last)
    assert got[:-1] == [digest(small(1, i)) for i in range(len(got) - 1)]
    assert len(got) - 1 < per_call // 2, f"{len(got) - 1} of the cancelled list's {per_call} events went out"
